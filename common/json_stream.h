// Strict JSON read as it arrives, for files whose tree would cost far more
// than the state made of them: the elements of one array are handed on one
// at a time as each is complete, so a reader turns each into its own
// structure and never holds the tree of the whole, and a file is read from
// its descriptor in pieces, so its text is never held whole either.
//
// The rules are json_reader.h's (a key given twice, nesting past 128
// levels, trailing text, the tree's memory counted and bounded); the
// streamed array's elements are each bounded apart from the rest of the
// tree, which the element sink does not see.
//
// Thread safety: free functions and single-use objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common {

// Takes the elements of the streamed array one by one, with their index.
// Its error ends the parse and is the parse's error.
using JsonElementSink = std::function<common::Result<void>(size_t index, nlohmann::json element)>;

// Which array is streamed: the root itself (an empty key), or the array
// under `key` in the root object; and the bound of each element's tree.
struct JsonStreamedArray {
  std::string key;
  size_t max_element_tree_bytes = SIZE_MAX;
};

// `text` as parse_json_strict reads it, with the streamed array's elements
// handed to `on_element` and not kept: the tree returned holds that array
// empty. `max_tree_bytes` bounds the rest of the tree. With an empty key, a
// root that is not an array fails "invalid type: ..., expected a
// sequence"; with a key, a root that is no object or a value under the key
// that is no array is built and bounded as the rest of the tree.
common::Result<nlohmann::json> parse_json_streaming(std::string_view text, const JsonStreamedArray& streamed,
                                                    const JsonElementSink& on_element,
                                                    size_t max_tree_bytes = SIZE_MAX);
common::Result<nlohmann::json> parse_json_streaming(std::istream& text, const JsonStreamedArray& streamed,
                                                    const JsonElementSink& on_element,
                                                    size_t max_tree_bytes = SIZE_MAX);

// parse_json_streaming of a root array, each element within
// `max_element_tree_bytes`.
common::Result<void> parse_json_array_strict(std::string_view text, const JsonElementSink& on_element,
                                             size_t max_element_tree_bytes = SIZE_MAX);

// The bytes of an open file as a stream for parse_json_streaming: read in
// pieces of 64 KiB from the descriptor's offset, each checked as UTF-8
// before the parser sees it, at most `max_bytes` in all, and no token (a
// string with its quotes and escapes, a number, a literal) longer than
// max_json_token_bytes, which the parser would hold whole before any tree
// bound sees it. The first failure ends the stream (the parser then meets
// the end of its input) and is kept: "stream did not contain valid UTF-8",
// "too large: a token of more than N bytes", "file is larger than N bytes"
// (a file that grew while it was read), or the OS's error of a read, whose
// kind is ErrorKind::unavailable (a read error may pass).
// Ownership: `fd` stays the caller's and must outlive this object.
// Far above any text a version of the server with limits stored (4,096
// bytes, 24.6 kB with every byte escaped).
inline constexpr size_t max_json_token_bytes = size_t{64} << 10;
// The most the input and the parser's lexer hold at once: the piece, and a
// token with its raw text, each in a buffer up to twice its size.
inline constexpr size_t json_file_input_bytes = (64 << 10) + 4 * max_json_token_bytes;
class JsonFileInput {
 public:
  JsonFileInput(int fd, size_t max_bytes);
  ~JsonFileInput();
  JsonFileInput(const JsonFileInput&) = delete;
  JsonFileInput& operator=(const JsonFileInput&) = delete;

  std::istream& stream();
  const std::optional<common::Error>& failure() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::istream> stream_;
};

}  // namespace common
