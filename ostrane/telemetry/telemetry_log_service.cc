/*
 * Answers the TelemetryLogService calls by checking the request's limits, asking the recorder or
 * the store, and copying the outcome into a reply. Starting, stopping, labelling and the automatic
 * setting go to the recorder; listing, finding, deleting and storage figures go to the store. The
 * summary and the record stream read the session file themselves, the stream through a spawned
 * reader that feeds a bounded channel. Two kinds of failure are kept apart: a change that failed
 * ends the call with an error status, while "nothing to change" is an ordinary reply with success
 * false. register_rows ties the handlers to their method paths.
 */
#include "ostrane/telemetry/telemetry_log_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/file.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/runtime/runtime.h"
#include "ostrane/telemetry/session_summary.h"
#include "ostrane/telemetry/telemetry_file_names.h"

namespace ostrane {
namespace {

using namespace ::navigation;
using EncodedRecord = dispatch::EncodedReply<TlmRecord>;
using RecordItem = dispatch::StreamItem<EncodedRecord>;

// Records read from the file per blocking read of a stream.
constexpr size_t stream_chunk_records = 2048;

// The first and the last of these are also put into ordinary replies as their message, so a change
// here shows both in statuses and in replies.
constexpr const char* session_not_found = "Session not found";
constexpr const char* session_file_not_found = "Session file not found";
constexpr const char* no_active_session = "No active session";

grpc::Status not_found(const char* message) {
  return status_of(common::Error::of_kind(common::ErrorKind::not_found, message));
}

// A change that did not reach the disk whole is not acknowledged: INTERNAL
// "<the step, naming the file>: <cause>" ("write sessions.json: ...",
// "delete <id>.tlm: ..."); the path went to an ERROR line.
grpc::Status change_failed(const common::Error& error) { return internal(error.chain_text()); }

std::vector<std::string> to_vector(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

// Shared by ListSessions and GetSessionSummary, so that both describe a session alike. It appends
// the tags, so `info` has to start out empty.
void meta_to_info(const SessionMeta& m, TlmSessionInfo& info) {
  info.set_session_id(m.session_id);
  info.set_label(m.label);
  for (const std::string& tag : m.tags) info.add_tags(tag);
  info.set_start_unix_ms(m.start_unix_ms);
  info.set_end_unix_ms(m.end_unix_ms);
  info.set_sample_count(static_cast<uint64_t>(m.sample_count));
  info.set_distance_km(m.distance_km);
  info.set_avg_wh_per_km(m.avg_wh_per_km);
  info.set_is_charging_session(m.is_charging_session);
}

// Up to `want` bytes at `offset`, fewer only at the end of the file; -1 on
// a read error.
ssize_t read_at(int fd, uint8_t* out, size_t want, uint64_t offset) {
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of the file. Because short reads are continued, a result below `want` means that the
    // file ended there, not that the call was cut short.
    if (n == 0) break;
    got += size_t(n);
  }
  return static_cast<ssize_t>(got);
}

// Sends the whole records of the first `size` bytes of `file`, then drops
// the sender (a normal end). A read error ends the stream the same way; a
// closed channel (the client went away) stops the reader.
asio::awaitable<void> send_session_records(runtime::Sender<RecordItem> sender, common::FileDescriptor file,
                                           uint64_t size) {
  std::vector<uint8_t> buffer(stream_chunk_records * tlm_record_bytes);
  // Leaves out a partial last record. If a record took 100 bytes, a size of 1050 would give an end
  // of 1000.
  const uint64_t end = size - size % tlm_record_bytes;
  for (uint64_t offset = 0; offset < end;) {
    const size_t want = size_t(std::min<uint64_t>(buffer.size(), end - offset));
    const int fd = file.get();
    uint8_t* data = buffer.data();
    // The lambda takes a bare descriptor and pointer. They stay valid because `file` and `buffer`
    // live in this coroutine's frame, which waits here until the read is done.
    const ssize_t n = co_await runtime::run_blocking([fd, data, want, offset] { return read_at(fd, data, want, offset); });
    // A read error (-1) and a file that has become shorter than `size` both come out as 0 whole
    // records once nothing more can be had, and so end the loop below.
    const size_t whole = n > 0 ? size_t(n) / tlm_record_bytes : 0;
    if (whole == 0) co_return;
    for (size_t i = 0; i < whole; ++i) {
      // Encoded here, so the thread that writes the stream only starts the
      // next write.
      TlmRecord record = tlm_record_message(decode_tlm_sample(data + i * tlm_record_bytes));
      // Queue without suspending while there is room; wait only when full
      // (once per channel-full: the item went with the refused try, so it
      // is encoded again).
      const runtime::TrySendStatus sent =
          sender.try_send(RecordItem(EncodedRecord{dispatch::encode_reply_slice(record)}));
      // The receiver is gone, so reading on would be wasted work; returning also closes the file,
      // which this coroutine owns.
      if (sent == runtime::TrySendStatus::closed) co_return;
      if (sent == runtime::TrySendStatus::full) {
        // Named: g++ 12 destroys a temporary in a co_await expression twice.
        RecordItem item(EncodedRecord{dispatch::encode_reply_slice(record)});
        // Suspends until the client has taken something from the queue. This is what keeps a slow
        // client from pulling the whole file into memory.
        const bool accepted = co_await sender.send(std::move(item));
        if (!accepted) co_return;
      }
    }
    // Advances by the records sent, not by the bytes read, so the offset stays on a record
    // boundary even after a short read.
    offset += whole * tlm_record_bytes;
  }
}

}  // namespace

// Copies a decoded record into its message field by field, without scaling or filtering: values
// that are not finite are passed on as stored, unlike in the summary. The pairs are not all named
// alike (gps_track_deg goes to heading_deg, rolling_wh_per_km to wh_per_km_avg), so a new field
// has to be matched by meaning.
TlmRecord tlm_record_message(const TlmSample& s) {
  TlmRecord r;
  r.set_unix_ms(s.unix_ms);
  r.set_latitude(s.lat);
  r.set_longitude(s.lon);
  r.set_altitude_m(s.gps_alt_m);
  r.set_gps_speed_kmh(s.gps_speed_kmh);
  r.set_heading_deg(s.gps_track_deg);
  r.set_speed_kmh(s.speed_kmh);
  r.set_soc_percent(s.soc_percent);
  r.set_value_9(s.fast_value_2);
  r.set_pack_voltage_v(s.pack_voltage_v);
  r.set_pack_current_a(s.pack_current_a);
  r.set_pack_power_kw(s.pack_power_kw);
  r.set_odometer_km(s.odometer_km);
  r.set_value_14(s.fast_value_6);
  r.set_value_15(s.slow_value_5);
  r.set_grade_percent(s.grade_percent);
  r.set_wh_per_km(s.wh_per_km);
  r.set_wh_per_km_avg(s.rolling_wh_per_km);
  r.set_acceleration_mps2(s.accel_mps2);
  r.set_flags(s.sample_flags);
  r.set_reserved(s.reserved_93);
  r.set_vehicle_flags(s.vehicle_flags);
  return r;
}

namespace {

// Labels and tags go into the session index, whose reader must take it back
// at the next start; session ids name files and are echoed.
limits::Check check_label_and_tags(std::string_view label, const google::protobuf::RepeatedPtrField<std::string>& tags) {
  using namespace limits;
  if (Check c = check_text("label", label, max_label_bytes); !c) return c;
  // The count is checked before the loop, so that a request with too many tags is refused without
  // looking at their text.
  if (Check c = check_count("tags", size_t(tags.size()), max_tags); !c) return c;
  for (const std::string& tag : tags) {
    if (Check c = check_text("tags", tag, max_tag_bytes); !c) return c;
  }
  return common::Ok{};
}

limits::Check check_session_id(std::string_view id) {
  return limits::check_text("session_id", id, limits::max_session_id_bytes);
}

}  // namespace

TelemetryLogServiceImpl::TelemetryLogServiceImpl(std::shared_ptr<TelemetryRecorder> recorder,
                                                 std::shared_ptr<SessionStore> store)
    : recorder_(std::move(recorder)), store_(std::move(store)) {}

// Keeps the logger's recorder and store, not the logger itself.
TelemetryLogServiceImpl::TelemetryLogServiceImpl(const std::shared_ptr<TelemetryLogger>& logger)
    : TelemetryLogServiceImpl(logger->recorder(), logger->store()) {}

// Like the other handlers, this is a coroutine that takes its request by value: the request then
// lives in the coroutine's frame, where a reference could dangle after the first suspension.
TelemetryLogServiceImpl::Outcome<TlmSetAutoRecordResponse> TelemetryLogServiceImpl::set_auto_record(
    TlmSetAutoRecordRequest request) const {
  common::Result<void> set = co_await recorder_->set_auto_record(request.enabled());
  if (!set.ok()) co_return change_failed(set.error());
  TlmSetAutoRecordResponse reply;
  reply.set_auto_record_enabled(true);  // success, whatever the new setting
  co_return reply;
}

TelemetryLogServiceImpl::Outcome<TlmStartSessionResponse> TelemetryLogServiceImpl::start_session(
    TlmStartSessionRequest request) const {
  OSTRANE_CHECK_LIMIT(check_label_and_tags(request.label(), request.tags()));
  const std::vector<std::string> tags = to_vector(request.tags());
  // A session that could not be started is no error status: the call succeeds with success false,
  // no session id and the recorder's reason as the message.
  StartSessionOutcome started = co_await recorder_->start_session(request.label(), tags);
  TlmStartSessionResponse reply;
  reply.set_success(started.session_id.has_value());
  if (started.session_id) reply.set_session_id(*started.session_id);
  reply.set_message(started.failure);
  co_return reply;
}

TelemetryLogServiceImpl::Outcome<TlmStopSessionResponse> TelemetryLogServiceImpl::stop_session(
    TlmStopSessionRequest) const {
  // Three outcomes: an error ends the call with INTERNAL, an empty optional means that there was
  // nothing to stop, and a string means success and is sent back as the message.
  common::Result<std::optional<std::string>> stop = co_await recorder_->stop_session();
  if (!stop.ok()) co_return change_failed(stop.error());
  const std::optional<std::string>& stopped = stop.value();
  TlmStopSessionResponse reply;
  reply.set_success(stopped.has_value());
  reply.set_message(stopped ? *stopped : std::string(no_active_session));
  co_return reply;
}

TelemetryLogServiceImpl::Outcome<TlmSessionStatusResponse> TelemetryLogServiceImpl::get_session_status(
    TlmGetSessionStatusRequest) const {
  // The session's fields are copied whether or not `active` is set, so `active` is what tells a
  // client how to read them.
  SessionStatus status = co_await recorder_->session_status();
  TlmSessionStatusResponse reply;
  reply.set_active(status.active);
  reply.set_auto_record_enabled(status.auto_record_enabled);
  reply.set_session_id(status.meta.session_id);
  reply.set_label(status_label(status));  // the reply has no field of its own for a failure
  reply.set_start_unix_ms(status.meta.start_unix_ms);
  reply.set_sample_count(static_cast<uint64_t>(status.meta.sample_count));
  reply.set_distance_km(status.meta.distance_km);
  reply.set_is_charging_session(status.meta.is_charging_session);
  co_return reply;
}

// Sends the store's page up to a limit in bytes. A reply may therefore hold fewer sessions than
// asked for although more exist, so a client has to continue from the number it received, not from
// the number it requested.
TelemetryLogServiceImpl::Outcome<TlmListSessionsResponse> TelemetryLogServiceImpl::list_sessions(
    TlmListSessionsRequest request) const {
  SessionPage page = co_await store_->list_sessions(request.max_results(), request.offset());
  TlmListSessionsResponse reply;
  size_t page_bytes = 0;
  for (const SessionMeta& m : page.sessions) {
    TlmSessionInfo info;
    meta_to_info(m, info);
    // Its tag, its length and itself.
    const size_t size = 1 + 5 + info.ByteSizeLong();
    // Stops at the first entry that does not fit instead of trying smaller ones after it; skipping
    // one would leave a gap that the client's next offset could not express.
    if (page_bytes + size > limits::max_session_page_bytes) break;
    page_bytes += size;
    *reply.add_sessions() = std::move(info);
  }
  // The reply's field is an int32, so a larger count is capped at 2147483647 instead of turning
  // negative.
  reply.set_total_count(static_cast<int32_t>(std::min<size_t>(page.total_count, std::numeric_limits<int32_t>::max())));
  co_return reply;
}

TelemetryLogServiceImpl::Outcome<TlmSessionSummaryResponse> TelemetryLogServiceImpl::get_session_summary(
    TlmSessionIdRequest request) const {
  OSTRANE_CHECK_LIMIT(check_session_id(request.session_id()));
  // The session has to be in the index; a file alone is not enough here, unlike in
  // StreamSessionData.
  std::optional<SessionMeta> meta = co_await store_->find_session(request.session_id());
  if (!meta) co_return not_found(session_not_found);
  std::optional<SummaryStats> stats;
  // An indexed id may still give no path. `stats` then stays empty, and the answer is the same as
  // for an unreadable file.
  if (const std::optional<std::string> path = session_file_path(store_->dir(), meta->session_id)) {
    const std::string& file = *path;
    // Runs on the blocking pool because it reads the whole file. The reference to `file` holds,
    // since `path` lives until the end of this block and the coroutine waits inside it.
    stats = co_await runtime::run_blocking([&file] { return compute_summary_stats(file); });
  }
  TlmSessionSummaryResponse reply;
  meta_to_info(*meta, *reply.mutable_session());
  // An unreadable or empty file does not fail the call: the index entry is still sent, with the
  // statistics left at their defaults apart from the one set here.
  if (!stats) {
    reply.set_soc_max_percent(100.0);  // the only value without a readable file
    co_return reply;
  }
  reply.set_soc_min_percent(stats->min_soc);
  reply.set_soc_max_percent(stats->max_soc);
  // In megajoules, which the field's name does not say.
  reply.set_energy_sum(stats->energy_mj);
  reply.set_max_regen_kw(stats->peak_regen_kw);
  reply.set_avg_speed_kmh(stats->mean_moving_speed_kmh);
  reply.set_altitude_min_m(stats->min_alt_m);
  reply.set_altitude_max_m(stats->max_alt_m);
  reply.set_soc_start_percent(stats->first_soc);
  reply.set_soc_end_percent(stats->last_soc);
  co_return reply;
}

// Opens the file and returns the receiving end of a channel that a separate coroutine fills. The
// index is not consulted, so a file without an entry can be streamed too. Errors found before the
// return become NOT_FOUND; a read error after it can no longer change the status and simply ends
// the stream.
TelemetryLogServiceImpl::Outcome<dispatch::StreamReceiver<dispatch::EncodedReply<TlmRecord>>>
TelemetryLogServiceImpl::stream_session_data(
    TlmSessionIdRequest request) const {
  OSTRANE_CHECK_LIMIT(check_session_id(request.session_id()));
  // The id comes from the client: it must name a file in the directory
  // (no "/", no NUL that would cut the path short) and that file must be a
  // regular one (not a link to one), opened without blocking on a FIFO.
  const std::optional<std::string> path = session_file_path(store_->dir(), request.session_id());
  if (!path) co_return not_found(session_file_not_found);
  auto file = common::open_regular_file(*path, common::FinalLink::refuse);
  if (!file.ok()) co_return not_found(session_file_not_found);
  struct stat st{};
  // Asks the open descriptor, not the path, so the size belongs to the very file that will be
  // read. It also fixes where the stream ends: records appended later are not sent.
  if (::fstat(file->get(), &st) != 0) co_return not_found(session_file_not_found);
  // The capacity limits how many encoded records can wait for the client before the reader has to
  // pause.
  auto channel = runtime::make_channel<RecordItem>(session_stream_queue_records / 2);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The sender and the descriptor move into the reader, which thereby owns them after this handler
  // has returned. Dropping the sender is what tells the receiver that the stream is over.
  runtime::spawn(executor,
                 send_session_records(std::move(channel.sender), std::move(file.value()), uint64_t(st.st_size)));
  co_return std::move(channel.receiver);
}

TelemetryLogServiceImpl::Outcome<TlmDeleteSessionResponse> TelemetryLogServiceImpl::delete_session(
    TlmSessionIdRequest request) const {
  OSTRANE_CHECK_LIMIT(check_session_id(request.session_id()));
  // False means that the store had no such session. That is an ordinary reply with a message,
  // while a deletion that failed becomes INTERNAL.
  common::Result<bool> deletion = co_await store_->delete_session(request.session_id());
  if (!deletion.ok()) co_return change_failed(deletion.error());
  const bool deleted = deletion.value();
  TlmDeleteSessionResponse reply;
  reply.set_success(deleted);
  if (!deleted) reply.set_message(session_not_found);
  co_return reply;
}

TelemetryLogServiceImpl::Outcome<TlmStorageStatsResponse> TelemetryLogServiceImpl::get_storage_stats(
    TlmGetStorageStatsRequest) const {
  StorageStats stats = co_await store_->storage_stats();
  TlmStorageStatsResponse reply;
  reply.set_session_count(stats.session_count);
  // Raised to 0 before the cast, because a negative total would wrap: -1 would be reported as
  // 18446744073709551615.
  reply.set_total_bytes(static_cast<uint64_t>(std::max<int64_t>(stats.total_bytes, 0)));
  reply.set_oldest_start_unix_ms(stats.oldest_start_unix_ms);
  reply.set_budget_bytes(static_cast<uint64_t>(telemetry_storage_budget_bytes));
  co_return reply;
}

TelemetryLogServiceImpl::Outcome<TlmUpdateLabelResponse> TelemetryLogServiceImpl::update_session_label(
    TlmUpdateLabelRequest request) const {
  OSTRANE_CHECK_LIMIT(check_session_id(request.session_id()));
  // Both checks come before the recorder is asked, so a refused request changes nothing.
  OSTRANE_CHECK_LIMIT(check_label_and_tags(request.label(), request.tags()));
  const std::vector<std::string> tags = to_vector(request.tags());
  // This goes through the recorder, whereas deletion goes to the store directly; the replies treat
  // a missing session in the same way.
  common::Result<bool> update = co_await recorder_->update_session_label(request.session_id(), request.label(), tags);
  if (!update.ok()) co_return change_failed(update.error());
  const bool updated = update.value();
  TlmUpdateLabelResponse reply;
  reply.set_success(updated);
  if (!updated) reply.set_message(session_not_found);
  co_return reply;
}

// Binds the method paths to the handlers. The lambdas hold a copy of `service`, so the object
// lives at least as long as the table keeps its rows. The handlers are coroutines that go on using
// the object after they suspend, so a bare pointer here would need a lifetime guarantee from
// elsewhere.
void TelemetryLogServiceImpl::register_rows(std::shared_ptr<const TelemetryLogServiceImpl> service,
                                            dispatch::MethodTable& table) {
  const std::string prefix = "/navigation.TelemetryLogService/";
  table.add_unary<TlmSetAutoRecordRequest, TlmSetAutoRecordResponse>(
      prefix + "SetAutoRecord", [service](TlmSetAutoRecordRequest r) { return service->set_auto_record(std::move(r)); });
  table.add_unary<TlmStartSessionRequest, TlmStartSessionResponse>(
      prefix + "StartSession", [service](TlmStartSessionRequest r) { return service->start_session(std::move(r)); });
  table.add_unary<TlmStopSessionRequest, TlmStopSessionResponse>(
      prefix + "StopSession", [service](TlmStopSessionRequest r) { return service->stop_session(std::move(r)); });
  table.add_unary<TlmGetSessionStatusRequest, TlmSessionStatusResponse>(
      prefix + "GetSessionStatus",
      [service](TlmGetSessionStatusRequest r) { return service->get_session_status(std::move(r)); });
  table.add_unary<TlmListSessionsRequest, TlmListSessionsResponse>(
      prefix + "ListSessions", [service](TlmListSessionsRequest r) { return service->list_sessions(std::move(r)); });
  table.add_unary<TlmSessionIdRequest, TlmSessionSummaryResponse>(
      prefix + "GetSessionSummary",
      [service](TlmSessionIdRequest r) { return service->get_session_summary(std::move(r)); });
  // Registered with the encoded type, not TlmRecord, because send_session_records has already
  // serialised the messages it queues.
  table.add_server_streaming<TlmSessionIdRequest, EncodedRecord>(
      prefix + "StreamSessionData",
      [service](TlmSessionIdRequest r) { return service->stream_session_data(std::move(r)); });
  table.add_unary<TlmSessionIdRequest, TlmDeleteSessionResponse>(
      prefix + "DeleteSession", [service](TlmSessionIdRequest r) { return service->delete_session(std::move(r)); });
  table.add_unary<TlmGetStorageStatsRequest, TlmStorageStatsResponse>(
      prefix + "GetStorageStats",
      [service](TlmGetStorageStatsRequest r) { return service->get_storage_stats(std::move(r)); });
  table.add_unary<TlmUpdateLabelRequest, TlmUpdateLabelResponse>(
      prefix + "UpdateSessionLabel",
      [service](TlmUpdateLabelRequest r) { return service->update_session_label(std::move(r)); });
}

}  // namespace ostrane
