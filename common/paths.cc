#include "common/paths.h"

namespace common {

namespace {

// `path` without trailing separators and trailing "." components, which name
// no component of their own. The root stays "/".
std::string_view strip_trailing(std::string_view path) {
  while (path.size() > 1) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  return path;
}

}  // namespace

std::optional<std::string> parent_directory(std::string_view path) {
  path = strip_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  std::string_view parent = strip_trailing(path.substr(0, slash));
  // "//x": only separators before the name, so the parent is the root.
  if (parent.find_first_not_of('/') == std::string_view::npos) return std::string("/");
  return std::string(parent);
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (dir.empty()) return std::string(name);
  std::string joined(dir);
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

}  // namespace common
