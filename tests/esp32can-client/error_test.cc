// Display texts of the bridge-client error and the Timeout test.
#include "esp32can-client/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace esp32can_client {
namespace {

using E = Esp32CanClientError;

TEST(Esp32CanClientErrorTest, DisplayTexts) {
  struct Case {
    std::string name;
    E error;
    E::Kind kind;
    std::string want;
  };
  const Case cases[] = {
      {"io", E::io("Broken pipe (os error 32)"), E::Kind::io, "I/O error: Broken pipe (os error 32)"},
      {"io from errno", E::io_from_errno(ECONNREFUSED), E::Kind::io, "I/O error: Connection refused (os error 111)"},
      {"codec end of input", E::codec(CodecFailure::end_of_input), E::Kind::codec,
       "record codec decode/encode error: end of input"},
      {"codec bad varint", E::codec(CodecFailure::bad_varint), E::Kind::codec,
       "record codec decode/encode error: bad varint"},
      {"codec bad boolean", E::codec(CodecFailure::bad_boolean), E::Kind::codec,
       "record codec decode/encode error: bad boolean"},
      {"codec out of range", E::codec(CodecFailure::out_of_range), E::Kind::codec,
       "record codec decode/encode error: value out of range"},
      {"invalid magic", E::invalid_magic(), E::Kind::invalid_magic,
       "invalid UDP magic (expected ESPC, ESPT, ESPF, ESPS, ESPE, or ESPX)"},
      {"short packet 4 0", E::short_packet(4, 0), E::Kind::short_packet,
       "short UDP packet: expected at least 4 bytes, got 0"},
      {"short packet 4 3", E::short_packet(4, 3), E::Kind::short_packet,
       "short UDP packet: expected at least 4 bytes, got 3"},
      {"short packet large", E::short_packet(18446744073709551615u, 16384), E::Kind::short_packet,
       "short UDP packet: expected at least 18446744073709551615 bytes, got 16384"},
      {"protocol", E::protocol("empty TCP response"), E::Kind::protocol, "protocol error: empty TCP response"},
      {"nak", E::nak(), E::Kind::nak, "server returned NAK"},
      {"timeout", E::timeout(), E::Kind::timeout, "timeout waiting for TCP response"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.want) << c.name;
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.is_timeout(), c.kind == E::Kind::timeout) << c.name;
  }
}

TEST(Esp32CanClientErrorTest, CarriedValuesAndDebugForm) {
  const E short_packet = E::short_packet(4, 3);
  EXPECT_EQ(short_packet.expected(), 4u);
  EXPECT_EQ(short_packet.received(), 3u);
  EXPECT_EQ(short_packet.debug(), "ShortPacket { expected: 4, got: 3 }");
  EXPECT_EQ(E::codec(CodecFailure::bad_boolean).codec_failure(), CodecFailure::bad_boolean);
  EXPECT_EQ(E::codec(CodecFailure::bad_boolean).debug(), "Codec(BadBoolean)");
  // The carried text is outside input: quoted and escaped in the debug form.
  EXPECT_EQ(E::protocol("a\nb").debug(), "Protocol(\"a\\nb\")");
  EXPECT_EQ(E::protocol("expected 1-byte ACK/NAK").detail(), "expected 1-byte ACK/NAK");
  EXPECT_EQ(E::timeout(), E::timeout());
  EXPECT_NE(E::codec(CodecFailure::bad_varint), E::codec(CodecFailure::bad_boolean));
}

}  // namespace
}  // namespace esp32can_client
