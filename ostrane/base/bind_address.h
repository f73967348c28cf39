// The socket address the server listens on: a numeric IPv4 address and
// port ("0.0.0.0:50051") or a bracketed IPv6 address and port
// ("[::1]:50051", optionally with a numeric scope id, "[fe80::1%2]:50051").
// Host names are never resolved.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrane {

struct BindAddress {
  bool is_ipv6 = false;
  std::array<uint8_t, 16> address{};  // IPv4 uses the first four bytes
  uint32_t scope_id = 0;              // IPv6 only
  uint16_t port = 0;

  // The standard text form: "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
  std::string to_string() const;
};

// Parses `text` as a socket address. Anything else, a host name included,
// is an error ("Invalid bind address ..." over "invalid socket address
// syntax").
common::Result<BindAddress> parse_bind_address(std::string_view text);

}  // namespace ostrane
