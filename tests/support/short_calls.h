// Calls a client gives up on, as a client sees them: how a call whose
// deadline passed ends, and StreamGps calls started together and then
// cancelled or left to their deadlines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/navigation.grpc.pb.h"

namespace ostrane_test {

// An expired deadline ends the call with the client's own DEADLINE_EXCEEDED,
// or with the server's answer to it, CANCELLED "Timeout expired", when that
// comes first.
inline bool ends_expired_deadline(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
         (status.error_code() == grpc::StatusCode::CANCELLED && status.error_message() == "Timeout expired");
}

// Starts `count` StreamGps calls on `stub` at once and returns how each
// ended: with `deadline`, the i-th has deadline + i % 5 ms and is left to
// it; without, all are cancelled once they have started.
inline std::vector<grpc::Status> gps_streams_ended(::navigation::GpsService::Stub& stub, int count,
                                                   std::optional<std::chrono::milliseconds> deadline) {
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReader<::navigation::GpsUpdate>> reader;
    grpc::Status status;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < count; ++i) {
    auto call = std::make_unique<Call>();
    if (deadline) {
      call->context.set_deadline(std::chrono::system_clock::now() + *deadline + std::chrono::milliseconds(i % 5));
    }
    call->reader = stub.PrepareAsyncStreamGps(&call->context, {}, &cq);
    call->reader->StartCall(call.get());
    calls.push_back(std::move(call));
  }
  void* tag;
  bool ok;
  for (int started = 0; started < count && cq.Next(&tag, &ok); ++started) {
  }
  if (!deadline) {
    for (auto& call : calls) call->context.TryCancel();
  }
  for (auto& call : calls) call->reader->Finish(&call->status, call.get());
  for (int finished = 0; finished < count && cq.Next(&tag, &ok); ++finished) {
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  std::vector<grpc::Status> statuses;
  for (auto& call : calls) statuses.push_back(call->status);
  return statuses;
}

}  // namespace ostrane_test
