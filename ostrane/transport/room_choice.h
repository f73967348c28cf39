// Which connection the server closes when it must: for a newcomer at the
// connection cap, or when a call would take the calls open over all
// connections past their bound. Pure functions over what each connection
// is doing.
//
// For a newcomer, in this order:
//   1. whatever its address, a connection that does nothing useful: one
//      that has never had a call answered and has none in progress (no
//      handshake, a handshake only, a call whose request never ends), the
//      oldest first, at any age; then one with a call whose request has
//      not ended stalled_call_ms after its HEADERS, whatever frames came
//      meanwhile, the longest stalled first. So a peer cannot hold the
//      cap with connections that cost it nothing, however many addresses
//      it has.
//   2. When every connection is in use, a newcomer whose address holds
//      fewer than its fair part of the cap (the cap shared among the
//      addresses present, the newcomer's too; one at the least) closes one
//      of the address holding the most over its fair part, busy or not,
//      the least recently active first; but of an address holding at
//      most max_kept_answered, never one that had a call answered in the
//      last recent_answer_ms: a client calling on its few connections
//      keeps them against newcomers, whose worth is unknown. So a peer
//      with many connections makes room for other addresses from its own,
//      and a client's one connection (the head unit's) or few are never
//      closed for another address's newcomer while it calls.
//   3. Otherwise the newcomer's own address gives way: the connection idle
//      longest, then one whose calls all still arrive, not yet stalled,
//      the longest waiting first (closed gracefully, a real client's
//      request still has the grace to arrive, connection_drain.h, where a
//      newcomer refused would fail its calls).
// None else is closed: a connection of the newcomer's own address with a
// call in progress (its request received whole: an answer being computed,
// a stream the server writes) and none stalled, and every connection of
// another address within its share or answered lately. So where every
// connection is in use by distinct addresses, the newcomer is refused.
//
// No class needs an age: a peer that reopens every connection the server
// closes keeps its slots young, and a rule that spares young connections
// would let it hold all of them. A newcomer on a real client sends its
// call within milliseconds of connecting and is protected long before it
// could be the oldest of the first class. For the same reason there is no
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

// The connection to close at `now_ms` for a newcomer from `newcomer`,
// `open` being the cap (a choice is made only at the cap); none when none
// may be closed for it (it is then refused).
std::optional<size_t> choose_for_room(std::span<const Candidate> open, const PeerAddress& newcomer, uint32_t now_ms);

// The connection to shed when the call `asker` has just opened takes the
// server past max_server_calls: the one holding the most calls of the
// address holding the most; none when that is `asker` itself or holds no
// more than it (the asker's connection closes instead).
std::optional<size_t> choose_for_calls(std::span<const Candidate> open, size_t asker);

}  // namespace ostrane::transport
