// navigation.TelemetryLogService: switches automatic recording, starts and
// stops sessions by hand, reads the recorder's status, pages through the
// session index, and gives one session's statistics, its stored records as
// a stream, its deletion and its label. The recorder (telemetry_recorder.h)
// answers for the active session and the setting, the session store
// (session_store.h) for the index and the stored files.
//
// Surprises: StartSession puts the new id in field 3 and a failure text in
// field 2 ("Session already active", "open session file" without its
// cause). SetAutoRecord answers true once its setting is on disk. A change
// that did not reach the disk (the setting, the index, a deleted session's
// file) answers INTERNAL naming the file; otherwise only GetSessionSummary
// ("Session not found") and StreamSessionData ("Session file not found")
// answer with a status (NOT_FOUND), and every other failure is a reply.
// StreamSessionData streams any session file by id, the active session's
// too, without looking at the index; an id containing "/" or a NUL byte,
// or a file that is not a regular file (a link to one included), is
// refused at once. The stream sends every whole record the file held when
// it was opened, in file order, whatever their times (the car's clock may
// have stepped), and ends with status 0, also when reading fails half-way;
// GetSessionSummary counts every whole record too, and reads no file
// through a link either. A client that goes away stops the reader.
// GetSessionStatus follows the label with " [recording failed: <cause>]"
// while the active session's records cannot be written (a full disk).
//
// Thread safety: the service holds the shared recorder and store only; any
// number of calls at once. Each stream's reader is a task of its own that reads the
// file in pieces on the blocking pool and queues at most 256 records.
// Ownership: the service shares the recorder and the store with the
// recorder's loop; the method table holds the service.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/reply_stream.h"
#include "ostrane/telemetry/telemetry_logger.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

// Records a stream holds before its reader waits for the client. The
// pipeline takes the channel's items a channel-full at a time, so the
// channel gets half of them.
inline constexpr size_t session_stream_queue_records = 256;

class TelemetryLogServiceImpl final {
 public:
  template <class Reply>
  using Outcome = asio::awaitable<common::Result<Reply, grpc::Status>>;

  TelemetryLogServiceImpl(std::shared_ptr<TelemetryRecorder> recorder, std::shared_ptr<SessionStore> store);
  // The logger's recorder and store.
  explicit TelemetryLogServiceImpl(const std::shared_ptr<TelemetryLogger>& logger);

  Outcome<::navigation::TlmSetAutoRecordResponse> set_auto_record(::navigation::TlmSetAutoRecordRequest request) const;
  Outcome<::navigation::TlmStartSessionResponse> start_session(::navigation::TlmStartSessionRequest request) const;
  Outcome<::navigation::TlmStopSessionResponse> stop_session(::navigation::TlmStopSessionRequest request) const;
  Outcome<::navigation::TlmSessionStatusResponse> get_session_status(
      ::navigation::TlmGetSessionStatusRequest request) const;
  Outcome<::navigation::TlmListSessionsResponse> list_sessions(::navigation::TlmListSessionsRequest request) const;
  Outcome<::navigation::TlmSessionSummaryResponse> get_session_summary(
      ::navigation::TlmSessionIdRequest request) const;
  // Items are encoded by the reader (see EncodedReply).
  Outcome<dispatch::StreamReceiver<dispatch::EncodedReply<::navigation::TlmRecord>>> stream_session_data(
      ::navigation::TlmSessionIdRequest request) const;
  Outcome<::navigation::TlmDeleteSessionResponse> delete_session(::navigation::TlmSessionIdRequest request) const;
  Outcome<::navigation::TlmStorageStatsResponse> get_storage_stats(
      ::navigation::TlmGetStorageStatsRequest request) const;
  Outcome<::navigation::TlmUpdateLabelResponse> update_session_label(
      ::navigation::TlmUpdateLabelRequest request) const;

  // Adds the rows of navigation.TelemetryLogService to `table`.
  static void register_rows(std::shared_ptr<const TelemetryLogServiceImpl> service, dispatch::MethodTable& table);

 private:
  const std::shared_ptr<TelemetryRecorder> recorder_;
  const std::shared_ptr<SessionStore> store_;
};

// The TlmRecord of one stored record, every value unchanged (byte 95 is
// not carried).
::navigation::TlmRecord tlm_record_message(const TlmSample& sample);

}  // namespace ostrane
