#include "ostrane/dispatch/message_codec.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/slice.h>

#include "ostrane/dispatch/framework_status.h"

namespace ostrane::dispatch {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Whether a message type can hold a singular float or double anywhere in
// its tree. Replies without one (most of them) skip the walk entirely.
// The answer never changes, so it is computed once per type.
class FloatFieldCache {
 public:
  bool has_singular_float(const Descriptor* type) {
    {
      std::shared_lock lock(mu_);
      if (auto it = known_.find(type); it != known_.end()) return it->second;
    }
    std::unordered_set<const Descriptor*> visiting;
    bool answer = compute(type, visiting);
    std::unique_lock lock(mu_);
    known_.emplace(type, answer);
    return answer;
  }

 private:
  static bool compute(const Descriptor* type, std::unordered_set<const Descriptor*>& visiting) {
    if (!visiting.insert(type).second) return false;  // a cycle adds nothing new
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (compute(field->message_type(), visiting)) return true;
      } else if (!field->is_repeated() && (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE ||
                                           field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT)) {
        return true;
      }
    }
    return false;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, bool> known_;  // guarded by mu_
};

FloatFieldCache& float_field_cache() {
  static auto* cache = new FloatFieldCache();  // never destroyed: used until _Exit
  return *cache;
}

void normalize_fields(Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);  // only fields that are set
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          normalize_fields(*reflection->MutableRepeatedMessage(&message, field, i));
        }
      } else {
        normalize_fields(*reflection->MutableMessage(&message, field));
      }
    } else if (field->is_repeated()) {
      continue;  // packed values are written as they are; zero is a value there
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
      double value = reflection->GetDouble(message, field);
      if (value == 0.0 && std::signbit(value)) reflection->SetDouble(&message, field, 0.0);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
      float value = reflection->GetFloat(message, field);
      if (value == 0.0f && std::signbit(value)) reflection->SetFloat(&message, field, 0.0f);
    }
  }
}

}  // namespace

common::Result<void, grpc::Status> decode_request(const grpc::ByteBuffer& bytes, Message& into) {
  grpc::Slice slice;
  if (!bytes.DumpToSingleSlice(&slice).ok()) return decode_failed_status("buffer underflow");
  if (!into.ParseFromArray(slice.begin(), static_cast<int>(slice.size()))) {
    return decode_failed_status("invalid wire data for " + into.GetDescriptor()->name());
  }
  into.DiscardUnknownFields();
  return common::Ok{};
}

void normalize_negative_zero(Message& message) {
  if (float_field_cache().has_singular_float(message.GetDescriptor())) normalize_fields(message);
}

grpc::ByteBuffer encode_reply(Message& reply) {
  normalize_negative_zero(reply);
  const size_t size = reply.ByteSizeLong();
  grpc::Slice slice(size);
  reply.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace ostrane::dispatch
