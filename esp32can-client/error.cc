#include "esp32can-client/error.h"

#include <fmt/format.h>

#include <cassert>
#include <system_error>

#include "common/error.h"

namespace esp32can_client {

namespace {

// The name the record codec goes by in its failure texts.
constexpr std::string_view codec_name = "record codec";

std::string_view codec_failure_debug(CodecFailure failure) {
  switch (failure) {
    case CodecFailure::end_of_input: return "EndOfInput";
    case CodecFailure::bad_varint: return "BadVarint";
    case CodecFailure::bad_boolean: return "BadBoolean";
    case CodecFailure::out_of_range: return "OutOfRange";
  }
  return "Unknown";
}

}  // namespace

std::string_view codec_failure_text(CodecFailure failure) {
  switch (failure) {
    case CodecFailure::end_of_input: return "end of input";
    case CodecFailure::bad_varint: return "bad varint";
    case CodecFailure::bad_boolean: return "bad boolean";
    case CodecFailure::out_of_range: return "value out of range";
  }
  return "unknown failure";
}

Esp32CanClientError Esp32CanClientError::io(std::string os_error_text) {
  Esp32CanClientError e(Kind::io);
  e.detail_ = std::move(os_error_text);
  return e;
}

Esp32CanClientError Esp32CanClientError::io_from_errno(int err) {
  // system_category().message() is thread-safe, unlike strerror().
  return io(fmt::format("{} (os error {})", std::system_category().message(err), err));
}

Esp32CanClientError Esp32CanClientError::codec(CodecFailure failure) {
  Esp32CanClientError e(Kind::codec);
  e.codec_failure_ = failure;
  return e;
}

Esp32CanClientError Esp32CanClientError::short_packet(uint64_t expected, uint64_t received) {
  Esp32CanClientError e(Kind::short_packet);
  e.expected_ = expected;
  e.received_ = received;
  return e;
}

Esp32CanClientError Esp32CanClientError::protocol(std::string text) {
  Esp32CanClientError e(Kind::protocol);
  e.detail_ = std::move(text);
  return e;
}

CodecFailure Esp32CanClientError::codec_failure() const {
  assert(kind_ == Kind::codec);
  return codec_failure_;
}

std::string Esp32CanClientError::text() const {
  switch (kind_) {
    case Kind::io: return "I/O error: " + detail_;
    case Kind::codec: return fmt::format("{} decode/encode error: {}", codec_name, codec_failure_text(codec_failure_));
    case Kind::invalid_magic: return "invalid UDP magic (expected ESPC, ESPT, ESPF, ESPS, ESPE, or ESPX)";
    case Kind::short_packet:
      return fmt::format("short UDP packet: expected at least {} bytes, got {}", expected_, received_);
    case Kind::protocol: return "protocol error: " + detail_;
    case Kind::nak: return "server returned NAK";
    case Kind::timeout: return "timeout waiting for TCP response";
  }
  return {};
}

std::string Esp32CanClientError::debug() const {
  switch (kind_) {
    case Kind::io: return "Io(" + common::quote_escaped(detail_) + ")";
    case Kind::codec: return fmt::format("Codec({})", codec_failure_debug(codec_failure_));
    case Kind::invalid_magic: return "InvalidMagic";
    case Kind::short_packet: return fmt::format("ShortPacket {{ expected: {}, got: {} }}", expected_, received_);
    case Kind::protocol: return "Protocol(" + common::quote_escaped(detail_) + ")";
    case Kind::nak: return "Nak";
    case Kind::timeout: return "Timeout";
  }
  return {};
}

}  // namespace esp32can_client
