/*
 * Turns numeric socket address text into binary form and back. The parser splits the text into
 * host and port, reads the port and any scope id as bounded decimals, and leaves the host to
 * inet_pton; the public entry point turns an empty result into one error quoting the input,
 * whichever step refused it.
 */
#include "ostrane/base/bind_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace ostrane {
namespace {

// Decimal digits only (leading zeros allowed), within `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed in 64 bits so that `max` is tested before the cast: port 65536 is refused, not wrapped
  // to 0. Digits too many for 64 bits fail through `ec`.
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

std::optional<BindAddress> parse(std::string_view text) {
  BindAddress out;
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // In "[::1]:80" the bracket closes at 4, the colon must be at 5 and the port starts at 6. The
    // size test comes first, so "[::1]" never indexes past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    out.is_ipv6 = true;
    const size_t percent = host.find('%');
    // inet_pton takes no scope suffix, so it is cut off here: "fe80::1%2" leaves "fe80::1" and
    // scope 2. An empty or named scope is refused.
    if (percent != std::string_view::npos) {
      const auto scope = parse_decimal<uint32_t>(host.substr(percent + 1), UINT32_MAX);
      if (!scope) return std::nullopt;
      out.scope_id = *scope;
      host = host.substr(0, percent);
    }
  } else {
    // An unbracketed "::1:80" splits into "::1" and "80", then fails below because its host is
    // read as IPv4.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_decimal<uint16_t>(port_text, UINT16_MAX);
  if (!port) return std::nullopt;
  out.port = *port;
  // inet_pton reads only numeric forms and needs a terminated string.
  const std::string host_z(host);
  // An embedded NUL would end the C string early and let a valid prefix pass for the whole host.
  if (host_z.size() != std::strlen(host_z.c_str())) return std::nullopt;
  if (inet_pton(out.is_ipv6 ? AF_INET6 : AF_INET, host_z.c_str(), out.address.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace

std::string BindAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_ipv6 ? AF_INET6 : AF_INET, address.data(), buf, sizeof buf);
  if (!is_ipv6) return fmt::format("{}:{}", buf, port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", buf, scope_id, port);
  return fmt::format("[{}]:{}", buf, port);
}

common::Result<BindAddress> parse_bind_address(std::string_view text) {
  if (auto address = parse(text)) return *address;
  return common::Error("invalid socket address syntax")
      .context(fmt::format("Invalid bind address {}", common::quote_escaped(text)));
}

}  // namespace ostrane
