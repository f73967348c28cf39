// The one method table of the server: every gRPC method it serves, as rows
// of (path, kind, request type, reply type, handler).
//
// Each service registers its rows in the server's registration order; the
// dispatch pipeline (generic_service.h) looks a call's path up here and runs
// the row's handler. A method without a row is not served: its calls get the
// unknown-method answer, exactly as if the schema did not list it.
//
// Handlers are coroutines on the runtime. A unary handler completes with the
// reply message or a status. A server-streaming handler completes with the
// receiving end of a bounded channel (reply_stream.h) or a status; the
// pipeline sends each item as it comes and closes the channel when the client
// goes away.
//
// Thread safety: the table is built once at start-up and read-only while the
// server runs; rows and their handlers are then shared by every call.
// Ownership: the table owns its handlers, and the handlers own (shared)
// handles to the service objects they call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "ostrane/dispatch/call_stop.h"
#include "ostrane/dispatch/message_codec.h"
#include "ostrane/dispatch/reply_stream.h"

namespace ostrane::dispatch {

enum class MethodKind { unary, server_streaming };

// Where a unary handler starts. A handler that never blocks and does little
// before its first suspension (or in all) may start inline on the grpc
// thread that received the request, which saves waking a runtime worker;
// it continues on the runtime after its first suspension. Every other
// handler starts on the runtime.
enum class HandlerStart { on_runtime, inline_first };

// A unary handler's outcome after type erasure: the encoded reply or a status.
using UnaryOutcome = common::Result<grpc::ByteBuffer, grpc::Status>;
// A streaming handler's outcome after type erasure.
using StreamOutcome = common::Result<std::unique_ptr<ReplyStream>, grpc::Status>;

// A unary invoker also gets the call's stop flag.
using UnaryInvoker =
    std::function<asio::awaitable<UnaryOutcome>(std::unique_ptr<google::protobuf::Message>, CallStop)>;
using StreamInvoker =
    std::function<asio::awaitable<StreamOutcome>(std::unique_ptr<google::protobuf::Message>)>;

struct MethodRow {
  std::string path;  // "/" + package-qualified service name + "/" + method name
  MethodKind kind = MethodKind::unary;
  HandlerStart start = HandlerStart::on_runtime;
  // Default instance of the request message; decoding starts from New().
  const google::protobuf::Message* request_prototype = nullptr;
  // Reply message (for a streaming method: the message of each item).
  const google::protobuf::Descriptor* reply_type = nullptr;
  UnaryInvoker unary;    // set when kind == unary
  StreamInvoker stream;  // set when kind == server_streaming
  size_t reply_reserved_bytes = 0;  // until its handler returns (reply_limits.h); 0: the default
};

class MethodTable {
 public:
  MethodTable() = default;
  MethodTable(MethodTable&&) = default;
  MethodTable& operator=(MethodTable&&) = default;
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // Adds a unary method. REQUIRES: no row with `path` exists yet.
  template <class Request, class Reply>
  void add_unary(std::string path,
                 std::function<asio::awaitable<common::Result<Reply, grpc::Status>>(Request)> handler,
                 HandlerStart start = HandlerStart::on_runtime);
  // The same for a handler that polls the call's stop flag (long work).
  template <class Request, class Reply>
  void add_unary(std::string path,
                 std::function<asio::awaitable<common::Result<Reply, grpc::Status>>(Request, CallStop)> handler,
                 HandlerStart start = HandlerStart::on_runtime);

  // Adds a server-streaming method whose handler answers with the receiving
  // end of a channel of `Item`: reply messages, or EncodedReply<Reply> from
  // a producer that encodes them itself. REQUIRES: no row with `path` exists yet.
  template <class Request, class Item>
  void add_server_streaming(
      std::string path,
      std::function<asio::awaitable<common::Result<StreamReceiver<Item>, grpc::Status>>(Request)> handler);

  // The reply reservation of unary `path` (reply_limits.h). REQUIRES: the row exists.
  void set_reply_reservation(std::string_view path, size_t bytes);

  // The row whose path equals `path` byte for byte, or nullptr.
  const MethodRow* find(std::string_view path) const;

  // Every row, in registration order.
  const std::vector<std::unique_ptr<MethodRow>>& rows() const { return rows_; }

 private:
  void add_row(std::unique_ptr<MethodRow> row);

  std::vector<std::unique_ptr<MethodRow>> rows_;
  std::unordered_map<std::string_view, const MethodRow*> by_path_;  // views into rows_
};

template <class Request, class Reply>
void MethodTable::add_unary(
    std::string path,
    std::function<asio::awaitable<common::Result<Reply, grpc::Status>>(Request)> handler,
    HandlerStart start) {
  add_unary<Request, Reply>(
      std::move(path),
      std::function<asio::awaitable<common::Result<Reply, grpc::Status>>(Request, CallStop)>(
          [handler = std::move(handler)](Request request, CallStop) { return handler(std::move(request)); }),
      start);
}

template <class Request, class Reply>
void MethodTable::add_unary(
    std::string path,
    std::function<asio::awaitable<common::Result<Reply, grpc::Status>>(Request, CallStop)> handler,
    HandlerStart start) {
  auto row = std::make_unique<MethodRow>();
  row->path = std::move(path);
  row->kind = MethodKind::unary;
  row->start = start;
  row->request_prototype = &Request::default_instance();
  row->reply_type = Reply::descriptor();
  // The invoker's coroutine refers to this closure, which lives in the row;
  // the table outlives the server and so every call.
  row->unary = [handler = std::move(handler)](std::unique_ptr<google::protobuf::Message> message,
                                              CallStop stop) -> asio::awaitable<UnaryOutcome> {
    common::Result<Reply, grpc::Status> outcome =
        co_await handler(std::move(*static_cast<Request*>(message.get())), std::move(stop));
    if (!outcome.ok()) co_return std::move(outcome).error();
    co_return encode_reply(outcome.value());
  };
  add_row(std::move(row));
}

template <class Request, class Item>
void MethodTable::add_server_streaming(
    std::string path,
    std::function<asio::awaitable<common::Result<StreamReceiver<Item>, grpc::Status>>(Request)> handler) {
  auto row = std::make_unique<MethodRow>();
  row->path = std::move(path);
  row->kind = MethodKind::server_streaming;
  row->request_prototype = &Request::default_instance();
  row->reply_type = detail::ReplyOf<Item>::type::descriptor();
  row->stream = [handler = std::move(handler)](
                    std::unique_ptr<google::protobuf::Message> message) -> asio::awaitable<StreamOutcome> {
    auto outcome = co_await handler(std::move(*static_cast<Request*>(message.get())));
    if (!outcome.ok()) co_return std::move(outcome).error();
    co_return make_reply_stream<Item>(std::move(outcome.value()));
  };
  add_row(std::move(row));
}

}  // namespace ostrane::dispatch
