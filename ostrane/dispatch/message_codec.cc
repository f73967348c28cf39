#include "ostrane/dispatch/message_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/support/slice.h>

#include "common/env.h"
#include "ostrane/dispatch/framework_status.h"

namespace ostrane::dispatch {
namespace {

// Refusal reasons a request body can get at more than one place.
constexpr const char* buffer_underflow = "buffer underflow";
constexpr const char* delimited_length_exceeded = "delimited length exceeded";
constexpr const char* recursion_limit_reached = "recursion limit reached";
constexpr const char* unexpected_end_group_tag = "unexpected end group tag";

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Where a message type can hold a singular float or double: its own such
// fields and the message fields whose types can hold one somewhere in their
// tree. Built once per type; the walk over a reply then touches only those
// fields, so a reply of many thousand small messages costs a few reads per
// message rather than a listing of every field set.
struct FloatPlan {
  std::vector<const FieldDescriptor*> doubles;
  std::vector<const FieldDescriptor*> floats;
  std::vector<std::pair<const FieldDescriptor*, const FloatPlan*>> messages;
};

class FloatFieldCache {
 public:
  // Null when the type holds no singular float anywhere (most replies).
  const FloatPlan* plan_for(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      if (auto it = plans_.find(type); it != plans_.end()) return it->second.get();
    }
    std::unique_lock lock(mu_);
    return build(type);
  }

 private:
  // REQUIRES: mu_ held exclusively.
  const FloatPlan* build(const Descriptor* type) {
    if (auto it = plans_.find(type); it != plans_.end()) return it->second.get();
    std::unordered_set<const Descriptor*> visiting;
    if (!has_singular_float(type, visiting)) {
      plans_.emplace(type, nullptr);
      return nullptr;
    }
    // Entered before its fields, so a type that contains itself finds it.
    FloatPlan* plan = (plans_[type] = std::make_unique<FloatPlan>()).get();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (const FloatPlan* inner = build(field->message_type())) plan->messages.emplace_back(field, inner);
      } else if (field->is_repeated()) {
        continue;  // packed values are written as they are; zero is a value there
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        plan->doubles.push_back(field);
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        plan->floats.push_back(field);
      }
    }
    return plan;
  }

  static bool has_singular_float(const Descriptor* type, std::unordered_set<const Descriptor*>& visiting) {
    if (!visiting.insert(type).second) return false;  // a cycle adds nothing new
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (has_singular_float(field->message_type(), visiting)) return true;
      } else if (!field->is_repeated() && (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE ||
                                           field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)) {
        return true;
      }
    }
    return false;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<FloatPlan>> plans_;  // guarded by mu_
};

FloatFieldCache& float_field_cache() {
  static auto* cache = new FloatFieldCache();  // never destroyed: used until _Exit
  return *cache;
}

void normalize_fields(Message& message, const FloatPlan& plan) {
  const Reflection* reflection = message.GetReflection();
  for (const FieldDescriptor* field : plan.doubles) {
    const double value = reflection->GetDouble(message, field);
    if (value == 0.0 && std::signbit(value)) reflection->SetDouble(&message, field, 0.0);
  }
  for (const FieldDescriptor* field : plan.floats) {
    const float value = reflection->GetFloat(message, field);
    if (value == 0.0f && std::signbit(value)) reflection->SetFloat(&message, field, 0.0f);
  }
  for (const auto& [field, inner] : plan.messages) {
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int i = 0; i < count; ++i) normalize_fields(*reflection->MutableRepeatedMessage(&message, field, i), *inner);
    } else if (reflection->HasField(message, field)) {  // never creates an absent message
      normalize_fields(*reflection->MutableMessage(&message, field), *inner);
    }
  }
}

// The strict check of a request's wire bytes against its schema, run before
// libprotobuf parses them. libprotobuf takes a known field with the wrong
// wire type for an unknown one and says nothing about where a message
// failed; this walk refuses such input and names the failing field, from
// the innermost message outwards ("RoutePlan.session_id: SetRoutePlanRequest.plan: ...").
class WireChecker {
 public:
  WireChecker(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}

  // Checks the message of `type` that fills the rest of the buffer.
  std::optional<std::string> check(const Descriptor* type) {
    if (auto reason = check_message(type, end_, max_depth)) return render(*reason);
    return std::nullopt;
  }

  // Whether any message of the request held a field its schema lacks.
  bool saw_unknown_field() const { return saw_unknown_; }

 private:
  // Nested messages and unknown groups together may go this deep.
  static constexpr int max_depth = 100;

  enum WireType : uint32_t {
    varint = 0,
    fixed64 = 1,
    length_delimited = 2,
    start_group = 3,
    end_group = 4,
    fixed32 = 5,
  };

