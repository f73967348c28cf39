// JSON texts of the server's own state files, in the pretty form their
// readers and people expect: two spaces per level, one key or element per
// line, "[]" and "{}" for empty containers, no final line feed, and every
// number in the shortest digits that read back exactly.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ostrane {

// `value` in the pretty form. A non-finite number is written as null, so a
// caller whose reader refuses null keeps its numbers finite. Throws
// nlohmann::json::type_error for a string that is not valid UTF-8.
std::string pretty_json_text(const nlohmann::ordered_json& value);

// The text of one nlohmann exception without its "[json.exception...] " tag.
std::string json_exception_text(const nlohmann::json::exception& e);

}  // namespace ostrane
