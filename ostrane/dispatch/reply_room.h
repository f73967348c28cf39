// Which connection gives way when calls wait for room for replies (the
// reply budget, reply_budget.h, counts; this chooses): a pure function.
//
// When a call waits only because all connections hold their bound (its
// own connection and address are under theirs), or because its address's
// other connections hold its share, another connection gives way (of its
// address, for the share), as at the connection cap (room_choice.h): one
// that has stopped reading, with a reply (or stream message) unwritten and
// nothing of the server's output taken for reply_stalled_ms since that
// reply was made or since the client last took bytes, whichever is later;
// of those, the one of the address holding the most, then the one stopped
// longest. A client that reads at its network's pace, however slowly its
// large replies go, is never chosen, nor is a connection holding nothing,
// the waiting call's own, or one closed already.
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
  // When its oldest reply (or stream message) still unwritten was made,
  // and when its client last took bytes of the server's output.
  std::optional<uint32_t> oldest_unwritten_ms;
  std::optional<uint32_t> last_taken_ms;
  bool closed = false;  // closed for room already
};

// The connection to close at `now_ms` for a call of `asker` waiting for
// room (`own_address`: for its address's share, so one of that address);
// none when none may be closed yet, and then `due` is when one may.
std::optional<size_t> choose_for_replies(std::span<const ReplyHolder> holders, size_t asker, bool own_address,
                                         uint32_t now_ms, std::optional<uint32_t>& due);

}  // namespace ostrane::dispatch
