/*
 * Builds fixed gRPC statuses, some with a length or reason put into the text, and offers a
 * separate step that shortens a status; the builders do not shorten their own texts.
 */
#include "ostrane/dispatch/framework_status.h"

#include <fmt/format.h>

#include "common/text.h"
#include "ostrane/dispatch/message_codec.h"

namespace ostrane::dispatch {

grpc::Status unknown_method_status() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""); }

grpc::Status missing_message_status() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message.");
}

grpc::Status message_too_large_status(size_t length) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes",
                                  length, max_request_message_bytes));
}

grpc::Status decode_failed_status(std::string_view reason) {
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("failed to decode Protobuf message: {}", reason));
}

grpc::Status timeout_status() { return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"); }

grpc::Status handler_failed_status() {
  return grpc::Status(grpc::StatusCode::INTERNAL, "Request handler failed");
}

// The limit counts bytes, not characters: a text of 1024 passes unchanged, one of 1025 is clipped.
// Code and error details are carried over, so shortening affects only the message.
grpc::Status with_short_text(grpc::Status status) {
  if (status.error_message().size() <= max_status_text_bytes) return status;
  return grpc::Status(status.error_code(), common::clip_text(status.error_message(), max_status_text_bytes),
                      status.error_details());
}

}  // namespace ostrane::dispatch
