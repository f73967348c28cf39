// One gRPC call through the dispatch pipeline, from its arrival to its end.
//
// The reactor reads the request body to its end, checks and decodes the
// first message (the rest are checked and dropped), runs the method's
// handler as a task on the runtime and sends its reply, its stream items or
// its status. It gives the pipeline's own answers itself (see
// framework_status.h): an expired time-out (our own timer: the server's core
// deadline checks are off), a missing, oversized or undecodable message.
// Compressed requests never get this far: the core refuses the encodings
// it knows and has switched off (server.h).
//
// A call whose request has been read waits for the reply budget before its
// handler starts (reply_budget.h): while replies held unwritten are at
// their bound, or calls enough compute; its handler may wait once more,
// for room for a reply larger than its reservation (call_stop.h). A
// time-out or the client's cancellation ends either wait at once, as at
// any other time. The budget counts a unary reply until the call is
// gone, a stream message while it is written, and an open stream's hold.
//
// Answers wait for the end of the request body, the pipeline's own
// included: an expired time-out or a failed message is noted and sent once
// the rest of the body has been read and dropped. An answer sent while the
// client is still uploading makes the transport reset the stream after it
// (with NO_ERROR), and some clients then drop the complete answer as a
// stream error. Two answers do not wait: a deadline that passes while the
// body is still arriving (waiting for the body would defeat it), and the
// unknown-method answer, sent at once like the core's refusal of an
// encoding, since nothing in the body could be used.
//
// Threading: grpc runs the reactions (OnReadDone, ...) on its own threads;
// they never block and hand work to the runtime. Handlers run on one strand
// per call, where the deadline timer, the client's cancellation and the
// stream writes run too; a quick unary handler may start inline on the grpc
// thread instead (HandlerStart). The call is finished exactly once, by
// whoever claims it first, and the reactor is never touched after that
// (grpc deletes it only afterwards, in OnDone).
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <grpcpp/generic/async_generic_service.h>

#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/reply_budget.h"

namespace ostrane::dispatch {

// Starts one call of `row`, or the unknown-method answer when `row` is null.
// The returned reactor deletes itself when the call is done. REQUIRES:
// `row`, `budget` and the executor's context outlive the call.
grpc::ServerGenericBidiReactor* start_call(grpc::GenericCallbackServerContext* context,
                                           const MethodRow* row, const asio::any_io_executor& executor,
                                           const std::shared_ptr<ReplyBudget>& budget);

}  // namespace ostrane::dispatch
