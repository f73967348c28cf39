/*
 * Keeps the record of which graph artifact is active as a two-line text file, and turns that file
 * back into an id and a path. Writing formats the text and stores it durably, while reading
 * returns the raw text and leaves parsing to the caller. The start check joins both: it reads,
 * parses, and then either moves the file aside or makes it private. Writing and parsing must agree
 * on the line layout.
 */
#include "ostrane/admin/active_pointer.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "common/file.h"
#include "ostrane/admin/admin_errors.h"
#include "ostrane/base/state_file_aside.h"

namespace ostrane::admin {
namespace {

// Up to the two first lines of `text`, each without its "\n" or "\r\n".
std::vector<std::string_view> first_two_lines(std::string_view text) {
  // The views point into `text`, so they must not outlive it. "id\n" gives one line because
  // nothing is left after the line feed, while "id\n\n" gives "id" and an empty second line.
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < 2) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string active_pointer_path(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / active_pointer_file_name).string();
}

// The id must hold no line feed: an id "a\nb" would be parsed back as id "a" with path "b".
std::string active_pointer_text(const GraphArtifactMeta& active) { return active.artifact_id + "\n" + active.file_path; }

std::optional<ActivePointer> parse_active_pointer(std::string_view text) {
  const std::vector<std::string_view> lines = first_two_lines(text);
  if (lines.size() < 2) return std::nullopt;
  return ActivePointer{std::string(lines[0]), std::string(lines[1])};
}

std::string malformed_active_pointer_message() {
  return "Malformed pointer file " + std::string(active_pointer_file_name);
}

common::Result<void> write_active_pointer(const std::string& data_dir, const GraphArtifactMeta& active,
                                          PointerWrite why) {
  auto written =
      common::write_file_durably(active_pointer_path(data_dir), active_pointer_text(active), common::private_file_mode);
  if (written) return common::Ok{};
  const std::string name(active_pointer_file_name);
  return file_error(written.error())
      .context(why == PointerWrite::rollback ? "Failed to update " + name + " during rollback"
                                             : "Failed to write " + name);
}

common::Result<std::optional<std::string>> read_active_pointer(const std::string& data_dir) {
  const std::string path = active_pointer_path(data_dir);
  struct stat st {};
  // Any failed stat counts as no pointer, not only a missing file. An error is therefore reported
  // only for a file whose status was obtained but whose read failed.
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  common::Result<std::optional<std::string>> text = read_state_file(path, max_active_pointer_bytes);
  if (text) return text;
  // The kind is carried over so callers can still tell failures apart by it, although the text is
  // rebuilt.
  return common::Error::of_kind(text.error().kind(),
                                "Failed reading " + std::string(active_pointer_file_name) + ": " + text.error().what());
}

void check_active_pointer_at_start(const std::string& data_dir, std::string_view log_target) {
  constexpr std::string_view what = "Active artifact pointer";
  const std::string path = active_pointer_path(data_dir);
  const std::optional<std::string> text =
      read_state_file_at_start(path, max_active_pointer_bytes, what, log_target).text;
  if (!text) return;
  // Only the line count is judged: "id" alone is moved aside, but "id\n\n" stays despite its empty
  // path, and whether the named graph exists is not looked at.
  if (!parse_active_pointer(*text)) {
    move_state_file_aside(path, what, "fewer than two lines", log_target);
    return;
  }
  common::make_private_file(path);
}

}  // namespace ostrane::admin
