// Which connection gives way when calls wait for room for replies (the
// reply budget, reply_budget.h, counts; this chooses): a pure function.
//
// When a call waits only because all connections hold reply_held_bytes
// (its own connection is under its bound), another connection holding
// replies gives way, as at the connection cap (room_choice.h): the one
// whose oldest unwritten reply has waited longest, of the peer address
// holding the most, once that wait passes reply_stalled_ms (a real client
// reads at its network's pace); or, when no reply has waited that long and
// the waiting call's address holds less than another address that holds
// replies on two connections or more, that address's connection holding
// the most (a peer's open streams give way to another address's calls,
// and a client's one connection is never closed for another address). A
// connection holding nothing, the waiting call's own, and one closed
// already are never chosen.
//
// Thread safety: none needed (pure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrane/transport/room_choice.h"

namespace ostrane::dispatch {

// A connection as the choice sees it.
struct ReplyHolder {
  transport::PeerAddress address;
  size_t held = 0;  // bytes of replies held for it
  // When its oldest reply (or stream message) still unwritten was made.
  std::optional<uint32_t> oldest_unwritten_ms;
  bool closed = false;  // closed for room already
};

// The connection to close at `now_ms` for a call of `asker` waiting for
// room; none when none may be closed yet, and then `due` is when one may.
std::optional<size_t> choose_for_replies(std::span<const ReplyHolder> holders, size_t asker, uint32_t now_ms,
                                         std::optional<uint32_t>& due);

}  // namespace ostrane::dispatch
