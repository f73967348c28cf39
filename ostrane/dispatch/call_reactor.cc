#include "ostrane/dispatch/call_reactor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <grpc/support/time.h>

#include "common/log.h"
#include "ostrane/dispatch/call_executor.h"
#include "ostrane/dispatch/framework_status.h"
#include "ostrane/dispatch/inline_start_executor.h"
#include "ostrane/dispatch/message_codec.h"
#include "ostrane/dispatch/reply_connection_name.h"
#include "ostrane/dispatch/reply_limits.h"

namespace ostrane::dispatch {
namespace {

constexpr const char* log_target = "ostrane::dispatch";

class CallReactor;

// The state of one call that outlives its reactions: confined to the call's
// strand, except where a member says otherwise.
class Call : public std::enable_shared_from_this<Call> {
 public:
  // A handler that starts inline runs on the runtime itself after its
  // first suspension: it has nothing to serialise but its one finish claim.
  // Every other call gets a strand of its own.
  Call(CallReactor* reactor, const MethodRow& row, const asio::any_io_executor& runtime,
       std::shared_ptr<ReplyBudget> budget, const std::string& peer)
      : reactor_(reactor),
        row_(row),
        runtime_(runtime),
        strand_(row.start == HandlerStart::inline_first ? runtime : asio::make_strand(runtime)),
        ticket_(std::make_shared<ReplyBudget::Ticket>(std::move(budget), peer, row.kind == MethodKind::server_streaming,
                                                      row.reply_reserved_bytes)),
        stop_(ticket_) {}

