/*
 * Converts between a UTC second, the session id that spells it and the file name that carries the
 * id, and recognises the directory's own file names. Parsing runs from the name to the id to the
 * second, and then back through session_id_at to prove that the name is the canonical one.
 */
#include "ostrane/telemetry/telemetry_file_names.h"

#include <cctype>
#include <ctime>

#include "common/file.h"
#include "common/paths.h"

namespace ostrane {
namespace {

// strftime and strptime format of an id, UTC.
constexpr const char* session_id_format = "%Y%m%dT%H%M%S";
constexpr size_t session_id_length = 15;
constexpr size_t session_id_separator_at = 8;  // the 'T'
constexpr std::string_view session_file_suffix = ".tlm";

}  // namespace

std::string session_id_at(int64_t unix_s) {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, session_id_format, &tm);
  return std::string(text, n);
}

std::optional<int64_t> session_id_second(std::string_view id) {
  if (id.size() != session_id_length || id[session_id_separator_at] != 'T') return std::nullopt;
  // Checked before strptime, which by itself would accept fields with fewer digits or leading
  // blanks. The cast is needed because isdigit is undefined for a negative char.
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != session_id_separator_at && !std::isdigit(static_cast<unsigned char>(id[i]))) return std::nullopt;
  }
  const std::string text(id);
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), session_id_format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm carries days past the month's end into the next month: "20230231T000000" gives the
  // second of 3 March 2023.
  return static_cast<int64_t>(::timegm(&tm));
}

std::string session_file_name(std::string_view session_id) {
  return std::string(session_id) + std::string(session_file_suffix);
}

std::optional<std::string> session_id_of_file_name(std::string_view file_name) {
  if (!file_name.ends_with(session_file_suffix)) return std::nullopt;
  const std::string_view id = file_name.substr(0, file_name.size() - session_file_suffix.size());
  // Exactly as the recorder writes it: strptime's leniency (a 31st of
  // February) is not taken back through session_id_at.
  const std::optional<int64_t> second = session_id_second(id);
  // The round trip rejects such dates: "20230231T000000" comes back as "20230303T000000", which
  // differs from the id.
  if (!second || session_id_at(*second) != id) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> session_file_path(std::string_view dir, std::string_view session_id) {
  // Tests just what could change the directory or cut the path short; the id need not have the
  // timestamp shape.
  if (session_id.empty() || session_id.find('/') != std::string_view::npos ||
      session_id.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return common::join_path(dir, session_file_name(session_id));
}

bool is_telemetry_file_name(std::string_view name) {
  for (const std::string_view own : {session_index_file_name, telemetry_config_file_name}) {
    if (name == own || common::is_temporary_sibling_of(name, own)) return true;
  }
  return session_id_of_file_name(name).has_value();
}

}  // namespace ostrane
