// The transport's limits on what clients may make the server hold
// (connections, open calls, header blocks, reset streams, answers owed),
// the one place every part of the transport reads them from, and what each
// costs: the transport's row of the memory budget (base/request_limits.h)
// is transport_worst_bytes, count x cost.
//
// An idle connection costs its base alone. Open calls and header blocks in
// progress are bounded for the whole server, not for each connection at
// its worst: a client holds a few calls, so a bound per connection times
// the connections would pay for what no set of clients holds, and would
// keep the connection cap small enough for one peer to fill.
//
// The costs are resident bytes of the server process measured with grpc
// 1.51 (the programs of bench/limits and the connection probe behind their
// figures in bench/README.md), rounded up.
//
// Thread safety: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane::transport {

// Connections open at once. A car has a few clients (the head unit, a
// phone, diagnostic tools), each on one connection or a few; 128 leave
// room for every one of them beside a peer that holds all it can get, and
// holding them costs that peer real work on each (a call kept in
// progress, or one answered every few seconds) and many addresses.
// At the cap a newcomer gets in by the closing of another connection: one
// that does nothing useful, whoever holds it, or one of an address
// holding more than its share (room_choice.h gives the order and why).
inline constexpr size_t max_connections = 128;
// How long a call's request may take to arrive whole (from its HEADERS)
// before its connection counts as stalled, whatever frames come. A real
// client sends a request of a few kilobytes at once, and the largest
// allowed (4 MiB) within a second or two even over the car's Wi-Fi.
inline constexpr uint32_t stalled_call_ms = 5'000;
// How long a connection that has had a call answered is never closed for
// another address's newcomer, while its address holds at most
// max_kept_answered: a client's few channels (a head unit's) stay beside
// newcomers of any number of addresses, and a peer that would keep
// connections this way must have a call answered on each every few
// seconds, from an address for each few of them. recent_answer_ms is
// longer than a client polling every few seconds waits between its calls;
// an address holding more than max_kept_answered gives up what it holds
// over its share all the same.
inline constexpr uint32_t recent_answer_ms = 5'000;
inline constexpr size_t max_kept_answered = 8;

// A connection closed for room is closed gracefully (connection_drain.h):
// the first GOAWAY and a PING; the final GOAWAY once the PING is answered
// (a client that reads answers within milliseconds); the socket shut for
// writing once the calls in progress have ended, or after close_grace_ms;
// both ways once the client has closed its end, or after close_linger_ms.
// With no answer within close_ack_wait_ms, the final GOAWAY; the calls in
// progress of a connection closed for room still have close_grace_ms, and
// with none the socket is shut both ways at once.
inline constexpr uint32_t close_ack_wait_ms = 500;
inline constexpr uint32_t close_grace_ms = 2'000;
inline constexpr uint32_t close_linger_ms = 1'000;
// Connections being closed at once, beyond max_connections: the newcomer
// a close is for is let in as the close begins. With all of them under
// way, a newcomer waits up to room_wait_ms for one to be gone (a grpc
// client's goes within milliseconds); past it the newcomer is refused.
inline constexpr size_t max_closing = 16;
inline constexpr uint32_t room_wait_ms = 1'000;
// Connections the server may hold at once, open or being closed.
inline constexpr size_t max_connections_at_once = max_connections + max_closing;

// Calls open at once on one connection: grpc's concurrent-stream limit. A
// client of the fourteen services holds a few: its streams (GPS, vehicle
// telemetry, session data) and the unary calls in flight, a map view its
// tiles; grpc clients queue calls beyond the limit the server advertises,
// and grpc closes the connection of a client that opens more anyway (the
// frame guard does so before the client has acknowledged the settings).
inline constexpr uint32_t max_open_calls = 32;
// Calls open at once over all connections: as many as 16 connections
// each at max_open_calls, far more than the car's clients hold together.
// A call that would pass it sheds the connection holding the most calls of
// the address holding the most (a GOAWAY, and closed at once: its calls
// end), or, when that is the caller's own, closes the caller's before
// grpc reads the call; at most max_shed_at_once shed connections are still
// being freed by grpc at once, and a call past the bound beyond those
// closes its own connection.
inline constexpr uint32_t max_server_calls = 512;
inline constexpr uint32_t max_shed_at_once = 4;

