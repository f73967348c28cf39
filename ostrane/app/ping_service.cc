#include "ostrane/app/ping_service.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/text.h"
#include "ostrane/dispatch/method_table.h"

namespace ostrane {

asio::awaitable<common::Result<::navigation::PingResponse, grpc::Status>> PingServiceImpl::ping(
    ::navigation::PingRequest request) const {
  // The message is the client's text: escaped on the console, exact in the reply.
  common::console::print_stdout("Received ping request: " + common::escape_controls(request.message()));
  ::navigation::PingResponse response;
  response.set_message("Pong: " + request.message());
  response.set_timestamp(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  co_return response;
}

void PingServiceImpl::register_rows(std::shared_ptr<const PingServiceImpl> service, dispatch::MethodTable& table) {
  // Quick and never waiting on anything: it may start on the receiving thread.
  table.add_unary<::navigation::PingRequest, ::navigation::PingResponse>(
      "/navigation.PingService/Ping",
      [service](::navigation::PingRequest request) { return service->ping(std::move(request)); },
      dispatch::HandlerStart::inline_first);
}

}  // namespace ostrane
