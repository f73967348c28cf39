// The transport's limits on what clients may make the server hold
// (connections, open calls, header lists, header blocks, reset streams),
// and what each costs at its worst: the transport's row of the memory
// budget (base/request_limits.h) is max_connections x
// connection_worst_bytes. A limit per connection is a budget only because
// the number of connections is bounded too.
//
// The costs are resident bytes of the server process measured with grpc
// 1.51 (bench/limits/input_flood_memory and the connection probe behind
// its figures in bench/README.md), rounded up.
//
// Thread safety: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane::dispatch {

// Connections open at once. A car has a few clients (the head unit, a
// phone, diagnostic tools), each on one connection or a few; the listener
// closes a connection beyond this at once, and never closes one already
// open for it (listener.h).
inline constexpr size_t max_connections = 32;

// Calls open at once on one connection. A client of the fourteen services
// holds a few: its streams (GPS, vehicle telemetry, session data) and the
// unary calls in flight, a map view its tiles; grpc clients queue calls
// beyond the limit the server advertises, and grpc closes the connection
// of a client that opens more anyway (the header guard does so before the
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
// closes the connection (header_guard.h).
inline constexpr size_t max_header_block_bytes = 4 * max_metadata_bytes;

// Streams (RST_STREAM frames) a connection may reset within any
// reset_window_ms; one more closes the connection (header_guard.h). A
// client resets a stream when it cancels a call or its deadline passes: a
// head unit dropping a stream as the driver moves on, a map view dropping
// the tiles scrolled away, a tool whose open calls all time out at once
// (max_open_calls of them). A rapid reset sends thousands a second. A
// reset call lives on in grpc and in the pipeline until its cancellation
// has run, so a connection may hold up to max_open_calls +
// max_resets_in_window calls at once.
inline constexpr uint32_t max_resets_in_window = 32;
inline constexpr uint32_t reset_window_ms = 1'000;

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

// One connection at every limit: its open and reset calls each with a
// header list at the limit, and a header block in progress.
inline constexpr size_t connection_worst_bytes =
    connection_bytes + block_in_progress_bytes +
    size_t{max_open_calls + max_resets_in_window} * (call_bytes + header_list_bytes);

// grpc's resource quota over all connections together (read buffers, call
// arenas): the last resort, should the limits above ever let more through.
// Beyond it grpc cancels calls ("Buffers full") and closes connections
// instead of growing.
inline constexpr size_t transport_memory_bytes = size_t{64} << 20;

}  // namespace ostrane::dispatch
