// What a connection is doing, as the connection cap judges it
// (room_choice.h): when it opened, its open calls, whether and since when
// each waits for client bytes, the calls the server has ended. Its frame
// guard (frame_guard.h) follows it from the frame headers both ways.
//
// Thread safety: a plain value. Times are the guard's clock in
// milliseconds; they wrap, so only differences count.
#pragma once

#include <cstdint>

namespace ostrane::transport {

struct Standing {
  uint32_t opened_ms = 0;         // when the connection was accepted
  uint32_t last_activity_ms = 0;  // the last frame of a call, either way
  uint32_t calls_completed = 0;   // calls the server has ended
  uint32_t last_answered_ms = 0;  // when it last ended one
  uint32_t calls_open = 0;
  uint32_t calls_in_progress = 0;  // request ended, answer not
  uint32_t calls_waiting = 0;      // request not ended
  uint32_t oldest_waiting_ms = 0;  // the HEADERS of the oldest waiting call
  uint32_t newest_waiting_ms = 0;  // and of the newest
};

}  // namespace ostrane::transport
