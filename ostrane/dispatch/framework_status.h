// The statuses the dispatch pipeline answers by itself, before or instead
// of a handler. Clients and tests match these texts.
//
// Thread safety: free functions without state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace ostrane::dispatch {

// A path that no served method has: UNIMPLEMENTED with no text.
grpc::Status unknown_method_status();


// A request body without a message: INTERNAL "Missing request message.".
grpc::Status missing_message_status();

// A request message longer than max_request_message_bytes: OUT_OF_RANGE.
grpc::Status message_too_large_status(size_t length);

// A request message that does not decode: INTERNAL with the fixed prefix
// "failed to decode Protobuf message: " and `reason`.
grpc::Status decode_failed_status(std::string_view reason);

// The client's "grpc-timeout" ran out: CANCELLED "Timeout expired".
grpc::Status timeout_status();

// A handler that ended by an exception (a programming error): INTERNAL.
grpc::Status handler_failed_status();

// The most bytes of status text a call is answered with. Texts echo client
// input (paths, ids); grpc sends the text as a header, percent-encoded, and
// a client refuses headers over 8 KiB with an unrelated error.
inline constexpr size_t max_status_text_bytes = 1024;

// `status` with its text cut by common::clip_text to max_status_text_bytes.
grpc::Status with_short_text(grpc::Status status);

}  // namespace ostrane::dispatch