  static std::string_view wire_type_name(uint32_t type) {
    static constexpr std::string_view names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                 "StartGroup", "EndGroup",   "ThirtyTwoBit"};
    return names[type];
  }

  static uint32_t declared_wire_type(const FieldDescriptor* field) {
    switch (field->type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
        return fixed64;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
        return fixed32;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE:
        return length_delimited;
      case FieldDescriptor::TYPE_GROUP:
        return start_group;
      default:
        return varint;
    }
  }

  struct Failure {
    std::string reason;
    std::vector<std::string> context;  // "Message.field", innermost first
  };

  std::string render(const Failure& failure) const {
    std::string out;
    for (const std::string& entry : failure.context) out += entry + ": ";
    return out + failure.reason;
  }

  std::optional<uint64_t> read_varint(const uint8_t* limit) {
    uint64_t value = 0;
    for (int shift = 0; shift < 70 && pos_ < limit; shift += 7) {
      const uint8_t byte = *pos_++;
      if (shift == 63 && byte > 1) return std::nullopt;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // Reads one value of `type` (not a group); `known` names the schema's
  // field when there is one, for the checks of its content.
  std::optional<Failure> read_value(uint32_t type, const uint8_t* limit, const FieldDescriptor* known, int depth) {
    switch (type) {
      case varint:
        if (!read_varint(limit)) return Failure{"invalid varint", {}};
        return std::nullopt;
      case fixed64:
      case fixed32: {
        const size_t size = type == fixed64 ? 8 : 4;
        if (static_cast<size_t>(limit - pos_) < size) return Failure{buffer_underflow, {}};
        pos_ += size;
        return std::nullopt;
      }
      default:
        break;
    }
    const auto length = read_varint(limit);
    if (!length) return Failure{"invalid varint", {}};
    if (*length > static_cast<uint64_t>(limit - pos_)) return Failure{buffer_underflow, {}};
    const uint8_t* inner_end = pos_ + *length;
    if (known == nullptr || known->type() == FieldDescriptor::TYPE_BYTES) {
      pos_ = inner_end;
      return std::nullopt;
    }
    if (known->type() == FieldDescriptor::TYPE_STRING) {
      const std::string_view text(reinterpret_cast<const char*>(pos_), *length);
      pos_ = inner_end;
      if (!common::is_valid_utf8(text)) return Failure{"invalid string value: data is not UTF-8 encoded", {}};
      return std::nullopt;
    }
    if (known->type() == FieldDescriptor::TYPE_MESSAGE) {
      return check_message(known->message_type(), inner_end, depth - 1);
    }
    // A packed run of numeric values.
    const uint32_t element = declared_wire_type(known);
    if (element == varint) return check_packed_varints(inner_end);
    if (element == fixed32 || element == fixed64) {
      const size_t size = element == fixed64 ? 8 : 4;
      if (*length % size != 0) return Failure{delimited_length_exceeded, {}};
      pos_ = inner_end;
      return std::nullopt;
    }
    while (pos_ < inner_end) {
      if (auto failure = read_value(element, inner_end, nullptr, depth)) {
        if (failure->reason == buffer_underflow) failure->reason = delimited_length_exceeded;
        return failure;
      }
    }
    return std::nullopt;
  }

  // A packed run of varints: every value ends in a byte without the
  // continuation bit at most ten bytes after the previous value ended, and
  // a ten-byte value ends in 0 or 1. Large id lists arrive in this form, so
  // the terminating bytes are found eight at a time (bytes inside one word
  // are never ten apart, so only a word's first terminator needs its
  // distance checked).
  std::optional<Failure> check_packed_varints(const uint8_t* inner_end) {
    const uint8_t* const run = pos_;
    const size_t size = static_cast<size_t>(inner_end - run);
    size_t previous_end = 0;  // one past the last terminating byte
    const auto value_ends_at = [&](size_t index) {
      const size_t length = index + 1 - previous_end;
      return length < 10 || (length == 10 && run[index] <= 1);
    };
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, run + i, 8);
        const uint64_t ends = ~word & 0x8080808080808080ull;
        if (ends == 0) continue;
        if (!value_ends_at(i + static_cast<size_t>(std::countr_zero(ends)) / 8)) {
          return Failure{"invalid varint", {}};
        }
        previous_end = i + static_cast<size_t>(63 - std::countl_zero(ends)) / 8 + 1;
      }
    }
    for (; i < size; ++i) {
      if (run[i] & 0x80) continue;
      if (!value_ends_at(i)) return Failure{"invalid varint", {}};
      previous_end = i + 1;
    }
    if (previous_end != size) return Failure{"invalid varint", {}};
    pos_ = inner_end;
    return std::nullopt;
  }

  // Skips the rest of an unknown group opened with `number`.
  std::optional<Failure> skip_group(uint64_t number, const uint8_t* limit, int depth) {
    if (depth <= 0) return Failure{recursion_limit_reached, {}};
    while (true) {
      if (pos_ >= limit) return Failure{buffer_underflow, {}};
      auto key = read_key(limit);
      if (!key.first) return key.second;
      const uint32_t type = *key.first & 7;
      const uint64_t inner = *key.first >> 3;
      if (type == end_group) {
        if (inner != number) return Failure{unexpected_end_group_tag, {}};
        return std::nullopt;
      }
      if (type == start_group) {
        if (auto failure = skip_group(inner, limit, depth - 1)) return failure;
      } else if (auto failure = read_value(type, limit, nullptr, depth)) {
        return failure;
      }
    }
  }

  std::pair<std::optional<uint64_t>, std::optional<Failure>> read_key(const uint8_t* limit) {
    const auto key = read_varint(limit);
    if (!key) return {std::nullopt, Failure{"invalid varint", {}}};
    if (*key > UINT32_MAX) return {std::nullopt, Failure{"invalid key value: " + std::to_string(*key), {}}};
    if ((*key & 7) > 5) return {std::nullopt, Failure{"invalid wire type value: " + std::to_string(*key & 7), {}}};
    if ((*key >> 3) == 0) return {std::nullopt, Failure{"invalid tag value: 0", {}}};
    return {key, std::nullopt};
  }

  std::optional<Failure> check_message(const Descriptor* type, const uint8_t* limit, int depth) {
    if (depth <= 0) return Failure{recursion_limit_reached, {}};
    // A map entry is part of its map field, which names the failure.
    const bool named = type->map_key() == nullptr;
    while (pos_ < limit) {
      auto key = read_key(limit);
      if (!key.first) return key.second;
      const uint32_t wire = *key.first & 7;
      const uint64_t number = *key.first >> 3;
      const FieldDescriptor* field = type->FindFieldByNumber(static_cast<int>(number));
      std::optional<Failure> failure;
      if (field == nullptr) {
        saw_unknown_ = true;
        if (wire == end_group) return Failure{unexpected_end_group_tag, {}};
        failure = wire == start_group ? skip_group(number, limit, depth - 1) : read_value(wire, limit, nullptr, depth);
        if (failure) return failure;
        continue;
      }
      const uint32_t declared = declared_wire_type(field);
      const bool packed_run = field->is_packable() && wire == length_delimited;
      if (wire != declared && !packed_run) {
        failure = Failure{fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                                      wire_type_name(declared)),
                          {}};
      } else {
        failure = read_value(wire, limit, field, depth);
      }
      if (failure) {
        if (named) failure->context.push_back(type->name() + "." + field->name());
        return failure;
      }
    }
    return std::nullopt;
  }

  const uint8_t* pos_;
  const uint8_t* const end_;
  bool saw_unknown_ = false;
};

}  // namespace

