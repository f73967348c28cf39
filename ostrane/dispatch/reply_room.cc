#include "ostrane/dispatch/reply_room.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <map>
#include <string_view>

#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {
namespace {

// The descriptor of an "fd:<n>..." name; -1 for other names.
int descriptor_of(std::string_view name) {
  constexpr std::string_view prefix = "fd:";
  if (!name.starts_with(prefix)) return -1;
  int fd = -1;
  const char* end = name.data() + name.size();
  const auto parsed = std::from_chars(name.data() + prefix.size(), end, fd);
  return parsed.ec == std::errc() && (parsed.ptr == end || *parsed.ptr == ':') ? fd : -1;
}

}  // namespace

std::string reply_connection_name(std::string peer) {
  const int fd = descriptor_of(peer);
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

std::optional<size_t> choose_for_replies(std::span<const ReplyHolder> holders, size_t asker, uint32_t now_ms,
                                         std::optional<uint32_t>& due) {
  // What each address holds, and on how many connections.
  struct Share {
    size_t bytes = 0;
    size_t connections = 0;
  };
  std::map<transport::PeerAddress, Share> shares;
  for (const ReplyHolder& h : holders) {
    if (h.held == 0) continue;
    shares[h.address].bytes += h.held;
    ++shares[h.address].connections;
  }
  const size_t asker_share = shares[holders[asker].address].bytes;
  std::optional<size_t> stalled;
  uint32_t stalled_age = 0;
  std::optional<size_t> largest;
  for (size_t i = 0; i < holders.size(); ++i) {
    const ReplyHolder& h = holders[i];
    if (i == asker || h.closed || h.held == 0) continue;
    const Share& share = shares[h.address];
    if (h.oldest_unwritten_ms) {
      const uint32_t age = now_ms - *h.oldest_unwritten_ms;
      if (age < reply_stalled_ms) {
        const uint32_t at = *h.oldest_unwritten_ms + reply_stalled_ms;
        if (!due || int32_t(at - *due) < 0) due = at;
      } else if (!stalled || share.bytes > shares[holders[*stalled].address].bytes ||
                 (share.bytes == shares[holders[*stalled].address].bytes && age > stalled_age)) {
        stalled = i;
        stalled_age = age;
      }
    }
    if (h.address != holders[asker].address && share.connections >= 2 && share.bytes > asker_share &&
        (!largest || share.bytes > shares[holders[*largest].address].bytes ||
         (h.address == holders[*largest].address && h.held > holders[*largest].held))) {
      largest = i;
    }
  }
  return stalled ? stalled : largest;
}

}  // namespace ostrane::dispatch
