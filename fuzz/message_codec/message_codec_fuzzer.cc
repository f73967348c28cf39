// Fuzzes the request decoder with arbitrary bytes, as any client could send
// them. The first byte picks the request type (modulo the number of request
// types of the schema); the rest is the message.
//
// A crash, a read outside the input, an abort from a check below or any
// undefined behaviour fails the run. A message the decoder accepts must
// hold no unknown field, must serialise, and its bytes must decode again
// to an equal message; a refused message must come with the INTERNAL
// answer the pipeline sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "fuzz/message_codec/request_types.h"
#include "ostrane/dispatch/message_codec.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  check(message.SerializeToCodedStream(&coded), "an accepted message serialises");
  coded.Trim();
  return out;
}

grpc::ByteBuffer buffer_of(const uint8_t* data, size_t size) {
  grpc::Slice slice(data, size);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto prototypes = message_codec_fuzz::request_prototypes();
  if (size == 0) return 0;
  const google::protobuf::Message& prototype = *prototypes[data[0] % prototypes.size()];
  std::unique_ptr<google::protobuf::Message> message(prototype.New());
  auto decoded = ostrane::dispatch::decode_request(buffer_of(data + 1, size - 1), *message);
  if (!decoded.ok()) {
    check(decoded.error().error_code() == grpc::StatusCode::INTERNAL, "a refusal is INTERNAL");
    check(decoded.error().error_message().rfind("failed to decode Protobuf message: ", 0) == 0,
          "a refusal has the decoder's prefix");
    return 0;
  }
  check(message->GetReflection()->GetUnknownFields(*message).empty(), "no unknown field reaches a handler");
  const std::string again = deterministic_bytes(*message);
  std::unique_ptr<google::protobuf::Message> second(prototype.New());
  auto redecoded = ostrane::dispatch::decode_request(
      buffer_of(reinterpret_cast<const uint8_t*>(again.data()), again.size()), *second);
  check(redecoded.ok(), "an accepted message decodes again");
  // Compared as bytes: a NaN field is not equal to itself.
  check(deterministic_bytes(*second) == again, "and to the same message");
  return 0;
}
