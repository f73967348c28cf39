// The transport's limits on what clients may make the server hold
// (connections, open calls, header lists, header blocks, reset streams),
// and what each costs at its worst: the transport's row of the memory
// budget (base/request_limits.h) is transport_worst_bytes. A limit per
// connection is a budget only because the number of connections is
// bounded too.
//
// The costs are resident bytes of the server process measured with grpc
// 1.51 (the programs of bench/limits and the connection probe behind their
// figures in bench/README.md), rounded up.
//
// Thread safety: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane::dispatch {

// Connections open at once. A car has a few clients (the head unit, a
// phone, diagnostic tools), each on one connection or a few. At the cap the
// listener makes room for a newcomer by closing (a GOAWAY where grpc's
// output is between two frames, then the socket shut) the open connection
// that does the least, in this order
// (connection_register.h):
//   1. one that has never had a call ended and has none in progress (no
//      handshake, a handshake only, a call whose request never ends),
//      the oldest first, at any age;
//   2. one whose open calls all wait for client bytes and have had none
//      for stalled_call_ms, the longest waiting first;
//   3. one with no call open, idle longest first.
// A connection with a call in progress (its request received whole: an
// answer being computed, a stream the server writes) is never closed for
// it; only when every connection has one is the newcomer refused (closed at
// once). No class needs an age: a peer that reopens every connection the
// server closes keeps its slots young, and a rule that spares young
// connections would let it hold all of them. A newcomer on a real client
// sends its call within milliseconds of connecting and is protected long
// before it could be the oldest of the first class. For the same reason
// there is no handshake or header deadline that closes a connection by
// itself: one that does nothing costs only connection_bytes inside the
// cap, and is closed as soon as a newcomer needs its room, where a
// deadline would close connections nobody needs closed and still not keep
// a reopening peer out. Idle connections are closed early only under this
// pressure; otherwise grpc closes them after 60 to 120 s without calls.
// One share for all peers, not a share per peer address: the car's clients
// mostly come from one or two addresses (a local head unit, a phone behind
// NAT), so a share per address would cap the very clients the cap is there
// to keep.
inline constexpr size_t max_connections = 32;
// How long every open call of a connection may wait for client bytes
// before the connection counts as stalled (class 2 above). A real client
// sends a request of a few kilobytes at once.
inline constexpr uint32_t stalled_call_ms = 2'000;
// How long a newcomer waits for the connection closed for it to be gone
// (grpc frees it once it sees the socket shut, normally within a
// millisecond); past it the newcomer is refused, so the count never passes
// the cap.
inline constexpr uint32_t room_wait_ms = 1'000;

// Calls open at once on one connection. A client of the fourteen services
// holds a few: its streams (GPS, vehicle telemetry, session data) and the
// unary calls in flight, a map view its tiles; grpc clients queue calls
// beyond the limit the server advertises, and grpc closes the connection
// of a client that opens more anyway (the frame guard does so before the
// client has acknowledged the settings).
inline constexpr uint32_t max_open_calls = 32;

// Bytes of one header list (request metadata), as grpc counts them (name,
// value and 32 bytes a field). A client's headers are a few hundred bytes:
// path, authority, content type, user agent, a time-out. grpc refuses a
// call whose list is larger once the client has acknowledged the settings.
inline constexpr size_t max_metadata_bytes = 8 << 10;

// The largest header block (HEADERS and its CONTINUATION frames, encoded)
// a connection may send: four times the header-list limit, as encoded
// fields are at most a few bytes longer than their text. A longer block
// closes the connection (frame_guard.h).
inline constexpr size_t max_header_block_bytes = 4 * max_metadata_bytes;

// Streams (RST_STREAM frames) a client may reset. A client resets a stream
// when it cancels a call or its deadline passes: a map view dropping the
// tiles scrolled away (24 calls cancelled ten times a second), 100 cancels
// a second for as long as it likes, a tool whose 80 calls with deadlines of
// a few milliseconds all expire at once (grpc opens a queued call's stream
// and resets it at once when its deadline passed while it waited). A rapid
// reset sends thousands a second. A reset call lives on in grpc and in the
// pipeline until its cancellation has run, so what bounds memory is how
// many resets come at once: each connection draws from a bucket of
// reset_burst refilled at resets_per_second, and beyond its first
// reset_share from the server's shared pool of reset_pool too (refilled in
// a tenth of a second), so all connections together hold at most
// reset_calls_worst reset calls however many flood at once; a reset the
// buckets cannot pay for closes the connection (frame_guard.h). A client
// alone uses the pool for its bursts; while others empty it, each
// connection still has its share, and its refill for the calls it cancels
// at a client's pace. Paced just under the refill, resets are reaped as
// they come (bench/limits/rapid_reset_memory).
inline constexpr uint32_t reset_burst = 4 * max_open_calls;
inline constexpr uint32_t resets_per_second = 10 * max_open_calls;
inline constexpr uint32_t reset_share = max_open_calls / 2;
inline constexpr uint32_t reset_pool = max_connections * max_open_calls / 2;
inline constexpr uint32_t reset_calls_worst = reset_pool + max_connections * reset_share;

// PING and SETTINGS frames (each of its own count) a client may have sent
// whose acknowledgement grpc has not yet written: one more closes the
// connection. grpc queues an acknowledgement for each and writes it only
// as the client reads, so a client that sends them without reading would
// make the server hold them without end (31 such connections held 431 MB).
// A real client has one or two outstanding (its keep-alive, grpc's
// bandwidth probe, a settings change).
inline constexpr uint32_t max_replies_unwritten = 8;

// Measured costs. An open connection with no call: its transport, HPACK
// tables and read buffer.
inline constexpr size_t connection_bytes = 62'000;
// A header block in progress at max_header_block_bytes: grpc holds a
// value that is not yet complete and copies it as it grows.
inline constexpr size_t block_in_progress_bytes = 2 * max_header_block_bytes;
// One open call with a header list of a few hundred bytes, in grpc (call,
// stream, arena) and in the dispatch pipeline.
inline constexpr size_t call_bytes = 19'000;
// A header list costs about its own size once more (measured 1.05 x).
inline constexpr size_t header_list_bytes = max_metadata_bytes * 11 / 10;
// One queued acknowledgement (a PING's or SETTINGS') in grpc's output:
// 431 MB over 31 connections of about 174,000 each (80 bytes), rounded
// up.
inline constexpr size_t reply_bytes = 100;

// One connection at every limit: its open calls each with a header list
// at the limit, a header block in progress, and the acknowledgements it
// may be owed.
inline constexpr size_t connection_worst_bytes = connection_bytes + block_in_progress_bytes +
                                                 size_t{2 * max_replies_unwritten} * reply_bytes +
                                                 size_t{max_open_calls} * (call_bytes + header_list_bytes);
// The transport at its worst: every connection at it, and the reset calls
// of all of them with header lists at the limit.
inline constexpr size_t transport_worst_bytes =
    max_connections * connection_worst_bytes + size_t{reset_calls_worst} * (call_bytes + header_list_bytes);

// grpc's resource quota over all connections together (read buffers, call
// arenas): the last resort, should the limits above ever let more through.
// Beyond it grpc cancels calls ("Buffers full") and closes connections
// instead of growing.
inline constexpr size_t transport_memory_bytes = size_t{64} << 20;

}  // namespace ostrane::dispatch

// What the server holds for clients' replies: limits of their own.
#include "ostrane/dispatch/reply_limits.h"  // IWYU pragma: export
