// Request decoding and reply encoding for the dispatch pipeline.
//
// Decoding takes one gRPC message's bytes into a fresh request message and
// drops the fields the schema does not know, so nothing unknown reaches a
// handler. Encoding writes a reply with every zero value left out, -0.0
// included (it compares equal to zero, so it is a default value too).
//
// Thread safety: free functions; distinct messages may be used from any
// thread at once.
#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "common/error.h"

namespace ostrane::dispatch {

// The largest request message accepted, in bytes (inclusive).
constexpr size_t max_request_message_bytes = 4'194'304;

// Decodes `bytes` into `into` (which must be empty) and drops unknown
// fields. The bytes are first checked against the schema: a known field in
// the wrong wire type, text that is not UTF-8, a bad key or length, or
// nesting deeper than 100 levels refuses the whole message. On failure
// `into` is unspecified and the status is the answer to send (INTERNAL,
// "failed to decode Protobuf message: ", one "Message.field: " entry per
// enclosing field from the innermost outwards, and the reason).
common::Result<void, grpc::Status> decode_request(const grpc::ByteBuffer& bytes,
                                                  google::protobuf::Message& into);

// Rewrites every singular float or double field holding -0.0 to +0.0, in
// `message` and all messages nested in it.
void normalize_negative_zero(google::protobuf::Message& message);

// Serialises a reply into one message buffer with every -0.0 written as
// +0.0 (normalising `reply` when it holds one); an all-default reply gives
// an empty buffer, which is still sent as a message.
grpc::ByteBuffer encode_reply(google::protobuf::Message& reply);
// The same bytes as one slice, which (unlike a ByteBuffer) moves without
// a copy: for replies that travel through queues before they are written.
grpc::Slice encode_reply_slice(google::protobuf::Message& reply);

}  // namespace ostrane::dispatch
