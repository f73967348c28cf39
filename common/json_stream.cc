#include "common/json_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/env.h"
#include "common/file.h"
#include "common/json_strict_builder.h"

namespace common {
namespace {

constexpr size_t input_chunk_bytes = size_t{64} << 10;

// JSON's white space and structural characters: what ends a number or a
// literal.
bool ends_bare_token(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '{': case '}': case '[': case ']': case ',': case ':': case '"':
      return true;
    default:
      return false;
  }
}

// The length of `bytes` up to an incomplete UTF-8 sequence at its end
// (whose rest is still to be read); all of it when it ends on a boundary.
// Whether the part before is valid is is_valid_utf8's to say.
size_t complete_utf8_prefix(const char* bytes, size_t n) {
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

}  // namespace

common::Result<nlohmann::json> parse_json_streaming(std::string_view text, const JsonStreamedArray& streamed,
                                                    const JsonElementSink& on_element, size_t max_tree_bytes) {
  json_detail::StrictBuilder builder(max_tree_bytes, &streamed, &on_element);
  if (auto r = json_detail::run_strict_parse(text, builder); !r) return std::move(r).error();
  return std::move(builder.root());
}

common::Result<nlohmann::json> parse_json_streaming(std::istream& text, const JsonStreamedArray& streamed,
                                                    const JsonElementSink& on_element, size_t max_tree_bytes) {
  json_detail::StrictBuilder builder(max_tree_bytes, &streamed, &on_element);
  if (auto r = json_detail::run_strict_parse(text, builder); !r) return std::move(r).error();
  return std::move(builder.root());
}

common::Result<void> parse_json_array_strict(std::string_view text, const JsonElementSink& on_element,
                                             size_t max_element_tree_bytes) {
  common::Result<nlohmann::json> root =
      parse_json_streaming(text, JsonStreamedArray{{}, max_element_tree_bytes}, on_element);
  if (!root) return std::move(root).error();
  return common::Ok{};
}

// The stream's buffer: one piece of the file at a time, handed to the
// parser only up to its last whole UTF-8 sequence; the bytes of a sequence
// cut by the piece's end wait at the front for the next piece.
class JsonFileInput::Buffer final : public std::streambuf {
 public:
  Buffer(int fd, size_t max_bytes) : fd_(fd), max_bytes_(max_bytes), bytes_(input_chunk_bytes + 3) {}

  const std::optional<common::Error>& failure() const { return failure_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (failure_ || ended_) return traits_type::eof();
    std::memmove(bytes_.data(), bytes_.data() + given_, waiting_);
    for (;;) {
      const ssize_t n = ::read(fd_, bytes_.data() + waiting_, input_chunk_bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(common::Error::of_kind(common::ErrorKind::unavailable,
                                                    FileError{FileError::Step::read, errno}.message_with_errno()));
      if (n == 0) {
        ended_ = true;
        if (waiting_ > 0) return fail(common::Error("stream did not contain valid UTF-8"));
        return traits_type::eof();
      }
      read_ += size_t(n);
      if (read_ > max_bytes_) return fail(common::Error(FileError{FileError::Step::too_large, 0, max_bytes_}.message()));
      const size_t have = waiting_ + size_t(n);
      given_ = complete_utf8_prefix(bytes_.data(), have);
      if (!is_valid_utf8(std::string_view(bytes_.data(), given_))) {
        return fail(common::Error("stream did not contain valid UTF-8"));
      }
      if (!tokens_within_bound(bytes_.data(), given_)) {
        return fail(common::Error(fmt::format("too large: a token of more than {} bytes", max_json_token_bytes)));
      }
      waiting_ = have - given_;
      if (given_ == 0) continue;  // a sequence still cut short
      setg(bytes_.data(), bytes_.data(), bytes_.data() + given_);
      return traits_type::to_int_type(bytes_[0]);
    }
  }

 private:
  // Follows the tokens of `n` more bytes: false once a string or a bare
  // token (number, literal) passes its bound. The parser holds a token
  // whole (twice, with its raw text) before the tree counts it.
  bool tokens_within_bound(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = bytes[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          token_ = 0;
          continue;
        }
      } else if (ends_bare_token(c)) {
        in_string_ = c == '"';
        token_ = 0;
        continue;
      }
      if (++token_ > max_json_token_bytes) return false;
    }
    return true;
  }

  int_type fail(common::Error error) {
    failure_ = std::move(error);
    setg(nullptr, nullptr, nullptr);
    return traits_type::eof();
  }

  const int fd_;
  const size_t max_bytes_;
  std::vector<char> bytes_;
  size_t given_ = 0;    // bytes of the current piece handed to the parser
  size_t waiting_ = 0;  // bytes after them, the start of a cut sequence
  size_t read_ = 0;
  bool ended_ = false;
  bool in_string_ = false, escaped_ = false;
  size_t token_ = 0;  // bytes of the token being read
  std::optional<common::Error> failure_;
};

JsonFileInput::JsonFileInput(int fd, size_t max_bytes)
    : buffer_(std::make_unique<Buffer>(fd, max_bytes)), stream_(std::make_unique<std::istream>(buffer_.get())) {}

JsonFileInput::~JsonFileInput() = default;

std::istream& JsonFileInput::stream() { return *stream_; }

const std::optional<common::Error>& JsonFileInput::failure() const { return buffer_->failure(); }

}  // namespace common
