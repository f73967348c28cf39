// Which connection the server closes when it must: for a newcomer at the
// connection cap, or when a call would take the calls open over all
// connections past their bound (transport_limits.h gives the order and
// why). Pure functions over what each connection is doing.
//
// Thread safety: none needed (pure).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrane/dispatch/frame_guard.h"

namespace ostrane::dispatch {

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

}  // namespace ostrane::dispatch