  // Answers `status` at the deadline unless the call has ended before. The
  // timer runs off the strand: the handler may be computing on the strand,
  // and the stop flag must reach that work while it runs.
  // REQUIRES: called once, before the call is shared with other threads.
  void arm_deadline(std::chrono::steady_clock::time_point deadline) {
    deadline_.emplace(runtime_, deadline);
    deadline_->async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec) return;
      // Before the stop flag: a handler that sees the flag and returns
      // must not answer in place of the time-out.
      self->timed_out_ = true;
      self->stop_.request();
      asio::post(self->strand_, [self] { self->abandon(timeout_status()); });
    });
  }

  // Safe from any thread: finishes with `status` on the strand.
  void post_finish(grpc::Status status) {
    asio::post(strand_, [self = shared_from_this(), status = std::move(status)]() mutable {
      self->finish(std::move(status));
    });
  }

  // Safe from any thread: runs the handler with `request` once the reply
  // budget admits the call. Admitted at once, a handler that may start
  // inline starts on this thread; admitted later, on the runtime.
  void admit(std::unique_ptr<google::protobuf::Message> request) {
    if (ticket_->try_admit()) {
      start_handler(std::move(request), row_.start == HandlerStart::inline_first);
      return;
    }
    // std::function needs a copyable closure.
    auto held = std::make_shared<std::unique_ptr<google::protobuf::Message>>(std::move(request));
    ticket_->admit_later([self = shared_from_this(), held] {
      // A quick handler starts inline on the thread that made room for it,
      // as it would have on grpc's: a start on the runtime would count as
      // computing while it waits for a worker. Admitted by the end of one
      // that started inline, it starts once that is done.
      if (self->row_.start == HandlerStart::inline_first) {
        start_admitted_inline([self, held] { self->start_handler(std::move(*held), true); });
        return;
      }
      self->start_handler(std::move(*held), false);
    });
  }

  // Safe from any thread: runs the handler with `request`, on the strand
  // or, `inline_start`, first on this thread.
  // The handler runs on a CallExecutor, so the budget sees when it waits.
  void start_handler(std::unique_ptr<google::protobuf::Message> request, bool inline_start) {
    if (inline_start) {
      {
        InlineStartScope scope;
        asio::co_spawn(CallExecutor(InlineStartExecutor::over(strand_), ticket_),
                       run(shared_from_this(), std::move(request)),
                       asio::bind_executor(InlineStartExecutor::always_inline(strand_), asio::detached));
      }
      // The quick handlers its end admitted, one after another.
      run_admitted_inline();
      return;
    }
    asio::co_spawn(CallExecutor(strand_, ticket_), run(shared_from_this(), std::move(request)),
                   asio::bind_cancellation_slot(stop_handler_.slot(), asio::detached));
  }

  // Safe from any thread: the client went away (or the connection broke).
  void post_abandon() {
    cancelled_.store(true, std::memory_order_release);
    stop_.request();
    asio::post(strand_, [self = shared_from_this()] { self->abandon(grpc::Status::CANCELLED); });
  }

  // Safe from any thread: grpc is done with the call, its reply written
  // (or dropped). The reply's bytes are given back now: the call itself
  // may live on a while (a timer's cancelled wait holds it until a busy
  // runtime gets to it), and a client's next calls must not wait for that.
  // Nothing writes out_ once the call is finished, and grpc may run this
  // inside Finish: no lock here.
  void done() {
    grpc::ByteBuffer().Swap(&out_);
    ticket_->written_all(!cancelled_.load(std::memory_order_acquire));
  }

  // Safe from any thread: the last stream item was written (or not).
  void post_write_done(bool ok) {
    ticket_->written(std::exchange(writing_bytes_, 0));
    if (ok && write_ready_message()) return;
    asio::post(strand_, [self = shared_from_this(), ok] {
      if (ok) {
        self->receive_next_item();
      } else {
        self->abandon(grpc::Status::CANCELLED);
      }
    });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Call> self,
                                   std::unique_ptr<google::protobuf::Message> request);
  // Finishes with `status` unless the call is finished already.
  void finish(grpc::Status status);
  void finish_with_reply(grpc::ByteBuffer reply);
  // Ends the call from outside the handler: the handler is dropped at its
  // next point of waiting and a reply stream is closed.
  void abandon(grpc::Status status);
  void receive_next_item();
  void on_item(ReplyStream::Next item);
  // Runs on the grpc thread whose write just completed: starts writing the
  // next message if one is ready, which spares the hop to the strand and
  // back for every message of a fast stream. False when the strand must
  // go on (nothing ready, or a status or the end is next).
  bool write_ready_message();

  CallReactor* const reactor_;  // valid until finished: grpc deletes it only after Finish
  const MethodRow& row_;
  const asio::any_io_executor runtime_;
  const asio::any_io_executor strand_;  // the call's strand (see the constructor)
  // Given back when the call is gone; shared with the handler's executor
  // and its CallStop.
  const std::shared_ptr<ReplyBudget::Ticket> ticket_;
  const CallStop stop_;  // set from any thread; see call_stop.h
  // Claimed once by whoever finishes the call. Everything else below is
  // used on the strand only, except by that one claimer: a handler that
  // started inline may finish from a grpc thread, and such a handler is
  // always unary, so it never meets the stream or a pending write.
  std::atomic<bool> finished_{false};
  std::atomic<bool> timed_out_{false};  // the deadline passed; set off the strand
  // The call was cancelled (grpc runs OnCancel before OnDone): its reply,
  // if any, was not read whole.
  std::atomic<bool> cancelled_{false};
  // The handler's coroutine has begun; set and read on the strand for
  // handlers started there (abandon() runs there too).
  std::atomic<bool> started_{false};
  grpc::ByteBuffer out_;  // the message being written; grpc reads it until the write is done
  // A stream's writes alternate with its receives, so the strand and the
  // grpc thread of write_ready_message never use the stream at once; only
  // finishing may meet that thread. This lock keeps the two apart, so no
  // write starts after Finish and a closed stream is not read.
  std::mutex stream_mu_;
  std::unique_ptr<ReplyStream> stream_;
  std::optional<asio::steady_timer> deadline_;  // armed before the call is shared
  asio::cancellation_signal stop_handler_;      // bound only to handlers started on the strand
  // The bytes of the stream message being written, held in the budget
  // until its write completes; used like out_.
  size_t writing_bytes_ = 0;
};

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* context, const MethodRow& row,
              const asio::any_io_executor& executor, std::shared_ptr<ReplyBudget> budget)
      : row_(row),
        call_(std::make_shared<Call>(this, row, executor, std::move(budget),
                                     reply_connection_name(context->peer()))) {
    if (auto deadline = deadline_of(*context)) {
      if (*deadline <= std::chrono::steady_clock::now()) {
        answer_ = timeout_status();
      } else {
        call_->arm_deadline(*deadline);
      }
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the request body ended (or the call broke: then nobody hears the answer)
      if (answer_) {
        call_->post_finish(std::move(*answer_));
      } else if (request_) {
        call_->admit(std::move(request_));
      } else {
        call_->post_finish(missing_message_status());
      }
      return;
    }
    if (!answer_) answer_ = take_message();
    in_.Clear();
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override { call_->post_write_done(ok); }
  void OnCancel() override { call_->post_abandon(); }
  void OnDone() override {
    call_->done();
    delete this;
  }

 private:
  // Checks and decodes the message in `in_`: the first one becomes the
  // request, later ones must decode too, but are dropped. Returns the
  // answer that replaces the handler when the message fails.
  std::optional<grpc::Status> take_message() {
    if (in_.Length() > max_request_message_bytes) return message_too_large_status(in_.Length());
    std::unique_ptr<google::protobuf::Message> message(row_.request_prototype->New());
    auto decoded = decode_request(in_, *message);
    if (!decoded.ok()) return decoded.error();
    if (!request_) request_ = std::move(message);
    return std::nullopt;
  }

  // The client's deadline ("grpc-timeout") on the steady clock, if any.
  static std::optional<std::chrono::steady_clock::time_point> deadline_of(
      const grpc::GenericCallbackServerContext& context) {
    gpr_timespec raw = context.raw_deadline();
    if (gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) == 0) return std::nullopt;
    gpr_timespec left = gpr_time_sub(gpr_convert_clock_type(raw, GPR_CLOCK_MONOTONIC), gpr_now(GPR_CLOCK_MONOTONIC));
    // "grpc-timeout" may say up to 10^8 hours, which overflows the clock's
    // nanoseconds; a deadline a century away is none.
    constexpr int64_t no_deadline_beyond_s = int64_t{100} * 365 * 24 * 3600;
    if (left.tv_sec > no_deadline_beyond_s) return std::nullopt;
    auto left_ns = std::chrono::seconds(left.tv_sec) + std::chrono::nanoseconds(left.tv_nsec);
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left_ns);
  }

  const MethodRow& row_;
  std::shared_ptr<Call> call_;
  grpc::ByteBuffer in_;
  std::unique_ptr<google::protobuf::Message> request_;
  // Decided before the body ended (an expired time-out, a message that
  // fails): sent in place of the handler once the whole body is read.
  std::optional<grpc::Status> answer_;
};

