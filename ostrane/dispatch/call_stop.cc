#include "ostrane/dispatch/call_stop.h"

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrane::dispatch {
namespace {

// One wait for room: completed once, by the grant or by the call's end
// (every end, a time-out or a cancel too, withdraws its ticket:
// call_reactor.cc), on the handler's own executor.
template <class Handler>
struct RoomWait {
  explicit RoomWait(Handler h) : handler(std::move(h)) {}
  Handler handler;
};

// Starts the wait. Plain members only: g++ 12 may destroy a temporary of
// a co_await's expression twice, so nothing in it owns anything.
struct StartRoomWait {
  ReplyBudget::Ticket* ticket;  // kept alive by the awaiting CallStop
  size_t bytes;
  template <class Handler>
  void operator()(Handler handler) const {
    auto wait = std::make_shared<RoomWait<Handler>>(std::move(handler));
    // The budget completes the wait exactly once, from the thread that
    // made room or ended the call, never under its lock.
    ticket->grow_later(bytes, [wait](bool granted) {
      const auto executor = asio::get_associated_executor(wait->handler);
      asio::post(executor, [wait, granted]() mutable { std::move(wait->handler)(granted); });
    });
  }
};

}  // namespace

asio::awaitable<bool> CallStop::room_for_reply(size_t bytes) const {
  if (!ticket_ || ticket_->try_grow(bytes)) co_return true;
  const StartRoomWait start{ticket_.get(), bytes};
  const bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(start, asio::use_awaitable);
  co_return granted;
}

}  // namespace ostrane::dispatch
