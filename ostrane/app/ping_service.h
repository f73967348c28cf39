// navigation.PingService: lets a client check that the server answers and
// read the server's clock.
//
// Thread safety: the service has no state; any number of calls at once.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class PingServiceImpl final {
 public:
  // Prints "Received ping request: " and the message as a plain line (cut
  // at 2 KiB as log texts are), and answers "Pong: " and the message (both
  // untrimmed) with the server's wall-clock time in whole Unix seconds. A
  // message over limits::max_text_bytes is refused INVALID_ARGUMENT.
  asio::awaitable<common::Result<::navigation::PingResponse, grpc::Status>> ping(
      ::navigation::PingRequest request) const;

  // Adds the rows of navigation.PingService to `table`.
  static void register_rows(std::shared_ptr<const PingServiceImpl> service, dispatch::MethodTable& table);
};

}  // namespace ostrane
