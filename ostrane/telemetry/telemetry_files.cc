#include "ostrane/telemetry/telemetry_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/file.h"
#include "common/paths.h"
#include "ostrane/base/state_file_aside.h"
#include "ostrane/telemetry/telemetry_file_names.h"

namespace ostrane {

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
    total += uint64_t(n);
    const size_t have = held + size_t(n);
    const size_t whole = have / tlm_record_bytes * tlm_record_bytes;
    for (size_t at = 0; at < whole; at += tlm_record_bytes) {
      if (!on_sample(decode_tlm_sample(buffer.data() + at))) return total;
    }
    held = have - whole;
    std::copy_n(buffer.data() + whole, held, buffer.data());
  }
}

common::Result<void> write_session_index(const std::string& dir, const SessionIndex& sessions) {
  common::Result<std::string> text = session_index_text(sessions);
  if (!text.ok()) return std::move(text).error().context(write_session_index_context);
  auto written = common::write_file_durably_within(common::join_path(dir, session_index_file_name), *text,
                                                    max_session_index_bytes, common::private_file_mode);
  if (!written.ok()) return common::Error(written.error().message_with_errno()).context(write_session_index_context);
  return common::Ok{};
}

LoadedSessionIndex load_session_index(const std::string& dir) {
  constexpr std::string_view what = "Telemetry session index";
  const std::string path = common::join_path(dir, session_index_file_name);
  StateFileAtStart read = read_state_file_at_start(path, max_session_index_bytes, what, telemetry_log_target);
  if (!read.text) return LoadedSessionIndex{{}, std::move(read.left_unread)};
  ParsedSessionIndex parsed =
      parse_session_index_within(*read.text, max_session_index_memory_bytes, max_session_index_bytes);
  if (!parsed.sessions) {
    read.text.reset();  // not held while the file is moved
    move_state_file_aside(path, what, parsed.why, telemetry_log_target);
    return {};
  }
  return LoadedSessionIndex{std::move(*parsed.sessions), {}};
}

bool load_telemetry_config(const std::string& dir) {
  const std::string path = common::join_path(dir, telemetry_config_file_name);
  // Unreadable means off, and the file is moved aside so that nobody
  // wonders why the setting it holds is not honoured.
  const std::optional<std::string> text =
      read_state_file_at_start(path, max_telemetry_config_bytes, "Telemetry configuration", telemetry_log_target).text;
  if (!text) return false;
  const std::optional<bool> enabled = parse_telemetry_config(*text);
  if (!enabled) {
    move_state_file_aside(path, "Telemetry configuration", "not a telemetry configuration", telemetry_log_target);
    return false;
  }
  return *enabled;
}

}  // namespace ostrane
