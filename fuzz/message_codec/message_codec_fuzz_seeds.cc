// Writes a seed corpus for message_codec_fuzzer into the directory given as
// the only argument: for every request type, its selector byte followed by
// the empty message and by a message with every field set (strings with
// non-ASCII text, repeated fields twice, nested messages two levels deep),
// so that every field's tag, wire type and length is in the corpus.
#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/message_codec/request_types.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Sets fields through reflection, so a new schema field is covered without a change here. Repeated
// fields need the Add calls and singular ones the Set calls; reflection aborts on a mismatch.
// Within a oneof, each set clears the member set before it, so the last one filled remains.
void fill(Message& m, int depth) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int times = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < times; ++k) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          // Negative on purpose of length: a plain int32 of -7 is sign-extended to a ten-byte
          // varint.
          f->is_repeated() ? r->AddInt32(&m, f, -7) : r->SetInt32(&m, f, -7);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // Needs 41 bits, so it does not fit a 32-bit field and takes a six-byte varint when
          // encoded as int64.
          f->is_repeated() ? r->AddInt64(&m, f, 1234567890123) : r->SetInt64(&m, f, 1234567890123);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(&m, f, 300) : r->SetUInt32(&m, f, 300);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(&m, f, 1u << 20) : r->SetUInt64(&m, f, 1u << 20);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(&m, f, 47.5) : r->SetDouble(&m, f, 47.5);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(&m, f, 8.25f) : r->SetFloat(&m, f, 8.25f);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          // Takes the last declared value, since the first is zero in proto3 and a plain field
          // holding zero is not serialised.
          const auto* value = f->enum_type()->value(f->enum_type()->value_count() - 1);
          f->is_repeated() ? r->AddEnum(&m, f, value) : r->SetEnum(&m, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING:
          // Also reached for bytes fields, which share this C++ type. The text has six characters
          // but seven UTF-8 bytes, so the length prefix differs from the character count.
          f->is_repeated() ? r->AddString(&m, f, "Zürich") : r->SetString(&m, f, "Zürich");
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The depth limit ends the recursion for message types that contain themselves. Starting
          // from 0, messages at depths 1 and 2 are filled, and those at depth 2 leave their own
          // message fields unset.
          if (depth < 2) fill(f->is_repeated() ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1);
          break;
      }
    }
  }
}

bool write_seed(const std::string& path, char selector, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(selector);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed-directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // The fuzzer builds its list with the same function, so index i written as the selector picks
  // the same type there: 3 modulo the list size is 3 whenever the list has more than three types.
  const auto prototypes = message_codec_fuzz::request_prototypes();
  bool ok = true;
  for (size_t i = 0; i < prototypes.size(); ++i) {
    const std::string name = dir + "/" + prototypes[i]->GetDescriptor()->name();
    ok &= write_seed(name + "_empty", char(i), "");
    std::unique_ptr<Message> full(prototypes[i]->New());
    // A failed write does not stop the loop; it only makes the exit status 1.
    fill(*full, 0);
    ok &= write_seed(name + "_full", char(i), full->SerializeAsString());
  }
  std::printf("%zu request types\n", prototypes.size());
  return ok ? 0 : 1;
}
