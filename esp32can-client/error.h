// The error of every vehicle-bridge client operation: decoding a record,
// taking in a telemetry datagram, or a command over TCP.
//
// A closed set of kinds with named factories. `text()` is the display form
// that replies and log lines show; callers branch on `kind()` (or
// `is_timeout()`, the one kind a caller retries on) and otherwise pass the
// text on.
//
// Thread safety: a plain value; distinct objects may be used from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace esp32can_client {

// Why a record did not decode.
enum class CodecFailure : uint8_t {
  end_of_input,  // the bytes end before the record does
  bad_varint,    // a variable-length integer too long for its type, or overflowing
  bad_boolean,   // a boolean byte other than 0 and 1
  out_of_range,  // an enumeration index above its last variant
};

// "end of input", "bad varint", "bad boolean" or "value out of range".
std::string_view codec_failure_text(CodecFailure failure);

class Esp32CanClientError {
 public:
  enum class Kind : uint8_t { io, codec, invalid_magic, short_packet, protocol, nak, timeout };

  // An operating-system I/O failure described by `os_error_text`.
  static Esp32CanClientError io(std::string os_error_text);
  // An operating-system I/O failure from an errno value:
  // "Connection refused (os error 111)".
  static Esp32CanClientError io_from_errno(int err);
  static Esp32CanClientError codec(CodecFailure failure);
  static Esp32CanClientError invalid_magic() { return Esp32CanClientError(Kind::invalid_magic); }
  // A datagram of `received` bytes where at least `expected` were needed.
  static Esp32CanClientError short_packet(uint64_t expected, uint64_t received);
  static Esp32CanClientError protocol(std::string text);
  static Esp32CanClientError nak() { return Esp32CanClientError(Kind::nak); }
  static Esp32CanClientError timeout() { return Esp32CanClientError(Kind::timeout); }

  Kind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == Kind::timeout; }
  // REQUIRES: kind() == Kind::codec.
  CodecFailure codec_failure() const;
  // The I/O error's text (io) or the protocol text (protocol); empty otherwise.
  const std::string& detail() const { return detail_; }
  // The sizes of a short packet; 0 for the other kinds.
  uint64_t expected() const { return expected_; }
  uint64_t received() const { return received_; }

  // The display form, for example "short UDP packet: expected at least 4
  // bytes, got 0" or "record codec decode/encode error: end of input".
  std::string text() const;
  // The kind and what it carries, for test output: "ShortPacket { expected:
  // 4, got: 0 }", "Codec(EndOfInput)", "Protocol(\"empty TCP response\")".
  std::string debug() const;

  friend bool operator==(const Esp32CanClientError&, const Esp32CanClientError&) = default;

 private:
  explicit Esp32CanClientError(Kind kind) : kind_(kind) {}

  Kind kind_;
  CodecFailure codec_failure_ = CodecFailure::end_of_input;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  std::string detail_;
};

}  // namespace esp32can_client