// The answer for a path that no row has: finished at once, nothing read
// (see call_reactor.h).
class UnknownMethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnknownMethodReactor() { Finish(unknown_method_status()); }
  void OnDone() override { delete this; }
};

asio::awaitable<void> Call::run(std::shared_ptr<Call> self, std::unique_ptr<google::protobuf::Message> request) {
  self->started_.store(true, std::memory_order_release);
  if (self->finished_) {  // answered before the body ended, or while it waited (time-out, client gone)
    self->ticket_->computed(0);
    co_return;
  }
  try {
    if (self->row_.kind == MethodKind::unary) {
      UnaryOutcome outcome = co_await self->row_.unary(std::move(request), self->stop_);
      // The reply is held until grpc is done with the call (done()).
      self->ticket_->computed(outcome.ok() ? outcome.value().Length() : 0);
      if (self->timed_out_) {
        self->finish(timeout_status());  // what a stopped handler returns is not the answer
      } else if (outcome.ok()) {
        self->finish_with_reply(std::move(outcome.value()));
      } else {
        self->finish(outcome.error());
      }
      co_return;
    }
    StreamOutcome outcome = co_await self->row_.stream(std::move(request));
    // An open stream holds its channel and grpc's write buffer.
    self->ticket_->computed(0, outcome.ok() ? stream_hold_bytes : 0);
    if (!outcome.ok()) {
      self->finish(outcome.error());
      co_return;
    }
    self->stream_ = std::move(outcome.value());
    if (self->finished_) {
      self->stream_->close();
      co_return;
    }
    self->receive_next_item();
  } catch (const std::exception& e) {
    self->ticket_->computed(0);  // no-op when the handler had returned
    if (!self->finished_) {
      LOG_ERROR(log_target, fmt::format("Handler of {} failed: {}", self->row_.path, e.what()));
    }
    self->finish(handler_failed_status());
  }
}

