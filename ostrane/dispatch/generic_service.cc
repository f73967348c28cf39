#include "ostrane/dispatch/generic_service.h"

#include <utility>

#include "ostrane/dispatch/call_reactor.h"

namespace ostrane::dispatch {

DispatchService::DispatchService(const MethodTable& table, asio::any_io_executor executor)
    : table_(table), executor_(std::move(executor)) {}

grpc::ServerGenericBidiReactor* DispatchService::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return start_call(context, table_.find(lookup_path(context->method())), executor_, budget_);
}

std::string_view lookup_path(std::string_view method) {
  method = method.substr(0, method.find('?'));
  return method.empty() ? std::string_view("/") : method;
}

}  // namespace ostrane::dispatch
