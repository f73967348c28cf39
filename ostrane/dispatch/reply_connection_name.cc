/*
 * Tells connections apart by adding the socket's inode to an "fd:" name, and gets an address back
 * from such a name through its descriptor, or from "ipv4:" text by parsing it.
 */
#include "ostrane/dispatch/reply_connection_name.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace ostrane::dispatch {
namespace {

// The descriptor of an "fd:<n>..." name; -1 for other names.
int descriptor_of(std::string_view name) {
  constexpr std::string_view prefix = "fd:";
  if (!name.starts_with(prefix)) return -1;
  int fd = -1;
  const char* end = name.data() + name.size();
  const auto parsed = std::from_chars(name.data() + prefix.size(), end, fd);
  // The number must run to the end or to a ':', so "fd:12:3456" gives 12 and "fd:12x" gives -1.
  return parsed.ec == std::errc() && (parsed.ptr == end || *parsed.ptr == ':') ? fd : -1;
}

}  // namespace

std::string reply_connection_name(std::string peer) {
  const int fd = descriptor_of(peer);
  // A ':' after the prefix means the inode is already there, so naming twice changes nothing.
  if (fd < 0 || peer.find(':', 3) != std::string::npos) return peer;
  struct stat st {};
  if (::fstat(fd, &st) == 0) peer += ":" + std::to_string(st.st_ino);
  return peer;
}

transport::PeerAddress reply_peer_address(const std::string& name) {
  if (const int fd = descriptor_of(name); fd >= 0) return transport::peer_address(fd);
  transport::PeerAddress address{};
  constexpr std::string_view ipv4 = "ipv4:";
  if (!std::string_view(name).starts_with(ipv4)) return address;
  const std::string host = name.substr(ipv4.size(), name.rfind(':') - ipv4.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return address;
  address[10] = address[11] = 0xff;
  std::memcpy(address.data() + 12, &v4, 4);
  return address;
}

}  // namespace ostrane::dispatch