void Call::finish(grpc::Status status) {
  {
    // The claim and the stream's close under the lock: from here on the
    // grpc thread of write_ready_message starts no write and reads no
    // stream. What calls into other modules comes after it.
    std::lock_guard lock(stream_mu_);
    if (finished_.exchange(true)) return;
    if (stream_) stream_->close();
  }
  ticket_->withdraw();  // a call still waiting is not computed
  if (deadline_) deadline_->cancel();
  reactor_->Finish(with_short_text(std::move(status)));
}

bool Call::write_ready_message() {
  std::lock_guard lock(stream_mu_);
  if (finished_) return true;  // nothing more to write
  if (!stream_) return false;
  std::optional<ReplyStream::ReadyMessage> ready = stream_->try_next_message();
  if (!ready) return false;
  grpc::ByteBuffer(&ready->message, 1).Swap(&out_);
  writing_bytes_ = out_.Length();
  ticket_->hold(writing_bytes_);
  // With another message ready behind it, grpc may hold this one back and
  // send both in one go: the write completes without waiting for the
  // socket, and the last message of the run, written without the hint,
  // sends what is held.
  reactor_->StartWrite(&out_, ready->another_ready ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
  return true;
}

void Call::finish_with_reply(grpc::ByteBuffer reply) {
  if (finished_.exchange(true)) return;
  if (deadline_) deadline_->cancel();
  out_ = std::move(reply);
  reactor_->StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
}

void Call::abandon(grpc::Status status) {
  stop_.request();
  if (finished_) return;
  // A handler that started inline may be running on another thread right
  // now; it is quick by contract and simply runs to its end.
  // Only once the handler's coroutine runs: cancelled before, asio's entry
  // into it would throw outside any handler (and end the process); it
  // then sees the call finished and returns at once.
  if (row_.start == HandlerStart::on_runtime && started_.load(std::memory_order_acquire)) {
    stop_handler_.emit(asio::cancellation_type::terminal);
  }
  finish(std::move(status));
}

void Call::receive_next_item() {
  if (finished_) return;
  stream_->async_next(strand_, [self = shared_from_this()](ReplyStream::Next item) {
    self->on_item(std::move(item));
  });
}

void Call::on_item(ReplyStream::Next item) {
  if (finished_) return;
  if (auto* message = std::get_if<grpc::Slice>(&item)) {
    // Never with the buffer hint: the first message of a stream carries
    // the initial metadata, and grpc 1.51 holds a hinted one of those back.
    grpc::ByteBuffer(message, 1).Swap(&out_);
    writing_bytes_ = out_.Length();
    ticket_->hold(writing_bytes_);
    reactor_->StartWrite(&out_);
  } else if (auto* status = std::get_if<grpc::Status>(&item)) {
    finish(std::move(*status));
  } else {
    finish(grpc::Status::OK);
  }
}

}  // namespace

grpc::ServerGenericBidiReactor* start_call(grpc::GenericCallbackServerContext* context,
                                           const MethodRow* row, const asio::any_io_executor& executor,
                                           const std::shared_ptr<ReplyBudget>& budget) {
  if (row == nullptr) return new UnknownMethodReactor();
  return new CallReactor(context, *row, executor, budget);
}

}  // namespace ostrane::dispatch
