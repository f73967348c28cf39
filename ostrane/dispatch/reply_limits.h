// The limits on the replies the server holds for clients, and what they
// cost at their worst: rows of the memory budget (base/request_limits.h)
// beside the transport's (transport/transport_limits.h), which neither
// header includes. reply_budget.h applies them.
//
// Thread safety: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane::dispatch {

// Replies held for clients (reply_budget.h): what the server keeps for a
// connection that reads its answers slowly, or not at all. grpc writes a
// reply only as the client reads it, and until then holds it whole; a
// reply is built and held while its call computes, too. So a call waits
// before it is computed while replies are unwritten: a slow reader slows
// itself, and costs neither memory nor CPU beyond its bound. A client that
// reads at the pace of its network is not held up: its replies leave as
// fast as they are made, and its calls wait at most for that.
//
// Written stream messages grpc may hold for one stream before they go out
// (the server's write buffer, server.h), and what a stream's channel holds
// besides (the channel and the items taken from it, twice its capacity:
// the server's streams have at most 128 items of a few hundred bytes): an
// open stream holds both, counted as replies held while it is open.
inline constexpr size_t stream_write_buffer_bytes = size_t{64} << 10;
inline constexpr size_t stream_channel_bytes = size_t{64} << 10;
inline constexpr size_t stream_hold_bytes = stream_write_buffer_bytes + stream_channel_bytes;

// Replies held over all connections: a call is computed only while all
// hold less than reply_held_bytes (streams' holds included: 50 GPS streams
// hold 6.25 MiB), and only while its own connection holds less than
// reply_bytes_per_connection, so one slow reader never takes all of it.
inline constexpr size_t reply_held_bytes = size_t{8} << 20;
inline constexpr size_t reply_bytes_per_connection = reply_held_bytes / 2;
// A stream opens only while all hold less than this (56 open streams'
// holds, whoever holds them): open streams alone never take the last MiB,
// so a unary call (a head unit's poll) is computed at once beside any
// number of streams.
inline constexpr size_t reply_stream_held_bytes = reply_held_bytes - (size_t{1} << 20);
// Calls computing at once over all connections: twice the car's cores. A
// call counts as computing while its handler has work ready or running
// (reply_budget.h), and that includes a quick handler's wait for a worker
// or for its console line: with as many as the cores, many clients'
// Pings on a slow machine would queue behind two such waits, every
// connection would have a call in progress, and the connection cap would
// close newcomers. A call waiting for a peer or a file counts not at all. A handler that resumes after
// such a wait counts again at once, beside those admitted: only those may
// take the count past this for a while.
inline constexpr size_t reply_computing_calls = 4;
// When a call waits only because all connections hold reply_held_bytes,
// room is made as at the connection cap: a connection whose oldest
// unwritten reply has waited this long is closed gracefully
// (connection_drain.h), and grpc frees what it held. A real client reads
// at its network's pace: a reply of a few MB leaves within a second or
// two over the car's Wi-Fi.
inline constexpr uint32_t reply_stalled_ms = 3'000;

// What the replies held for clients cost at their worst: the bytes held
// when the last call is admitted, and one reply for every call computing
// then, each of its own size. A reply's size has no limit (a route's reply
// carries every point of it: 3.6 MB for 200 waypoints across Andorra), so
// the row is reply_held_bytes plus reply_computing_calls replies:
//   8 MiB + 4 x 3.6 MB = 8.4 + 14.4 = 22.8 MB at the benches' largest reply,
// which takes the budget's total 4.9 MB past 256 MB (base/request_limits.h):
// it holds for replies of up to 2.3 MB being computed at once.
inline constexpr size_t replies_held_worst_bytes = reply_held_bytes;
inline constexpr size_t replies_computing_worst = reply_computing_calls;

}  // namespace ostrane::dispatch
