// A bounded multi-producer, single-consumer channel between tasks (stream
// items from a producing task to the gRPC writer, replies from a blocking
// reader).
//
// `make_channel<T>(capacity)` gives a `Sender<T>` (copyable; every copy is
// a producer) and a `Receiver<T>` (move-only). A send waits while the
// channel holds `capacity` items. The channel closes for the receiver when
// every sender is gone (after the buffered items are taken), and for the
// senders when the receiver is gone or calls close() (buffered items are
// dropped; pending and later sends complete with false). Items keep their
// order per sender; waiting senders are served first come, first served.
// Waits cannot be cancelled; they end when served or when the channel
// closes. Waiting operations resume on their own executors.
//
// Thread safety: senders and the receiver may be used from any thread; one
// Sender object or the Receiver must not be used by two threads at once,
// and only one receive may be pending at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "ostrane/runtime/waiter.h"

namespace ostrane::runtime {

enum class TrySendStatus { sent, full, closed };

template <class T>
struct ChannelEnds;
template <class T>
ChannelEnds<T> make_channel(size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  struct BlockedSend {
    T value;
    std::unique_ptr<Waiter<bool>> waiter;
  };

  const size_t capacity;
  std::mutex mu;
  std::deque<T> items;                                  // guarded by mu
  std::deque<BlockedSend> blocked;                      // guarded by mu
  std::unique_ptr<Waiter<std::optional<T>>> receiving;  // guarded by mu
  size_t senders = 1;                                   // guarded by mu
  bool receiver_gone = false;                           // guarded by mu
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Completes with true once the item is in the channel (or handed to the
  // receiver), false when the receiver is gone.
  template <class CompletionToken = const asio::use_awaitable_t<>&>
  auto async_send(T value, CompletionToken&& token = asio::use_awaitable) {
    return asio::async_initiate<CompletionToken, void(bool)>(
        [state = state_](auto handler, T item) {
          std::unique_ptr<detail::Waiter<bool>> done = detail::make_waiter<bool>(std::move(handler));
          std::unique_ptr<detail::Waiter<std::optional<T>>> receiver;
          bool result = true;
          {
            std::lock_guard lock(state->mu);
            if (state->receiver_gone) {
              result = false;
            } else if (state->receiving) {
              receiver = std::move(state->receiving);
            } else if (state->items.size() < state->capacity) {
              state->items.push_back(std::move(item));
            } else {
              state->blocked.push_back({std::move(item), std::move(done)});
              return;
            }
          }
          if (receiver) receiver->complete(std::optional<T>(std::move(item)));
          done->complete(result);
        },
        token, std::move(value));
  }

  asio::awaitable<bool> send(T value) { return async_send(std::move(value), asio::use_awaitable); }

  // Sends without waiting; the item is dropped unless the status is `sent`.
  TrySendStatus try_send(T value) {
    std::unique_ptr<detail::Waiter<std::optional<T>>> receiver;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) return TrySendStatus::closed;
      if (state_->receiving) {
        receiver = std::move(state_->receiving);
      } else if (state_->items.size() < state_->capacity) {
        state_->items.push_back(std::move(value));
        return TrySendStatus::sent;
      } else {
        return TrySendStatus::full;
      }
    }
    receiver->complete(std::optional<T>(std::move(value)));
    return TrySendStatus::sent;
  }

  // True once the receiver is gone or closed the channel.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend struct ChannelEnds;
  template <class U>
  friend ChannelEnds<U> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::unique_ptr<detail::Waiter<std::optional<T>>> receiver;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0 && state_->items.empty()) receiver = std::move(state_->receiving);
    }
    if (receiver) receiver->complete(std::nullopt);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Completes with the next item, or nullopt once every sender is gone and
  // the buffer is empty (or after close()).
  template <class CompletionToken = const asio::use_awaitable_t<>&>
  auto async_receive(CompletionToken&& token = asio::use_awaitable) {
    return asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [state = state_](auto handler) {
          auto done = detail::make_waiter<std::optional<T>>(std::move(handler));
          if (!state) {
            done->complete(std::nullopt);
            return;
          }
          std::optional<T> item;
          std::unique_ptr<detail::Waiter<bool>> unblocked;
          {
            std::lock_guard lock(state->mu);
            assert(!state->receiving && "only one receive may be pending");
            if (!state->items.empty()) {
              item = take_locked(*state, unblocked);
            } else if (state->senders > 0 && !state->receiver_gone) {
              state->receiving = std::move(done);
              return;
            }
          }
          if (unblocked) unblocked->complete(true);
          done->complete(std::move(item));
        },
        token);
  }

  asio::awaitable<std::optional<T>> receive() { return async_receive(asio::use_awaitable); }

  // The next item if one is buffered now.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::optional<T> item;
    std::unique_ptr<detail::Waiter<bool>> unblocked;
    {
      std::lock_guard lock(state_->mu);
      if (state_->items.empty()) return std::nullopt;
      item = take_locked(*state_, unblocked);
    }
    if (unblocked) unblocked->complete(true);
    return item;
  }

  // Moves every item buffered now to the end of `out`, in order, and lets
  // the waiting senders fill the room: draining the channel at once wakes a
  // producer that keeps it full once per channel-full rather than once per
  // item. Returns the number of items moved.
  size_t try_receive_all(std::deque<T>& out) {
    if (!state_) return 0;
    std::deque<typename detail::ChannelState<T>::BlockedSend> unblocked;
    size_t moved = 0;
    {
      std::lock_guard lock(state_->mu);
      moved = state_->items.size();
      for (auto& item : state_->items) out.push_back(std::move(item));
      state_->items.clear();
      while (!state_->blocked.empty() && state_->items.size() < state_->capacity) {
        state_->items.push_back(std::move(state_->blocked.front().value));
        unblocked.push_back(std::move(state_->blocked.front()));
        state_->blocked.pop_front();
      }
    }
    for (auto& b : unblocked) b.waiter->complete(true);
    return moved;
  }

  // Closes the channel for the senders and drops the buffered items.
  void close() {
    if (!state_) return;
    std::deque<typename detail::ChannelState<T>::BlockedSend> blocked;
    std::deque<T> dropped;
    std::unique_ptr<detail::Waiter<std::optional<T>>> receiving;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_gone = true;
      blocked.swap(state_->blocked);
      dropped.swap(state_->items);
      receiving = std::move(state_->receiving);
    }
    for (auto& b : blocked) b.waiter->complete(false);
    if (receiving) receiving->complete(std::nullopt);
    state_.reset();
  }

 private:
  template <class U>
  friend ChannelEnds<U> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Pops the oldest item and moves the oldest blocked send into the room.
  // REQUIRES: state.mu held, items not empty.
  static std::optional<T> take_locked(detail::ChannelState<T>& state,
                                      std::unique_ptr<detail::Waiter<bool>>& unblocked) {
    std::optional<T> item(std::move(state.items.front()));
    state.items.pop_front();
    if (!state.blocked.empty()) {
      state.items.push_back(std::move(state.blocked.front().value));
      unblocked = std::move(state.blocked.front().waiter);
      state.blocked.pop_front();
    }
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// REQUIRES: capacity >= 1.
template <class T>
ChannelEnds<T> make_channel(size_t capacity) {
  assert(capacity >= 1);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return ChannelEnds<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrane::runtime
