/*
 * Sums what each address holds, then picks the connection to close in one pass over the holders;
 * one not yet stopped long enough only moves `due` earlier.
 */
#include "ostrane/dispatch/reply_room.h"

#include <map>

#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {

std::optional<size_t> choose_for_replies(std::span<const ReplyHolder> holders, size_t asker, bool own_address,
                                         uint32_t now_ms, std::optional<uint32_t>& due) {
  std::map<transport::PeerAddress, size_t> shares;  // what each address holds
  for (const ReplyHolder& h : holders) shares[h.address] += h.held;
  std::optional<size_t> stopped;
  uint32_t stopped_age = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    const ReplyHolder& h = holders[i];
    if (i == asker || h.closed || h.held == 0 || !h.oldest_unwritten_ms) continue;
    if (own_address && h.address != holders[asker].address) continue;
    // Stopped since its reply was made, or since it last took bytes.
    uint32_t since = *h.oldest_unwritten_ms;
    // The signed difference orders the times correctly even when the 32-bit clock wraps between
    // them.
    if (h.last_taken_ms && int32_t(*h.last_taken_ms - since) > 0) since = *h.last_taken_ms;
    const uint32_t age = now_ms - since;
    // With bytes last taken at 11'500, the age at 14'000 is 2'500, so `due` becomes 14'500. A time
    // later than `now_ms` gives a negative age and counts as not stopped.
    if (int32_t(age) < int32_t(reply_stalled_ms)) {
      const uint32_t at = since + reply_stalled_ms;
      if (!due || int32_t(at - *due) < 0) due = at;
      continue;
    }
    const size_t share = shares[h.address];
    const size_t best = stopped ? shares[holders[*stopped].address] : 0;
    // When share and age both tie, the earlier holder stays chosen.
    if (!stopped || share > best || (share == best && age > stopped_age)) {
      stopped = i;
      stopped_age = age;
    }
  }
  return stopped;
}

}  // namespace ostrane::dispatch
