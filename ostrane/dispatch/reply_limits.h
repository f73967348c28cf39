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
// reply only as the client reads it, and until then holds it whole. A call
// counts from the moment it is let in: a unary call holds a reservation
// until its handler returns, whatever the handler waits for (a lock, the
// blocking pool, a peer), and then its reply until it is written. So a
// call waits before it is computed while its connection, its address or
// all connections hold their bound: a slow reader slows itself, and costs
// neither memory nor CPU beyond its bound. A client that reads at the pace
// of its network is not held up: its replies leave as fast as they are
// made, and its calls wait at most for that.
//
// Written stream messages grpc may hold for one stream before they go out
// (the server's write buffer, server.h), and what a stream's channel holds
// besides (the channel and the items taken from it, twice its capacity:
// the server's streams have at most 128 items of a few hundred bytes): an
// open stream holds both, reserved when it is let in and held while it is
// open.
inline constexpr size_t stream_write_buffer_bytes = size_t{64} << 10;
inline constexpr size_t stream_channel_bytes = size_t{64} << 10;
inline constexpr size_t stream_hold_bytes = stream_write_buffer_bytes + stream_channel_bytes;
// What a unary call holds from the moment it is let in until its handler
// has built its reply: most replies are far smaller (a Ping's, a tile's).
// A handler that may build a larger one (an artifact list, a tile, a
// route) learns its size first and asks for room for it (call_stop.h),
// and its call then holds that in place of its reservation.
inline constexpr size_t reply_reserved_bytes = size_t{1} << 20;
// What a call of a method whose replies are a few kilobytes (a bridge's
// answers, set with the method's row) reserves instead: a screen's many
// calls waiting for a silent peer hold up little of their connection.
inline constexpr size_t reply_reserved_small_bytes = size_t{64} << 10;

// Replies held over all connections: a call is let in only while all hold
// less than reply_held_bytes (reservations and streams' holds included),
// and only while its own connection, and its address over all of its
// connections, hold less than reply_bytes_per_connection, so one slow
// reader, or one peer's many connections, never take all of it.
inline constexpr size_t reply_held_bytes = size_t{8} << 20;
inline constexpr size_t reply_bytes_per_connection = reply_held_bytes / 2;
inline constexpr size_t reply_bytes_per_address = reply_bytes_per_connection;
// A stream is let in only while all hold less than this (56 open streams'
// holds, whoever holds them): open streams alone never take the last MiB.
inline constexpr size_t reply_stream_held_bytes = reply_held_bytes - (size_t{1} << 20);
// A connection holding nothing unwritten (no reservation, no reply or
// stream message not yet written; its open streams' holds aside), of an
// address holding less than its share, has room for a call past the
// bounds above while all hold less than this, and needs no computing
// place: so a head unit's poll, its short route or its new stream is let
// in at once beside any number of slow readers, heavy routes or held
// streams of other addresses.
inline constexpr size_t reply_held_most_bytes = 2 * reply_held_bytes;
// Calls computing at once over all connections: twice the car's cores. A
// call counts as computing while its handler has work ready or running
// (reply_budget.h), and that includes a quick handler's wait for a worker
// or for its console line: with as many as the cores, many clients'
// Pings on a slow machine would queue behind two such waits. A call
// waiting for a peer or a file computes nothing (but keeps what it holds).
// A handler that resumes after such a wait counts again at once, and
// calls let in for a connection holding nothing count too: only those
// take the count past this for a while. Waiting calls are let in the
// address computing the least first, so one peer's heavy calls never hold
// every place while another's wait.
inline constexpr size_t reply_computing_calls = 4;
// Room for a reply larger than its reservation is given while what the
// other calls hold stays under the bounds of a call let in: its
// connection's, its address's and all connections' reply_held_bytes,
// but leaving aside the reservations of calls waiting for room (which
// hold nothing built, or what their reply is made of: a route's points),
// so calls waiting so never keep each other waiting. They wait in the
// order of admission, and a stopped reader gives way as for admission.
//
// When a call waits only because all connections hold their bound, or its
// address's other connections its share, room is made as at the
// connection cap: a connection that has stopped reading
// (a reply of it unwritten, and nothing of the server's output taken for
// this long) is closed gracefully (connection_drain.h), and grpc frees
// what it held. A client that reads at its network's pace takes bytes all
// the time, however large its replies, and is never closed for replies.
inline constexpr uint32_t reply_stalled_ms = 3'000;

// What the replies held for clients cost at their worst: all hold less
// than reply_held_most_bytes when the last call is let in with its
// reservation; a reply is given room past its reservation only while the
// others, calls waiting for room aside, hold less than reply_held_bytes,
// so the replies given room add at most that and the one largest reply
// given room last:
//   16 MiB + 1 MiB + 8 MiB = 26.2 MB, and the largest reply.
// The largest of each kind, from the request limits (the budget table in
// base/request_limits.h): an artifact list of max_graph_artifacts records
// 19.8 MB (their memory as the store's reader counts it bounds their
// encoding), a tile 16 MiB, a ListSessions page 1 MiB
// (limits::max_session_page_bytes); a route's points are bounded by its
// graph alone (a leg is at most the graph's nodes), learnt from its
// search. A call waiting for room holds what its search built (a route's
// points) beside its reservation: at most as many as are let in.
inline constexpr size_t replies_held_worst_bytes = reply_held_most_bytes + reply_reserved_bytes + reply_held_bytes;

}  // namespace ostrane::dispatch
