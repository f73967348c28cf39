// Path parts as the routing-data manifests use them: the directory that
// holds a manifest, and a file name of the manifest joined to it.
//
// These follow the manifests' rules, not std::filesystem's: "" and "/" have
// no parent (std::filesystem gives "/" for "/"), a bare name has the empty
// parent (the working directory), trailing separators and "." components
// do not count as components ("dir/" is the name "dir"), and joining an
// absolute name replaces the directory. Nothing is made absolute or
// resolved against the file system.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The directory part of `path`, or none when the path is empty or only the
// root. "a/b.json" -> "a", "b.json" -> "", "/b.json" -> "/", "a/b/" -> "a".
std::optional<std::string> parent_directory(std::string_view path);

// `name` taken relative to `dir`: an absolute `name` unchanged, else `dir`
// and `name` joined by one separator ("" + "x" -> "x", "/" + "x" -> "/x").
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace common
