/*
 * Moves telemetry data between the disk and memory in two styles. Session files are read in pieces
 * and written record by record through plain descriptors, with interrupted calls repeated and
 * short transfers continued. The index and the setting are replaced as whole files through the
 * durable writers, and at start they are loaded with a fallback (no sessions, or off) so that a
 * bad file does not stop the server.
 */
#include "ostrane/telemetry/telemetry_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/file.h"
#include "common/paths.h"
#include "common/text_file.h"
#include "ostrane/base/state_file_aside.h"
#include "ostrane/telemetry/telemetry_file_names.h"

namespace ostrane {

// `chunk_records` must be at least 1: with an empty buffer, read() would return 0 at once and the
// file would look empty.
std::optional<uint64_t> for_each_tlm_sample(int fd, size_t chunk_records,
                                            const std::function<bool(const TlmSample&)>& on_sample) {
  std::vector<uint8_t> buffer(chunk_records * tlm_record_bytes);
  size_t held = 0;  // bytes of a record begun in the previous piece
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return total;
    // Counts bytes read, not records delivered: a partial last record is included, and so is the
    // rest of the piece when `on_sample` stops early.
    total += uint64_t(n);
    const size_t have = held + size_t(n);
    // Rounds down to whole records. If a record took 100 bytes, 250 bytes in the buffer would give
    // 200 here and leave 50 in `held`.
    const size_t whole = have / tlm_record_bytes * tlm_record_bytes;
    for (size_t at = 0; at < whole; at += tlm_record_bytes) {
      if (!on_sample(decode_tlm_sample(buffer.data() + at))) return total;
    }
    // The tail goes to the front so that the next read() continues right behind it. It is shorter
    // than one record, so the buffer still has room and a read of 0 bytes can only mean the end of
    // the file.
    held = have - whole;
    std::copy_n(buffer.data() + whole, held, buffer.data());
  }
}

int write_tlm_record(int fd, uint64_t offset, const TlmRecordBytes& record) {
  size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that makes no progress is reported as a full disk: the loop ends instead of
    // spinning, and is_out_of_space recognises the cause.
    if (n == 0) return ENOSPC;
    done += size_t(n);
  }
  return 0;
}

bool is_out_of_space(int os_errno) { return os_errno == ENOSPC || os_errno == EDQUOT; }

common::Result<void, SessionIndexWriteFailure> write_session_index(const std::string& dir,
                                                                   const SessionIndex& sessions) {
  // Carries the text maker's own error out of the callback, which can hand back no more than a
  // bool.
  std::optional<common::Error> unwritable;
  auto written = common::write_text_durably(common::join_path(dir, session_index_file_name), max_session_index_bytes,
                                            common::private_file_mode, [&](common::TextSink& out) {
                                              common::Result<void> text = write_session_index_text(sessions, out);
                                              if (!text) unwritable = std::move(text).error();
                                              return text.ok();
                                            });
  // Looked at before `written`, so that the answer names why the text could not be made.
  // `out_of_space` stays false here, as the disk was not the cause.
  if (unwritable) return SessionIndexWriteFailure{std::move(*unwritable).context(write_session_index_context)};
  if (!written.ok()) {
    return SessionIndexWriteFailure{
        common::Error(written.error().message_with_errno()).context(write_session_index_context),
        is_out_of_space(written.error().os_errno)};
  }
  return common::Ok{};
}

common::Result<void> write_telemetry_config(const std::string& dir, bool auto_record_enabled) {
  auto written = common::write_file_durably(common::join_path(dir, telemetry_config_file_name),
                                            telemetry_config_text(auto_record_enabled), common::private_file_mode);
  if (!written.ok()) return common::Error(written.error().message_with_errno()).context(write_telemetry_config_context);
  return common::Ok{};
}

LoadedSessionIndex load_session_index(const std::string& dir) {
  constexpr std::string_view what = "Telemetry session index";
  const std::string path = common::join_path(dir, session_index_file_name);
  SessionIndexBuild build;
  StateFileParsedAtStart parsed = parse_state_file_at_start(
      path, max_session_index_bytes, what, telemetry_log_target,
      common::JsonStreamedArray{{}, max_session_entry_tree_bytes},
      session_index_sink(build, max_session_index_memory_bytes), 0);
  if (parsed.parse_error) {
    // Has to come before the reset below, since the explanation is drawn from `build`.
    const std::string why = session_index_failure(build, *parsed.parse_error);
    build = SessionIndexBuild();  // not held while the file is moved
    move_state_file_aside(path, what, why, telemetry_log_target);
    return {};
  }
  // No root and no parse error means that nothing was parsed; `left_unread` passes on the reason,
  // if there is one.
  if (!parsed.root) return LoadedSessionIndex{{}, std::move(parsed.left_unread)};
  return LoadedSessionIndex{std::move(build.sessions), {}};
}

bool load_telemetry_config(const std::string& dir) {
  const std::string path = common::join_path(dir, telemetry_config_file_name);
  // Unreadable means off, and the file is moved aside so that nobody
  // wonders why the setting it holds is not honoured.
  const std::optional<std::string> text =
      read_state_file_at_start(path, max_telemetry_config_bytes, "Telemetry configuration", telemetry_log_target).text;
  // Nothing is moved here: there is no text to judge, and read_state_file_at_start has already
  // dealt with the file.
  if (!text) return false;
  const std::optional<bool> enabled = parse_telemetry_config(*text);
  if (!enabled) {
    move_state_file_aside(path, "Telemetry configuration", "not a telemetry configuration", telemetry_log_target);
    return false;
  }
  return *enabled;
}

}  // namespace ostrane
