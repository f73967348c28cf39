// The SAX layer under every strict JSON reader of this library
// (json_reader.h, json_stream.h): it builds the tree of values from the
// parser's events, refuses a key given twice in one object and nesting
// beyond 128 levels, counts the tree's memory as json_reader.h says and
// stops at its bound; with a streamed array (json_stream.h), it hands the
// elements of that one array on as each is complete and keeps none of them.
//
// Internal to common/: the readers' headers are the interface.
//
// Thread safety: one builder per parse. Ownership: the streamed array's
// description and the sink must outlive the builder.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_stream.h"

namespace common::json_detail {

class StrictBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The whole tree within `max_tree_bytes`; with `streamed` and `sink`, the
  // elements of that array go to the sink, each within its own bound, and
  // the rest of the tree within `max_tree_bytes`.
  explicit StrictBuilder(size_t max_tree_bytes, const JsonStreamedArray* streamed = nullptr,
                         const JsonElementSink* sink = nullptr);

  nlohmann::json& root() { return root_; }
  bool failed() const { return error_.has_value(); }
  common::Error take_error() { return std::move(*error_); }

  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t&) override;
  bool string(string_t& v) override;
  bool binary(binary_t&) override;
  bool start_object(std::size_t) override;
  bool start_array(std::size_t) override;
  bool end_object() override;
  bool end_array() override;
  bool key(string_t& k) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override;

 private:
  struct Frame {
    nlohmann::json* value;  // an object or an array being filled
    std::string key;        // objects: the key whose value comes next
  };
  static constexpr size_t no_frame = size_t(-1);

  bool fail(std::string message);
  void append_selector(std::string& out, size_t i) const;
  std::string path(size_t frames) const;
  // Where the parser is, the root that is the streamed array itself.
  bool at_streamed_root() const { return streamed_ != nullptr && streamed_->key.empty() && stack_.empty(); }
  bool in_streamed_element() const { return streamed_frame_ != no_frame && stack_.size() > streamed_frame_; }
  bool count(const nlohmann::json& value);
  nlohmann::json* place(nlohmann::json value);
  bool put(nlohmann::json value);
  bool open(nlohmann::json container);
  bool close();
  bool complete();

  const JsonStreamedArray* streamed_;
  const JsonElementSink* sink_;
  const size_t max_tree_bytes_;
  size_t tree_bytes_ = 0;     // the tree but the streamed elements
  size_t element_bytes_ = 0;  // the streamed element being built
  nlohmann::json root_;
  std::vector<Frame> stack_;
  size_t streamed_frame_ = no_frame;  // the stack index of the streamed array while it is open
  size_t streamed_count_ = 0;  // elements handed on
  std::optional<common::Error> error_;
};

// Runs the strict parser over `text` (or what `in` gives) into `builder`:
// the builder's error, or "invalid JSON" for a failure it did not name.
common::Result<void> run_strict_parse(std::string_view text, StrictBuilder& builder);
common::Result<void> run_strict_parse(std::istream& in, StrictBuilder& builder);

// The kind of a value as the error texts name it ("map", "sequence", ...).
const char* json_kind_of(const nlohmann::json& value);
// " at <path>" after an error text, nothing for the root (an empty path).
std::string at_path(std::string_view path);

}  // namespace common::json_detail
