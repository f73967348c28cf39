#include "common/json_reader.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common {

namespace {

using nlohmann::json;

// serde's recursion limit; deeper files are not routing data.
constexpr size_t max_json_depth = 128;

std::string at_path(std::string_view path) {
  return path.empty() ? std::string() : " at " + std::string(path);
}

const char* kind_of(const json& value) {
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

// nlohmann's exception texts begin "[json.exception.parse_error.101] ".
std::string without_exception_tag(const std::string& what) {
  if (!what.empty() && what.front() == '[') {
    const size_t end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// Builds the value tree from parser events, refusing a key given twice in
// one object and nesting beyond max_json_depth. With a sink, the elements of
// the top-level array are handed over as each completes and not kept.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  StrictBuilder(const JsonElementSink* sink, size_t max_tree_bytes) : sink_(sink), max_tree_bytes_(max_tree_bytes) {}

  json& root() { return root_; }
  bool failed() const { return error_.has_value(); }
  common::Error take_error() { return std::move(*error_); }

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& top = stack_.back();
    if (top.value->contains(k)) {
      return fail("duplicate field `" + k + "`" + at_path(path(stack_.size() - 1)));
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(without_exception_tag(ex.what()));
  }

 private:
  struct Frame {
    json* value;      // an object or an array being filled
    std::string key;  // objects: the key whose value comes next
  };

  bool fail(std::string message) {
    if (!error_) error_ = common::Error(std::move(message));
    return false;
  }

  // The selector of the child that `stack_[i]` is filling: ".key" or "[n]".
  void append_selector(std::string& out, size_t i) const {
    const Frame& f = stack_[i];
    if (f.value->is_object()) {
      if (!out.empty()) out += '.';
      out += f.key;
    } else {
      size_t index = f.value->size() - 1;
      if (i == 0 && sink_ != nullptr) index += streamed_;
      out += fmt::format("[{}]", index);
    }
  }
  // The path of the value filled by the first `frames` frames.
  std::string path(size_t frames) const {
    std::string out;
    for (size_t i = 0; i < frames; ++i) append_selector(out, i);
    return out;
  }

  static size_t heap_bytes(size_t length) { return length > 15 ? length + 17 : 0; }

  // What `value` adds to the tree where the parser is (the accounting of
  // json_reader.h); false, with the error, once the tree passes its bound.
  bool count(const json& value) {
    if (sink_ != nullptr && stack_.empty()) return true;  // the streamed array holds one element at a time
    size_t bytes = 16;
    if (!stack_.empty()) bytes = stack_.back().value->is_array() ? 48 : 96 + heap_bytes(stack_.back().key.size());
    if (value.is_object()) bytes += 64;
    if (value.is_array()) bytes += 40;
    if (value.is_string()) bytes += 48 + heap_bytes(value.get_ref<const std::string&>().size());
    tree_bytes_ += bytes;
    if (tree_bytes_ <= max_tree_bytes_) return true;
    return fail(fmt::format("too large: more than {} bytes as a tree in memory", max_tree_bytes_));
  }

  // Places `value` where the parser is and returns the placed value.
  json* place(json value) {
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

  bool put(json value) {
    if (stack_.empty() && sink_ != nullptr) {
      return fail(json_type_error(value, "a sequence", ""));
    }
    if (!count(value)) return false;
    place(std::move(value));
    return complete();
  }

  bool open(json container) {
    if (stack_.empty() && sink_ != nullptr && !container.is_array()) {
      return fail(json_type_error(container, "a sequence", ""));
    }
    if (stack_.size() >= max_json_depth) {
      return fail("recursion limit exceeded" + at_path(path(stack_.size())));
    }
    if (!count(container)) return false;
    // Pointers to containers on the stack stay valid: an array gains no
    // element while a child of it is still open, and map nodes never move.
    stack_.push_back(Frame{place(std::move(container)), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return complete();
  }

  // Hands a finished top-level element to the sink.
  bool complete() {
    if (sink_ == nullptr || stack_.size() != 1) return true;
    json element = std::move(root_.back());
    root_.erase(root_.size() - 1);
    tree_bytes_ = 0;  // the bound is each element's
    common::Result<void> r = (*sink_)(streamed_++, std::move(element));
    if (!r) {
      error_ = std::move(r).error();
      return false;
    }
    return true;
  }

  const JsonElementSink* sink_;
  const size_t max_tree_bytes_;
  size_t tree_bytes_ = 0;
  json root_;
  std::vector<Frame> stack_;
  size_t streamed_ = 0;
  std::optional<common::Error> error_;
};

common::Result<void> run_parser(std::string_view text, StrictBuilder& builder) {
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true,
                                  /*ignore_comments=*/false);
  if (builder.failed()) return builder.take_error();
  if (!ok) return common::Error("invalid JSON");
  return common::Ok{};
}

template <class T>
constexpr bool is_integer_field = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string expected_text() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (is_integer_field<T>) {
    return fmt::format("an integer from {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else {
    static_assert(std::is_same_v<T, DateTime>);
    return "an RFC 3339 date-time with an offset";
  }
}

// A finite double as a float: values beyond FLT_MAX become +-infinity as
// round-to-nearest gives them (a plain cast out of range is undefined).
float narrow_to_float(double v) {
  if (std::fabs(v) <= double(FLT_MAX)) return static_cast<float>(v);
  // Half an ulp above FLT_MAX still rounds down to it (the tie goes to the
  // even significand, which is infinity's).
  const double halfway = double(FLT_MAX) + std::ldexp(1.0, 103);
  if (std::fabs(v) < halfway) return v > 0 ? FLT_MAX : -FLT_MAX;
  return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

}  // namespace

std::string json_type_error(const json& value, std::string_view expected, std::string_view path) {
  return fmt::format("invalid type: {}, expected {}{}", kind_of(value), expected, at_path(path));
}

common::Result<json> parse_json_strict(std::string_view text, size_t max_tree_bytes) {
  StrictBuilder builder(nullptr, max_tree_bytes);
  if (auto r = run_parser(text, builder); !r) return std::move(r).error();
  return std::move(builder.root());
}

common::Result<void> parse_json_array_strict(std::string_view text, const JsonElementSink& on_element,
                                             size_t max_element_tree_bytes) {
  StrictBuilder builder(&on_element, max_element_tree_bytes);
  return run_parser(text, builder);
}

template <class T>
std::optional<T> json_value_as(const json& value, std::string_view path, JsonFields& fields) {
  auto type_error = [&] {
    fields.fail(json_type_error(value, expected_text<T>(), path));
    return std::nullopt;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return type_error();
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return type_error();
    return value.get<bool>();
  } else if constexpr (is_integer_field<T>) {
    // Only integer literals: the parser gives 1.0 and 1e3 as floats.
    bool in_range = false;
    if (value.is_number_unsigned()) {
      in_range = value.get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max());
    } else if (value.is_number_integer()) {
      in_range = std::is_signed_v<T> && value.get<int64_t>() >= int64_t(std::numeric_limits<T>::min());
    } else {
      return type_error();
    }
    if (!in_range) {
      fields.fail(fmt::format("invalid value: integer out of range, expected {}{}", expected_text<T>(),
                              at_path(path)));
      return std::nullopt;
    }
    return value.is_number_unsigned() ? T(value.get<uint64_t>()) : T(value.get<int64_t>());
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return type_error();
    const double v = value.get<double>();
    if constexpr (std::is_same_v<T, float>) {
      return narrow_to_float(v);
    } else {
      return v;
    }
  } else {
    if (!value.is_string()) return type_error();
    std::optional<DateTime> parsed = parse_rfc3339(value.get_ref<const std::string&>());
    if (!parsed) {
      fields.fail(fmt::format("invalid value: string, expected {}{}", expected_text<T>(), at_path(path)));
    }
    return parsed;
  }
}

JsonFields::JsonFields(const json& value, std::string_view struct_name, std::string path)
    : path_(std::move(path)) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    fail(json_type_error(value, "struct " + std::string(struct_name), path_));
  }
}

void JsonFields::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

std::string JsonFields::key_path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::string JsonFields::element_path(std::string_view array_path, size_t index) {
  return fmt::format("{}[{}]", array_path, index);
}

const json* JsonFields::find(std::string_view key, bool required) {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(std::string(key));
  if (it == object_->end()) {
    if (required) fail("missing field `" + std::string(key) + "`" + at_path(path_));
    return nullptr;
  }
  return &*it;
}

template <class T>
T JsonFields::required(std::string_view key) {
  const json* value = find(key, true);
  if (value == nullptr) return T{};
  return json_value_as<T>(*value, key_path(key), *this).value_or(T{});
}

template <class T>
std::optional<T> JsonFields::optional(std::string_view key) {
  const json* value = find(key, false);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return json_value_as<T>(*value, key_path(key), *this);
}

const json* JsonFields::find_array(std::string_view key, bool required) {
  const json* value = find(key, required);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) {
    fail(json_type_error(*value, "a sequence", key_path(key)));
    return nullptr;
  }
  return value;
}

const json* JsonFields::required_array(std::string_view key) { return find_array(key, true); }

const json* JsonFields::optional_array(std::string_view key) { return find_array(key, false); }

#define ROUTING_STORE_JSON_FIELD_TYPE(T)                                                   \
  template T JsonFields::required<T>(std::string_view);                                    \
  template std::optional<T> JsonFields::optional<T>(std::string_view);                     \
  template std::optional<T> json_value_as<T>(const json&, std::string_view, JsonFields&);
ROUTING_STORE_JSON_FIELD_TYPE(std::string)
ROUTING_STORE_JSON_FIELD_TYPE(bool)
ROUTING_STORE_JSON_FIELD_TYPE(uint16_t)
ROUTING_STORE_JSON_FIELD_TYPE(uint32_t)
ROUTING_STORE_JSON_FIELD_TYPE(uint64_t)
ROUTING_STORE_JSON_FIELD_TYPE(int64_t)
ROUTING_STORE_JSON_FIELD_TYPE(float)
ROUTING_STORE_JSON_FIELD_TYPE(double)
ROUTING_STORE_JSON_FIELD_TYPE(DateTime)
#undef ROUTING_STORE_JSON_FIELD_TYPE

}  // namespace common
