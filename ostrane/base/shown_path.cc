#include "ostrane/base/shown_path.h"

#include <cctype>
#include <utility>

namespace ostrane {
namespace {

// `dir` with its trailing slashes and a final "/" for matching; empty when
// nothing is left ("" or "/" hold every path, and shorten none).
std::string dir_prefix(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return {};
  return std::string(dir) + '/';
}

// Whether a path can start at `at` of `text`: not in the middle of a longer
// name ("/x/srv/a" does not hold "/srv/").
bool path_starts_at(std::string_view text, size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  return !(std::isalnum(static_cast<unsigned char>(before)) || std::string_view("._-/~+").find(before) != std::string_view::npos);
}

}  // namespace

std::string path_within(std::string_view dir, std::string_view path) {
  const std::string prefix = dir_prefix(dir);
  if (prefix.empty() || !path.starts_with(prefix) || path.size() == prefix.size()) return std::string(path);
  return std::string(path.substr(prefix.size()));
}

common::Error with_paths_within(common::Error error, std::string_view dir) {
  const std::string prefix = dir_prefix(dir);
  if (prefix.empty()) return error;
  std::string shown = error.what();
  bool changed = false;
  for (size_t at = shown.find(prefix); at != std::string::npos; at = shown.find(prefix, at + 1)) {
    if (!path_starts_at(shown, at)) continue;
    shown.erase(at, prefix.size());
    changed = true;
  }
  if (!changed) return error;
  return std::move(error).context(std::move(shown));
}

}  // namespace ostrane
