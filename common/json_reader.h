// Strict reading of the routing-data JSON files (routing manifest, charger
// overlay, place-search manifest).
//
// The rules, shared by every reader of this library:
// - the file is read whole and must be valid UTF-8; anything else is a read
//   failure, not a parse failure (`read_json_file`);
// - one JSON value, then only white space; a key given twice in one object
//   is an error ("duplicate field `k`"), which nlohmann's own parser would
//   silently resolve to the last value, so parsing goes through a SAX layer;
//   nesting deeper than 128 levels is refused;
// - unknown keys are ignored; a missing required key is "missing field `k`";
// - an "integer" field takes only an integer literal within the field's
//   range (1.0, 1e3 and -1 for an unsigned field are refused); a "number"
//   field takes any number, and a 32-bit float field gets +-infinity for a
//   value beyond its range, as a narrowing cast would round it;
// - error texts name the key and where it sits ("partitions[2].min_lat"),
//   never the value.
//
// Thread safety: free functions and single-use reader objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/date_time.h"
#include "common/error.h"

namespace common {

// The whole file at `path` as text, at most `max_bytes` long, opened as an
// untrusted file (regular files only). The error is the operating system's
// ("No such file or directory (os error 2)") or "stream did not contain
// valid UTF-8"; callers wrap it in their "Failed to read ..." context.
common::Result<std::string> read_json_file(const std::string& path, size_t max_bytes);

// What `parse` (a function from the file's text to a Result) makes of the
// JSON file at `path`. Failures are wrapped as "Failed to read <what>:
// <path>" (the file, its size or its UTF-8) or "Failed to parse <what>:
// <path>" (everything `parse` refuses).
template <class Parse>
auto load_json_file(const std::string& path, size_t max_bytes, std::string_view what, Parse parse)
    -> decltype(parse(std::string_view())) {
  common::Result<std::string> text = read_json_file(path, max_bytes);
  if (!text) return std::move(text).error().context("Failed to read " + std::string(what) + ": " + path);
  auto parsed = parse(std::string_view(*text));
  if (!parsed) return std::move(parsed).error().context("Failed to parse " + std::string(what) + ": " + path);
  return parsed;
}

// The memory a tree of JSON values takes while it is built, as libstdc++'s
// containers and glibc's allocator give it: 48 bytes for an array element
// (its value and the copy a growing array makes), 96 for an object member
// (its map node, key and value), 64 more for an object, 40 more for an
// array, 48 more for a string; a string or key longer than 15 bytes takes
// its length and 17 more. A file a few bytes long per value can make a tree
// many times its size: `[{},{},...]` of 20 MB takes 700 MB.
//
// `text` as one JSON value under the rules above; with `max_tree_bytes`, a
// text whose tree would take more than that many bytes (the accounting
// above) fails "too large: more than N bytes as a tree in memory" as soon
// as it passes them, so that reading a file the server did not write stays
// inside the memory its reader is given. A file whose tree would cost far
// more than what is made of it is read with json_stream.h instead.
common::Result<nlohmann::json> parse_json_strict(std::string_view text, size_t max_tree_bytes = SIZE_MAX);

// "invalid type: <kind of value>, expected <expected>" plus " at <path>"
// when `path` is not empty.
std::string json_type_error(const nlohmann::json& value, std::string_view expected, std::string_view path);

// Reads the fields of one JSON object. A value that is not an object fails
// with "invalid type: ..., expected struct <struct_name>". Each getter
// returns a default value after a failure; the first failure is kept, so a
// reader calls the getters for every field and then checks ok() once.
//
//   JsonFields f(value, "PartitionMeta", "partitions[3]");
//   meta.id = f.required<std::string>("id");
//   meta.power_kw = f.optional<float>("power_kw");
//   if (!f.ok()) return f.take_error();
//
// T is one of std::string, bool, uint16_t, uint32_t, uint64_t, int64_t
// (integers), float, double (numbers) and DateTime (an RFC 3339 string).
class JsonFields {
 public:
  JsonFields(const nlohmann::json& value, std::string_view struct_name, std::string path);

  // A key that must be present, with a value of type T (not null).
  template <class T>
  T required(std::string_view key);
  // A key that may be absent or null (both give none).
  template <class T>
  std::optional<T> optional(std::string_view key);
  // An array that must be present; null if missing or not an array.
  const nlohmann::json* required_array(std::string_view key);
  // An array that may be absent (nullptr) but not null.
  const nlohmann::json* optional_array(std::string_view key);

  // "<path>.<key>" (or "<key>" at the top level), for nested readers;
  // element_path adds "[index]".
  std::string key_path(std::string_view key) const;
  static std::string element_path(std::string_view array_path, size_t index);

  bool ok() const { return !error_.has_value(); }
  // REQUIRES: !ok().
  common::Error take_error() { return common::Error(std::move(*error_)); }
  // Records a failure unless one is already kept.
  void fail(std::string message);

 private:
  const nlohmann::json* find(std::string_view key, bool required);
  // find(), then a value that is not an array fails.
  const nlohmann::json* find_array(std::string_view key, bool required);

  const nlohmann::json* object_ = nullptr;  // null when the value is no object
  std::string path_;
  std::optional<std::string> error_;
};

// Converts one JSON value to T under the rules above, recording a failure in
// `fields` (with `path` naming the value) when it does not fit.
template <class T>
std::optional<T> json_value_as(const nlohmann::json& value, std::string_view path, JsonFields& fields);

}  // namespace common
