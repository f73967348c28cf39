#include "common/json_strict_builder.h"

#include <utility>

#include <fmt/format.h>

namespace common::json_detail {
namespace {

using nlohmann::json;

// serde's recursion limit; deeper files are not routing data.
constexpr size_t max_json_depth = 128;

// nlohmann's exception texts begin "[json.exception.parse_error.101] ".
std::string without_exception_tag(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

size_t heap_bytes(size_t length) { return length > 15 ? length + 17 : 0; }

}  // namespace

std::string at_path(std::string_view path) {
  return path.empty() ? std::string() : " at " + std::string(path);
}

const char* json_kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

StrictBuilder::StrictBuilder(size_t max_tree_bytes, const JsonStreamedArray* streamed, const JsonElementSink* sink)
    : streamed_(sink != nullptr ? streamed : nullptr), sink_(streamed != nullptr ? sink : nullptr),
      max_tree_bytes_(max_tree_bytes) {}

bool StrictBuilder::null() { return put(json(nullptr)); }
bool StrictBuilder::boolean(bool v) { return put(json(v)); }
bool StrictBuilder::number_integer(number_integer_t v) { return put(json(v)); }
bool StrictBuilder::number_unsigned(number_unsigned_t v) { return put(json(v)); }
bool StrictBuilder::number_float(number_float_t v, const string_t&) { return put(json(v)); }
bool StrictBuilder::string(string_t& v) { return put(json(std::move(v))); }
bool StrictBuilder::binary(binary_t&) { return fail("binary values are not JSON"); }
bool StrictBuilder::start_object(std::size_t) { return open(json::object()); }
bool StrictBuilder::start_array(std::size_t) { return open(json::array()); }
bool StrictBuilder::end_object() { return close(); }
bool StrictBuilder::end_array() { return close(); }

bool StrictBuilder::key(string_t& k) {
  Frame& top = stack_.back();
  if (top.value->contains(k)) return fail("duplicate field `" + k + "`" + at_path(path(stack_.size() - 1)));
  top.key = std::move(k);
  return true;
}

bool StrictBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
  return fail(without_exception_tag(ex.what()));
}

bool StrictBuilder::fail(std::string message) {
  if (!error_) error_ = common::Error(std::move(message));
  return false;
}

// The selector of the child that `stack_[i]` is filling: ".key" or "[n]".
void StrictBuilder::append_selector(std::string& out, size_t i) const {
  const Frame& f = stack_[i];
  if (f.value->is_object()) {
    if (!out.empty()) out += '.';
    out += f.key;
  } else {
    size_t index = f.value->size() - 1;
    if (i == streamed_frame_) index += streamed_count_;
    out += fmt::format("[{}]", index);
  }
}

// The path of the value filled by the first `frames` frames.
std::string StrictBuilder::path(size_t frames) const {
  std::string out;
  for (size_t i = 0; i < frames; ++i) append_selector(out, i);
  return out;
}

// What `value` adds to the tree where the parser is (the accounting of
// json_reader.h), to the streamed element's bound inside one and to the
// rest's elsewhere; false, with the error, once it passes.
bool StrictBuilder::count(const json& value) {
  // A streamed root array holds one element at a time: it costs nothing.
  if (at_streamed_root()) return true;
  size_t bytes = 16;
  if (!stack_.empty()) bytes = stack_.back().value->is_array() ? 48 : 96 + heap_bytes(stack_.back().key.size());
  if (value.is_object()) bytes += 64;
  if (value.is_array()) bytes += 40;
  if (value.is_string()) bytes += 48 + heap_bytes(value.get_ref<const std::string&>().size());
  const bool element = in_streamed_element();
  size_t& counted = element ? element_bytes_ : tree_bytes_;
  const size_t bound = element ? streamed_->max_element_tree_bytes : max_tree_bytes_;
  counted += bytes;
  if (counted <= bound) return true;
  return fail(fmt::format("too large: more than {} bytes as a tree in memory", bound));
}

// Places `value` where the parser is and returns the placed value.
json* StrictBuilder::place(json value) {
  if (stack_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Frame& top = stack_.back();
  if (top.value->is_array()) {
    top.value->push_back(std::move(value));
    return &top.value->back();
  }
  json& slot = (*top.value)[top.key];
  slot = std::move(value);
  return &slot;
}

bool StrictBuilder::put(json value) {
  if (at_streamed_root()) return fail(fmt::format("invalid type: {}, expected a sequence", json_kind_of(value)));
  if (!count(value)) return false;
  place(std::move(value));
  return complete();
}

bool StrictBuilder::open(json container) {
  const bool streamed_root = at_streamed_root();
  if (streamed_root && !container.is_array()) {
    return fail(fmt::format("invalid type: {}, expected a sequence", json_kind_of(container)));
  }
  if (stack_.size() >= max_json_depth) return fail("recursion limit exceeded" + at_path(path(stack_.size())));
  if (!count(container)) return false;
  // The streamed array: the root, or the array under the key in the root
  // object (only ever one: a second would be a duplicate key, refused).
  const bool streamed_member = streamed_ != nullptr && !streamed_->key.empty() && stack_.size() == 1 &&
                               stack_[0].value->is_object() && stack_[0].key == streamed_->key &&
                               container.is_array();
  // Pointers to containers on the stack stay valid: an array gains no
  // element while a child of it is still open, and map nodes never move.
  stack_.push_back(Frame{place(std::move(container)), {}});
  if (streamed_root || streamed_member) streamed_frame_ = stack_.size() - 1;
  return true;
}

bool StrictBuilder::close() {
  if (stack_.size() - 1 == streamed_frame_) streamed_frame_ = no_frame;  // the streamed array ends
  stack_.pop_back();
  return complete();
}

// Hands a finished element of the streamed array to the sink.
bool StrictBuilder::complete() {
  if (streamed_frame_ == no_frame || stack_.size() != streamed_frame_ + 1) return true;
  json& array = *stack_.back().value;
  json element = std::move(array.back());
  array.erase(array.size() - 1);
  element_bytes_ = 0;  // the bound is each element's
  common::Result<void> r = (*sink_)(streamed_count_++, std::move(element));
  if (!r) {
    error_ = std::move(r).error();
    return false;
  }
  return true;
}

common::Result<void> run_strict_parse(std::string_view text, StrictBuilder& builder) {
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (builder.failed()) return builder.take_error();
  if (!ok) return common::Error("invalid JSON");
  return common::Ok{};
}

common::Result<void> run_strict_parse(std::istream& in, StrictBuilder& builder) {
  const bool ok = json::sax_parse(in, &builder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (builder.failed()) return builder.take_error();
  if (!ok) return common::Error("invalid JSON");
  return common::Ok{};
}

}  // namespace common::json_detail
