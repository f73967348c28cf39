#include "ostrane/app/ping_service.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/log.h"
#include "common/text.h"
#include "ostrane/base/request_limits.h"
#include "ostrane/dispatch/method_table.h"

namespace ostrane {

asio::awaitable<common::Result<::navigation::PingResponse, grpc::Status>> PingServiceImpl::ping(
    ::navigation::PingRequest request) const {
  OSTRANE_CHECK_LIMIT(limits::check_text("message", request.message(), limits::max_text_bytes));
  // The message is the client's text: cut and escaped on the console as in
  // a log line, exact in the reply.
  common::console::print_stdout(
      "Received ping request: " +
      common::escape_controls(common::clip_text(request.message(), common::log::max_event_text_bytes)));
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
