// JSON texts of the server's own state files, in the pretty form their
// readers and people expect: two spaces per level, one key or element per
// line, "[]" and "{}" for empty containers, no final line feed, and every
// number in the shortest digits that read back exactly.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text_file.h"

namespace ostrane {

// `value` in the pretty form. A non-finite number is written as null, so a
// caller whose reader refuses null keeps its numbers finite. Throws
// nlohmann::json::type_error for a string that is not valid UTF-8.
std::string pretty_json_text(const nlohmann::ordered_json& value);

// Appends `value` in the pretty form as it stands at nesting level `depth`
// of a larger text (its inner lines indented for that level, its first line
// not indented), so that a long array can be written one element at a time
// without holding a tree of the whole. Throws as pretty_json_text does.
void append_pretty_json(const nlohmann::ordered_json& value, size_t depth, std::string& out);

// Hands to `out` the pretty form of an array at nesting level `depth` whose
// elements are the trees `element(i)` for i below `count`, leaving out an i
// that gives none: one element's tree and text at a time, so that a long
// array is never held as one tree or one text. Throws as pretty_json_text
// does (then `out` holds part of the array).
void write_pretty_json_array(size_t count, size_t depth,
                             const std::function<std::optional<nlohmann::ordered_json>(size_t)>& element,
                             common::TextSink& out);

// The text of one nlohmann exception without its "[json.exception...] " tag.
std::string json_exception_text(const nlohmann::json::exception& e);

}  // namespace ostrane
