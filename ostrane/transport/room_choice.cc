#include "ostrane/transport/room_choice.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ostrane/transport/transport_limits.h"

namespace ostrane::transport {
namespace {

// The rank of a connection for closing: lower `order` first, then larger
// `key` (an age in milliseconds).
struct Rank {
  int order;
  uint32_t key;
  bool before(const Rank& other) const { return order < other.order || (order == other.order && key > other.key); }
};

bool stalled(const Standing& s, uint32_t now) { return s.calls_waiting > 0 && now - s.oldest_waiting_ms >= stalled_call_ms; }

// The order within one address; none for a connection doing real work (a
// call in progress, none stalled).
std::optional<Rank> rank_within(const Standing& s, uint32_t now) {
  if (s.calls_completed == 0 && s.calls_in_progress == 0) return Rank{1, now - s.opened_ms};
  if (stalled(s, now)) return Rank{2, now - s.oldest_waiting_ms};
  if (s.calls_open == 0) return Rank{3, now - s.last_activity_ms};
  if (s.calls_in_progress == 0) return Rank{4, now - s.oldest_waiting_ms};
  return std::nullopt;
}

// The order for another address's newcomer: busy ones too, last.
Rank rank_any(const Standing& s, uint32_t now) {
  return rank_within(s, now).value_or(Rank{5, now - s.last_activity_ms});
}

size_t count_of(std::span<const Candidate> open, const PeerAddress& address) {
  size_t n = 0;
  for (const Candidate& c : open) n += c.address == address;
  return n;
}

}  // namespace

PeerAddress peer_address(int fd) {
  PeerAddress address{};
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return address;
  if (peer.ss_family == AF_INET6) {
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
  } else if (peer.ss_family == AF_INET) {
    address[10] = address[11] = 0xff;
    std::memcpy(address.data() + 12, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  }
  return address;
}

std::optional<size_t> choose_for_room(std::span<const Candidate> open, const PeerAddress& newcomer, uint32_t now_ms) {
  // The newcomer's count after it got in, against the most any address
  // holds: an address with two more than the newcomer's gives way.
  const size_t own = count_of(open, newcomer);
  std::vector<size_t> held(open.size());  // by each candidate's address
  size_t most = 0;
  for (size_t i = 0; i < open.size(); ++i) {
    held[i] = count_of(open, open[i].address);
    most = std::max(most, held[i]);
  }
  const bool from_the_largest = most >= own + 2;
  std::optional<size_t> chosen;
  Rank best{};
  for (size_t i = 0; i < open.size(); ++i) {
    std::optional<Rank> r;
    if (from_the_largest) {
      if (held[i] == most) r = rank_any(open[i].standing, now_ms);
    } else if (open[i].address == newcomer) {
      r = rank_within(open[i].standing, now_ms);
    }
    if (r && (!chosen || r->before(best))) {
      chosen = i;
      best = *r;
    }
  }
  return chosen;
}

std::optional<size_t> choose_for_calls(std::span<const Candidate> open, size_t asker) {
  std::vector<uint64_t> calls_of_address(open.size(), 0);
  for (size_t i = 0; i < open.size(); ++i) {
    for (const Candidate& c : open) calls_of_address[i] += c.address == open[i].address ? c.standing.calls_open : 0;
  }
  // The address holding the most calls; the asker's own among equals.
  size_t top = asker;
  for (size_t i = 0; i < open.size(); ++i) {
    if (calls_of_address[i] > calls_of_address[top]) top = i;
  }
  std::optional<size_t> chosen;
  for (size_t i = 0; i < open.size(); ++i) {
    if (open[i].address != open[top].address) continue;
    if (!chosen || open[i].standing.calls_open > open[*chosen].standing.calls_open ||
        (open[i].standing.calls_open == open[*chosen].standing.calls_open && i == asker)) {
      chosen = i;
    }
  }
  if (!chosen || *chosen == asker || open[*chosen].standing.calls_open <= open[asker].standing.calls_open) {
    return std::nullopt;
  }
  return chosen;
}

}  // namespace ostrane::transport
