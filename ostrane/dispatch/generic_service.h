// The one gRPC service of the server: a callback generic service that
// carries every call and dispatches it by its path to the method table.
//
// The path is the request URI's path without any query ("" counts as "/"),
// compared byte for byte with the rows' paths: exact and case-sensitive.
//
// The service keeps the server's reply budget (reply_budget.h), which every
// call passes before its handler starts, and which makes room by closing
// connections through the listener's connection register, looking again
// on a timer of the handlers' executor.
//
// Thread safety: CreateReactor runs on grpc's threads, any number at once;
// the service only reads the table.
#pragma once

#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/reply_budget.h"

namespace ostrane::transport {
class ConnectionRegister;
}

namespace ostrane::dispatch {

class DispatchService final : public grpc::CallbackGenericService {
 public:
  // Handlers run on `executor`. REQUIRES: `table` and the executor's context
  // outlive every call, that is the server this service is registered with.
  DispatchService(const MethodTable& table, asio::any_io_executor executor);

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  const ReplyBudget& reply_budget() const { return *budget_; }
  // The budget makes room through `connections` from now on.
  void make_room_with(std::weak_ptr<transport::ConnectionRegister> connections);

 private:
  const MethodTable& table_;
  const asio::any_io_executor executor_;
  // Shared with the calls, which may outlive the service.
  const std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>();
};

// The path that the method table is searched for: `method` without any
// "?query", and "/" for an empty path.
std::string_view lookup_path(std::string_view method);

}  // namespace ostrane::dispatch
