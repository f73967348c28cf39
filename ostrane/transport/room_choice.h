// Which connection the server closes when it must: for a newcomer at the
// connection cap, or when a call would take the calls open over all
// connections past their bound. Pure functions over what each connection
// is doing.
//
// Each peer address has its share of the cap: a newcomer from an address
// holding two connections or more fewer than the address holding the most
// closes one of that address's, whatever they do, the one doing the least
// first (the order below, then those with calls in progress, idle longest
// first). So a peer with many connections makes room for others from its
// own, and a client's one connection (the head unit's) is never closed for
// another address's newcomer. Otherwise the newcomer's own address gives
// way, in this order:
//   1. a connection that has never had a call ended and has none in
//      progress (no handshake, a handshake only, a call whose request
//      never ends), the oldest first, at any age;
//   2. one with a call whose request has not ended stalled_call_ms after
//      its HEADERS, whatever frames came meanwhile, the longest stalled
//      first;
//   3. one with no call open, idle longest first;
//   4. one whose calls all still arrive, not yet stalled, the longest
//      waiting first: closed gracefully, a real client's request still
//      has the grace to arrive (connection_drain.h), where a newcomer
//      refused would fail its calls.
// A connection with a call in progress (its request received whole: an
// answer being computed, a stream the server writes) and none stalled is
// never closed for a newcomer of its own address; when each has one the
// newcomer is refused. No class
// needs an age: a peer that reopens every connection the server closes
// keeps its slots young, and a rule that spares young connections would
// let it hold all of them. A newcomer on a real client sends its call
// within milliseconds of connecting and is protected long before it could
// be the oldest of the first class. For the same reason there is no
// handshake or header deadline that closes a connection by itself: one
// that does nothing costs only its base, and is closed as soon as a
// newcomer needs its room (otherwise grpc closes it after 60 to 120 s
// without calls).
//
// Thread safety: none needed (pure).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrane/transport/standing.h"

namespace ostrane::transport {

// A peer's address as IPv6 (an IPv4 peer as ::ffff:a.b.c.d); all zero
// when unknown.
using PeerAddress = std::array<uint8_t, 16>;
PeerAddress peer_address(int fd);

// An open connection, not being closed.
struct Candidate {
  Standing standing;
  PeerAddress address;
};

// The connection to close at `now_ms` for a newcomer from `newcomer`;
// none when none may be closed for it (it is then refused).
std::optional<size_t> choose_for_room(std::span<const Candidate> open, const PeerAddress& newcomer, uint32_t now_ms);

// The connection to shed when the call `asker` has just opened takes the
// server past max_server_calls: the one holding the most calls of the
// address holding the most; none when that is `asker` itself or holds no
// more than it (the asker's connection closes instead).
std::optional<size_t> choose_for_calls(std::span<const Candidate> open, size_t asker);

}  // namespace ostrane::transport