common::Result<void, grpc::Status> decode_request(const grpc::ByteBuffer& bytes, Message& into) {
  // A body that arrived in one slice is read in place; DumpToSingleSlice
  // would copy it into a fresh allocation every time.
  grpc::Slice slice;
  if (!bytes.TrySingleSlice(&slice).ok() && !bytes.DumpToSingleSlice(&slice).ok()) {
    return decode_failed_status(buffer_underflow);
  }
  WireChecker checker(slice.begin(), slice.end());
  if (auto refused = checker.check(into.GetDescriptor())) return decode_failed_status(*refused);
  if (!into.ParseFromArray(slice.begin(), static_cast<int>(slice.size()))) {
    return decode_failed_status("invalid wire data for " + into.GetDescriptor()->name());
  }
  if (checker.saw_unknown_field()) into.DiscardUnknownFields();
  return common::Ok{};
}

void normalize_negative_zero(Message& message) {
  if (const FloatPlan* plan = float_field_cache().plan_for(message.GetDescriptor())) normalize_fields(message, *plan);
}

namespace {

// False when the wire bytes cannot hold a negative zero: a float or double
// -0.0 is written little-endian as "00 00 00 80" (after four more zero
// bytes for a double). Any other field may show the same bytes, which only
// costs the walk over the message that this check spares most replies.
bool may_hold_negative_zero(const uint8_t* data, size_t size) {
  const uint8_t* const end = data + size;
  for (const uint8_t* p = data + std::min<size_t>(size, 3); p < end;) {
    p = static_cast<const uint8_t*>(std::memchr(p, 0x80, size_t(end - p)));
    if (p == nullptr) return false;
    if (p[-1] == 0 && p[-2] == 0 && p[-3] == 0) return true;
    ++p;
  }
  return false;
}

grpc::Slice serialize(const Message& reply) {
  grpc::Slice slice(reply.ByteSizeLong());
  reply.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  return slice;
}

}  // namespace

grpc::Slice encode_reply_slice(Message& reply) {
  grpc::Slice slice = serialize(reply);
  if (may_hold_negative_zero(slice.begin(), slice.size())) {
    normalize_negative_zero(reply);
    slice = serialize(reply);
  }
  return slice;
}

grpc::ByteBuffer encode_reply(Message& reply) {
  grpc::Slice slice = encode_reply_slice(reply);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace ostrane::dispatch
