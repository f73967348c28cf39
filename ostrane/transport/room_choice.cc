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

// The order of the connections that do nothing useful, whoever holds
// them; none for a connection in use.
std::optional<Rank> rank_useless(const Standing& s, uint32_t now) {
  if (s.calls_completed == 0 && s.calls_in_progress == 0) return Rank{1, now - s.opened_ms};
  if (stalled(s, now)) return Rank{2, now - s.oldest_waiting_ms};
  return std::nullopt;
}

// The order within the newcomer's own address, of those in use; none for
// a connection doing real work (a call in progress, none stalled).
std::optional<Rank> rank_within(const Standing& s, uint32_t now) {
  if (s.calls_open == 0) return Rank{3, now - s.last_activity_ms};
  if (s.calls_in_progress == 0) return Rank{4, now - s.oldest_waiting_ms};
  return std::nullopt;
}

bool answered_lately(const Standing& s, uint32_t now) {
  return s.calls_completed > 0 && now - s.last_answered_ms < recent_answer_ms;
}

// The candidate `rank(i)` puts first; none when it ranks none.
template <class RankOf>
std::optional<size_t> first_of(size_t count, RankOf&& rank) {
  std::optional<size_t> chosen;
  Rank best{};
  for (size_t i = 0; i < count; ++i) {
    const std::optional<Rank> r = rank(i);
    if (r && (!chosen || r->before(best))) {
      chosen = i;
      best = *r;
    }
  }
  return chosen;
}

// How many connections each candidate's address holds, the newcomer's
// address, and the fair part of the cap among the addresses present.
struct Shares {
  std::vector<size_t> held;  // by candidate
  size_t own = 0;
  size_t fair = 1;
};

Shares shares_of(std::span<const Candidate> open, const PeerAddress& newcomer) {
  std::vector<PeerAddress> sorted;
  sorted.reserve(open.size() + 1);
  for (const Candidate& c : open) sorted.push_back(c.address);
  std::ranges::sort(sorted);
  const auto count_of = [&](const PeerAddress& a) {
    const auto [first, last] = std::ranges::equal_range(sorted, a);
    return size_t(last - first);
  };
  Shares shares;
  shares.held.reserve(open.size());
  for (const Candidate& c : open) shares.held.push_back(count_of(c.address));
  shares.own = count_of(newcomer);
  const size_t present = size_t(std::ranges::unique(sorted).begin() - sorted.begin()) + (shares.own == 0);
  shares.fair = std::max<size_t>(1, open.size() / present);
  return shares;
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
  // The three steps of room_choice.h, in order.
  if (auto useless = first_of(open.size(), [&](size_t i) { return rank_useless(open[i].standing, now_ms); })) {
    return useless;
  }
  const Shares shares = shares_of(open, newcomer);
  if (shares.own < shares.fair) {
    auto over = first_of(open.size(), [&](size_t i) -> std::optional<Rank> {
      const Standing& s = open[i].standing;
      if (shares.held[i] <= shares.fair) return std::nullopt;
      if (shares.held[i] <= max_kept_answered && answered_lately(s, now_ms)) return std::nullopt;
      return Rank{-int(shares.held[i]), now_ms - s.last_activity_ms};
    });
    if (over) return over;
  }
  return first_of(open.size(), [&](size_t i) -> std::optional<Rank> {
    if (open[i].address != newcomer) return std::nullopt;
    return rank_within(open[i].standing, now_ms);
  });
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
