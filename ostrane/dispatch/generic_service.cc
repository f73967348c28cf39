/*
 * Turns each incoming call into a reactor for the table row its path finds, and gives the reply
 * budget the callbacks it frees room with. Those callbacks hold weak pointers, so each one first
 * checks that its target still exists.
 */
#include "ostrane/dispatch/generic_service.h"

#include <chrono>
#include <utility>

#include <asio/steady_timer.hpp>

#include "ostrane/dispatch/call_reactor.h"
#include "ostrane/transport/connection_register.h"

namespace ostrane::dispatch {

DispatchService::DispatchService(const MethodTable& table, asio::any_io_executor executor)
    : table_(table), executor_(std::move(executor)) {}

grpc::ServerGenericBidiReactor* DispatchService::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return start_call(context, table_.find(lookup_path(context->method())), executor_, budget_);
}

void DispatchService::make_room_with(std::weak_ptr<transport::ConnectionRegister> connections) {
  // The budget stores these callbacks, so a shared pointer to it in one of them would keep it
  // alive forever.
  std::weak_ptr<ReplyBudget> budget = budget_;
  budget_->make_room_with({
      .close =
          [connections](const std::string& name) {
            const auto c = connections.lock();
            return c != nullptr && c->close_for_replies(name);
          },
      .ms_since_taken =
          [connections](const std::string& name) -> std::optional<uint32_t> {
            const auto c = connections.lock();
            return c != nullptr ? c->ms_since_taken(name) : std::nullopt;
          },
      .check_in =
          [budget, executor = executor_](uint32_t in_ms) {
            auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(in_ms));
            // The handler holds the timer, which would otherwise be destroyed on return and cancel
            // its own wait.
            timer->async_wait([timer, budget](asio::error_code ec) {
              if (ec) return;
              if (const auto b = budget.lock()) b->check_stalled();
            });
          },
  });
}

std::string_view lookup_path(std::string_view method) {
  // "/a/B?x=1" gives "/a/B" and "?x=1" gives "/". The result points into the caller's text, which
  // must outlive it.
  method = method.substr(0, method.find('?'));
  return method.empty() ? std::string_view("/") : method;
}

}  // namespace ostrane::dispatch
