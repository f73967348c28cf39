// The reply side of a server-streaming method: the receiving end of a
// bounded channel (runtime/channel.h) from the handler's producing task to
// the pipeline.
//
// The handler makes a channel of `StreamItem<Item>`, starts a task that
// sends items and drops its sender at the end, and answers with the
// receiver. The pipeline writes one item at a time, only as fast as the
// connection accepts them. It takes the items buffered in the channel all
// at once, so a producer that keeps the channel full is woken once per
// channel-full, and a write that completes with the next message ready
// starts the one after it at once (try_next_message). A status item ends
// the call with that status; a drained channel whose senders are gone ends
// it with OK. When the client
// goes away the pipeline closes the receiver, so the producer's pending and
// later sends complete with false: that is its signal to stop.
//
// Thread safety: the producer may run anywhere; a `ReplyStream` is driven
// by one thread at a time: its call's strand, or the grpc thread whose
// write just completed (try_next_message), which the call keeps apart.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/message_codec.h"
#include "ostrane/runtime/channel.h"

namespace ostrane::dispatch {

// One item of a reply stream: a message, or a status that ends the call.
template <class Item>
using StreamItem = common::Result<Item, grpc::Status>;

template <class Item>
using StreamReceiver = runtime::Receiver<StreamItem<Item>>;

// A reply of type `Reply` already encoded (encode_reply_slice), as the item of
// a stream whose producer encodes its items itself: the pipeline writes the
// bytes as they are, which keeps the encoding off the thread that writes
// the stream (between one write's end and the next write's start).
template <class Reply>
struct EncodedReply {
  grpc::Slice bytes;  // from encode_reply_slice
};

namespace detail {

// The reply type of the messages a stream of `Item` sends.
template <class Item>
struct ReplyOf {
  using type = Item;
};
template <class Reply>
struct ReplyOf<EncodedReply<Reply>> {
  using type = Reply;
};

template <class Item>
grpc::Slice encode_item(Item& item) {
  return encode_reply_slice(item);
}
template <class Reply>
grpc::Slice encode_item(EncodedReply<Reply>& item) {
  return std::move(item.bytes);
}

}  // namespace detail

// The end of a reply stream (its senders are gone, or it was closed).
struct StreamEnd {};

// A reply stream with its item type erased, as the pipeline drives it.
class ReplyStream {
 public:
  // A message is one encoded slice: slices move without a copy, while a
  // ByteBuffer copies on every move.
  using Next = std::variant<grpc::Slice, grpc::Status, StreamEnd>;

  virtual ~ReplyStream() = default;

  // Receives the next item and calls `done` with it encoded, on
  // `executor`: at once when an item is ready (the caller runs on
  // `executor`). REQUIRES: no other receive is pending.
  virtual void async_next(const asio::any_io_executor& executor, std::function<void(Next)> done) = 0;

  struct ReadyMessage {
    grpc::Slice message;
    bool another_ready = false;  // a further message is ready behind it
  };

  // The next item, encoded, if it is a message ready now; a status or the
  // end stays for async_next. May run on any thread. REQUIRES: no receive
  // is pending, and the caller keeps it apart from close().
  virtual std::optional<ReadyMessage> try_next_message() = 0;

  // Closes the receiving end: a pending receive ends with StreamEnd and the
  // producer's sends fail from now on.
  virtual void close() = 0;
};

template <class Item>
class ChannelReplyStream final : public ReplyStream {
 public:
  explicit ChannelReplyStream(StreamReceiver<Item> receiver) : receiver_(std::move(receiver)) {}

  void async_next(const asio::any_io_executor& executor, std::function<void(Next)> done) override {
    if (ready_.empty()) receiver_.try_receive_all(ready_);
    if (!ready_.empty()) {
      StreamItem<Item> item = std::move(ready_.front());
      ready_.pop_front();
      done(to_next(std::move(item)));
      return;
    }
    auto on_item = [done = std::move(done)](std::optional<StreamItem<Item>> item) mutable {
      if (!item) {
        done(StreamEnd{});
      } else {
        done(to_next(std::move(*item)));
      }
    };
    receiver_.async_receive(asio::bind_executor(executor, std::move(on_item)));
  }

  std::optional<ReadyMessage> try_next_message() override {
    if (ready_.empty()) receiver_.try_receive_all(ready_);
    if (ready_.empty() || !ready_.front().ok()) return std::nullopt;
    ReadyMessage ready{detail::encode_item(ready_.front().value())};
    ready_.pop_front();
    if (ready_.empty()) receiver_.try_receive_all(ready_);
    ready.another_ready = !ready_.empty() && ready_.front().ok();
    return ready;
  }

  void close() override {
    ready_.clear();
    receiver_.close();
  }

 private:
  static Next to_next(StreamItem<Item> item) {
    if (item.ok()) return detail::encode_item(item.value());
    return std::move(item).error();
  }

  StreamReceiver<Item> receiver_;
  // Items taken from the channel and not yet written: at most one
  // channel-full, so memory stays bounded by twice the channel's capacity.
  std::deque<StreamItem<Item>> ready_;
};

template <class Item>
std::unique_ptr<ReplyStream> make_reply_stream(StreamReceiver<Item> receiver) {
  return std::make_unique<ChannelReplyStream<Item>>(std::move(receiver));
}

}  // namespace ostrane::dispatch
