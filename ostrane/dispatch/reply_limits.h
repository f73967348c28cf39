// The limits on the replies the server holds for clients, and what they
// cost at their worst: rows of the memory budget (base/request_limits.h)
// beside the transport's (transport_limits.h, which includes this header).
// reply_budget.h applies them.
//
// Thread safety: constants only.
#pragma once

#include <cstddef>

#include "ostrane/dispatch/transport_limits.h"

namespace ostrane::dispatch {

// Replies held for clients (reply_budget.h): what the server keeps for a
// connection that reads its answers slowly, or not at all. grpc writes a
// reply only as the client reads it, and until then holds it whole; a
// reply is built and held while its call computes, too. So a call waits
// before it is computed until its connection's replies are written: a
// slow reader slows itself, and costs neither memory nor CPU beyond its
// share. A client that reads at the pace of its network is not held up:
// its replies leave as fast as they are made, and its calls wait at most
// for that.
//
// Written stream messages grpc may hold for one stream before they go out
// (the server's write buffer, server.h), and what a stream's channel holds
// besides (the channel and the items taken from it, twice its capacity:
// the server's streams have at most 128 items of a few hundred bytes): an
// open stream holds both, counted against its connection.
inline constexpr size_t stream_write_buffer_bytes = size_t{256} << 10;
inline constexpr size_t stream_channel_bytes = size_t{64} << 10;
inline constexpr size_t stream_hold_bytes = stream_write_buffer_bytes + stream_channel_bytes;

// A connection that computes nothing and holds less than its share always
// has its next call computed, whatever the others hold: a client that does
// not read cannot shut out one that does. The share is four streams' hold:
// a head unit's three streams (GPS, vehicle, session data) and its unary
// replies fit in it. No share is per peer address (transport_limits.h's
// connection cap says why).
inline constexpr size_t reply_share_bytes = 4 * stream_hold_bytes;
// Beyond its share a connection computes calls on the server's pool: at
// most reply_calls_per_connection at once (twice the car's cores: one
// client's parallel calls still use both) while it holds less than
// reply_bytes_per_connection, and over all connections at most
// reply_pool_calls at once while all hold less than reply_pool_bytes.
// One channel's 32 route calls at once compute four at a time, and the
// next ones start while the last two replies of 3.6 MB are on their way,
// so the cores never wait for the network. A call counts as computing
// only while its handler has work ready or running (reply_budget.h).
inline constexpr size_t reply_calls_per_connection = 4;
inline constexpr size_t reply_bytes_per_connection = size_t{8} << 20;
inline constexpr size_t reply_pool_calls = 4;
inline constexpr size_t reply_pool_bytes = size_t{16} << 20;

// What the replies held for clients cost at their worst: what each
// connection holds when its last call is admitted, on its share or the
// pool, and one reply for every call that may compute at once. A reply's
// own size has no limit (a route's reply carries every point of it: 3.6 MB
// for 200 waypoints across Andorra), so the row is these bytes plus that
// many replies.
inline constexpr size_t replies_held_worst_bytes = max_connections * reply_share_bytes + reply_pool_bytes;
inline constexpr size_t replies_computing_worst = max_connections + reply_pool_calls;

}  // namespace ostrane::dispatch
