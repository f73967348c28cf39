#include "ostrane/dispatch/reply_room.h"

#include <map>

#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {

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