// Bytes of one header list (request metadata), as grpc counts them (name,
// value and 32 bytes a field). A client's headers are a few hundred bytes:
// path, authority, content type, user agent, a time-out. grpc refuses a
// call whose list is larger once the client has acknowledged the settings.
inline constexpr size_t max_metadata_bytes = 8 << 10;

// The largest header block (HEADERS and its CONTINUATION frames, encoded)
// a connection may send: four times the header-list limit, as encoded
// fields are at most a few bytes longer than their text. A longer block
// closes the connection (frame_guard.h). Blocks continued over
// CONTINUATION frames at once, over all connections: grpc clients never
// continue one (a header list within its limit fits one frame), so one
// beyond closes its connection.
inline constexpr size_t max_header_block_bytes = 4 * max_metadata_bytes;
inline constexpr uint32_t max_blocks_in_progress = 8;
// The largest frame a client may send (HTTP/2's initial
// SETTINGS_MAX_FRAME_SIZE, which grpc keeps).
inline constexpr size_t max_frame_bytes = 16 << 10;

// Streams (RST_STREAM frames) a client may reset. A client resets a stream
// when it cancels a call or its deadline passes: a map view dropping the
// tiles scrolled away (24 calls cancelled ten times a second), 100 cancels
// a second for as long as it likes, a tool whose 80 calls with deadlines of
// a few milliseconds all expire at once (grpc opens a queued call's stream
// and resets it at once when its deadline passed while it waited). A rapid
// reset sends thousands a second. A reset call lives on in grpc and in the
// pipeline until its cancellation has run, so what bounds memory is how
// many resets come at once: each connection draws from a bucket of
// reset_burst refilled at resets_per_second, and for each reset its burst
// grows beyond its first reset_share from the server's shared pool of
// reset_pool too (refilled in a tenth of a second), so all connections
// together hold at most reset_calls_worst reset calls however many flood
// at once; a reset the buckets cannot pay for closes the connection
// (reset_budget.h). A client alone uses the pool for its bursts; while
// others empty it, each connection still has its share, and its refill for
// the calls it cancels at a client's pace; the share is small as there are
// many connections.
// Paced just under the refill, resets are reaped as they come
// (bench/limits/rapid_reset_memory).
inline constexpr uint32_t reset_burst = 4 * max_open_calls;
inline constexpr uint32_t resets_per_second = 10 * max_open_calls;
inline constexpr uint32_t reset_share = 4;
inline constexpr uint32_t reset_pool = 16 * max_open_calls;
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
// A frame of a header block not yet all arrived: grpc holds the field it
// is in and copies it as it grows.
inline constexpr size_t frame_in_progress_bytes = 2 * max_frame_bytes;
// A header block continued up to max_header_block_bytes, likewise.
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

// A connection at its worst beside its calls: a frame in progress and the
// acknowledgements it may be owed.
inline constexpr size_t connection_worst_bytes =
    connection_bytes + frame_in_progress_bytes + size_t{2 * max_replies_unwritten} * reply_bytes;
// A call at its worst: a header list at the limit.
inline constexpr size_t call_worst_bytes = call_bytes + header_list_bytes;
// The transport at its worst: every connection, those being closed too;
// the calls open over all of them, and those of shed connections grpc is
// still freeing; the blocks continued; and the reset calls:
//   (128 + 16) x 96,368 B + (512 + 4 x 32) x 28,011 B + 8 x 65,536 B
//   + (512 + 128 x 4) x 28,011 B = 13.9 + 17.9 + 0.5 + 28.7 = 61.0 MB.
inline constexpr size_t transport_worst_bytes =
    max_connections_at_once * connection_worst_bytes +
    size_t{max_server_calls + max_shed_at_once * max_open_calls} * call_worst_bytes +
    size_t{max_blocks_in_progress} * block_in_progress_bytes + size_t{reset_calls_worst} * call_worst_bytes;
static_assert(transport_worst_bytes <= 64'000'000, "the transport's row of the memory budget");
static_assert(max_shed_at_once <= max_closing);

// grpc's resource quota over all connections together (read buffers, call
// arenas): the last resort, should the limits above ever let more through.
// Beyond it grpc cancels calls ("Buffers full") and closes connections
// instead of growing.
inline constexpr size_t transport_memory_bytes = size_t{64} << 20;

}  // namespace ostrane::transport
