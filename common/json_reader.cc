/*
 * Turns JSON text into a tree and reads typed values out of it. Parsing runs the text through a
 * StrictBuilder, whose first error becomes the result. A JsonFields then borrows one object of the
 * tree: its getters look a key up, convert the value through json_value_as and record a failure in
 * the reader instead of returning it. A default value may therefore stand for a failure, and only
 * ok() tells the two apart once the getters have run.
 */
#include "common/json_reader.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/json_strict_builder.h"

namespace common {

namespace {

using nlohmann::json;
using json_detail::at_path;

// bool is an integral type in C++, so it is excluded here; otherwise a boolean field would take
// the integer branches.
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
    // A type without a branch above stops the build here instead of being described as a
    // date-time.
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
  // FLT_MAX is 2^128 - 2^104, so the midpoint to 2^128 lies 2^103 above it: 3.4028235e38 is just
  // over FLT_MAX and gives FLT_MAX, while 3.5e38 gives infinity.
  if (std::fabs(v) < halfway) return v > 0 ? FLT_MAX : -FLT_MAX;
  return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

}  // namespace

std::string json_type_error(const json& value, std::string_view expected, std::string_view path) {
  return fmt::format("invalid type: {}, expected {}{}", json_detail::json_kind_of(value), expected, at_path(path));
}

common::Result<json> parse_json_strict(std::string_view text, size_t max_tree_bytes) {
  json_detail::StrictBuilder builder(max_tree_bytes);
  if (auto r = json_detail::run_strict_parse(text, builder); !r) return std::move(r).error();
  return std::move(builder.root());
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
    // The unsigned test comes first because is_number_integer() is also true for unsigned values.
    // The parser stores literals without a minus sign as unsigned, so for uint16_t 65535 passes
    // and 65536 is out of range.
    if (value.is_number_unsigned()) {
      in_range = value.get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max());
    } else if (value.is_number_integer()) {
      // A parsed value gets here only with a minus sign, so the lower limit is the one to check.
      // Unsigned types refuse it outright, even -0.
      in_range = std::is_signed_v<T> && value.get<int64_t>() >= int64_t(std::numeric_limits<T>::min());
    } else {
      // An integer literal too large for 64 bits also ends here, since the parser stores it as a
      // float.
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
    // Integers are accepted too, and above 2^53 they may be rounded: 9007199254740993 becomes
    // 9007199254740992.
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

// Keeps a pointer to `value`, not a copy, so the tree must outlive the reader. For a value that is
// not an object, object_ stays null and the error is already recorded.
JsonFields::JsonFields(const json& value, std::string_view struct_name, std::string path)
    : path_(std::move(path)) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    fail(json_type_error(value, "struct " + std::string(struct_name), path_));
  }
}

// take_error() moves the text out but leaves error_ set, so ok() stays false and later failures
// are still dropped.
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
  // No new error is needed: the constructor has recorded why there is no object.
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(std::string(key));
  if (it == object_->end()) {
    if (required) fail("missing field `" + std::string(key) + "`" + at_path(path_));
    return nullptr;
  }
  return &*it;
}

// A null is found like any other value and then fails the conversion, for example with "invalid
// type: null, expected a boolean".
template <class T>
T JsonFields::required(std::string_view key) {
  const json* value = find(key, true);
  if (value == nullptr) return T{};
  return json_value_as<T>(*value, key_path(key), *this).value_or(T{});
}

template <class T>
std::optional<T> JsonFields::optional(std::string_view key) {
  const json* value = find(key, false);
  // Null has to be caught before the conversion, which would record it as a type error.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return json_value_as<T>(*value, key_path(key), *this);
}

// Unlike optional(), this does not treat null as absent: even an optional array given as null
// fails.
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

// The templates are defined in this source file, so other files can link only against the types
// instantiated here. A new type needs a line below as well as its branches in expected_text and
// json_value_as.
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
