#include "ostrane/navigation/nav_persistence.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/file.h"
#include "common/log.h"
#include "ostrane/base/state_dir.h"
#include "ostrane/base/state_file_aside.h"
#include "ostrane/runtime/blocking_pool.h"
#include "ostrane/runtime/post_gate.h"
#include "ostrane/runtime/runtime.h"

namespace ostrane {
namespace {

constexpr const char* state_file_name = "navigation_session.json";

// What the set-aside line calls the file.
constexpr std::string_view state_file_title = "Navigation state";

// The WARN line of a write of the state that did not happen, and why.
// The reply went out before the write: what the client was told is kept
// will not survive a restart, so it is logged where it is always seen.
void report_not_persisted(std::string_view why) {
  LOG_ERROR(nav_persistence_log_target, fmt::format("Failed to persist navigation state: {}", why));
}

struct Snapshot {
  SessionPlanMap plans;
  DestinationState destination;
};

// Every write of the process passes here: the state file is one per
// process, so its writer is too. One turn at a time takes a copy of the
// state (on the runtime, under the state's own locks) and then writes it
// (on the blocking pool). A change that asks for a write while a turn runs
// only marks that a copy is wanted; the turn's end then starts the next
// turn, whose copy is taken after all those changes. So writes never
// overlap, a copy is never written after a later one, the file ends with a
// copy taken after the last change, and a burst of changes costs one copy
// per write rather than one per change (a copy holds the plan lock, which
// the handlers wait for).
struct Writer {
  std::atomic<uint64_t> files_written{0};

  std::mutex mu;
  std::condition_variable idle;
  bool copy_wanted = false;                  // guarded by mu; a change came after the last copy began
  bool turn_running = false;                 // guarded by mu; a copy or a write is under way
  std::shared_ptr<SessionPlans> plans;       // guarded by mu; the handles and executor of the newest request
  std::shared_ptr<Destination> destination;  // guarded by mu
  asio::any_io_executor executor;            // guarded by mu
};

Writer& writer() {
  static Writer* w = new Writer();  // never destroyed: pool threads may outlive static destruction
  return *w;
}

asio::awaitable<void> copy_then_write();

// Starts the next turn on the runtime of the newest request. Safe from a
// pool thread: the gate keeps a test's runtime from going away in the
// middle of the post.
void start_turn(const asio::any_io_executor& executor) {
  runtime::PostGate& gate = asio::use_service<runtime::PostGate>(asio::query(executor, asio::execution::context));
  gate.enter();
  runtime::spawn(executor, &copy_then_write);
  gate.leave();
}

// Ends a turn, or starts the next one when a change asked for a copy
// meanwhile.
void end_turn() {
  Writer& w = writer();
  asio::any_io_executor next;
  {
    std::lock_guard lock(w.mu);
    if (!w.copy_wanted) {
      w.turn_running = false;
      w.plans.reset();
      w.destination.reset();
      w.executor = {};
      w.idle.notify_all();
      return;
    }
    next = w.executor;
  }
  start_turn(next);
}

class WriteJob final : public runtime::BlockingJob {
 public:
  explicit WriteJob(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  void run() override {
    common::Result<void> written = common::Error("not written");
    try {
      written = persist_navigation_state(snapshot_.plans, snapshot_.destination);
    } catch (const std::exception& e) {
      written = common::Error(e.what());
    }
    if (written) {
      writer().files_written.fetch_add(1, std::memory_order_relaxed);
    } else {
      report_not_persisted(written.error().what());
    }
    snapshot_ = Snapshot();
    end_turn();
  }

 private:
  Snapshot snapshot_;
};

asio::awaitable<void> copy_then_write() {
  Writer& w = writer();
  std::shared_ptr<SessionPlans> plans;
  std::shared_ptr<Destination> destination;
  {
    std::lock_guard lock(w.mu);
    w.copy_wanted = false;
    plans = w.plans;
    destination = w.destination;
  }
  std::optional<Snapshot> snapshot;
  try {
    Snapshot copy;
    // Plans first, then the destination, never both locks at once.
    {
      auto guard = co_await plans->mu.lock();
      // What the file holds of each plan: a cached route (possibly
      // thousands of points) is never written, so it is not copied either.
      for (const auto& [session_id, plan] : plans->plans) {
        copy.plans.emplace_hint(copy.plans.end(), session_id,
                                SessionRoutePlan{plan.start, plan.end, plan.waypoints, plan.profile, plan.ev_mode,
                                                 std::nullopt});
      }
    }
    {
      auto guard = co_await destination->mu.lock();
      copy.destination = destination->state;
    }
    snapshot = std::move(copy);
  } catch (const std::exception& e) {
    report_not_persisted(e.what());
  }
  if (!snapshot) {
    end_turn();
    co_return;
  }
  if (runtime::BlockingPool::global().submit(std::make_unique<WriteJob>(std::move(*snapshot))) != nullptr) {
    report_not_persisted("no thread for blocking work");
    end_turn();
  }
}

// Says that the state file at `path` could not be read as state, and why,
// then moves it aside.
void set_aside_unreadable(const std::string& path, const std::string& why) {
  LOG_WARN(nav_persistence_log_target, fmt::format("Failed to parse navigation persistence {}: {}", path, why));
  move_state_file_aside(path, state_file_title, why, nav_persistence_log_target);
}

}  // namespace

std::string navigation_state_path() { return (std::filesystem::path(state_dir()) / state_file_name).string(); }

NavigationState load_navigation_state() {
  const std::string path = navigation_state_path();
  // What is not the file this server wrote (a directory, a FIFO, a link, no
  // permission, too large, not UTF-8) is moved aside like an unparsable
  // file: left in place, it would fail every later write of the state. A
  // read that failed for a passing cause leaves it in place.
  // The plans are built as the file is parsed (nav_persistence_format.h).
  NavigationStateBuild build;
  StateFileParsedAtStart parsed = parse_state_file_at_start(
      path, max_navigation_state_bytes, state_file_title, nav_persistence_log_target,
      common::JsonStreamedArray{"route_plans", max_route_plan_tree_bytes}, route_plans_sink(build),
      max_navigation_state_rest_tree_bytes);
  // Missing, moved aside or left in place: nothing to restore.
  if (!parsed.root && !parsed.parse_error) return {};
  common::Result<NavigationState> state = parsed.parse_error
                                              ? common::Result<NavigationState>(std::move(*parsed.parse_error))
                                              : finish_navigation_state(*parsed.root, std::move(build));
  if (!state) {
    build = NavigationStateBuild();  // not held while the file is moved
    set_aside_unreadable(path, state.error().what());
    return {};
  }
  // Destinations are personal; an earlier version wrote the file 0644.
  common::make_private_file(path);
  if (!state->plans.empty() || state->destination.is_set) {
    LOG_INFO(nav_persistence_log_target,
             fmt::format("Restored navigation persistence: {} route plan(s), destination={}", state->plans.size(),
                         state->destination.is_set));
  }
  return std::move(state).value();
}

common::Result<void> persist_navigation_state(const SessionPlanMap& plans, const DestinationState& destination) {
  const std::string dir = state_dir();
  // An empty directory is the working directory, which exists;
  // create_directories("") would fail.
  if (!dir.empty()) {
    if (const int error_number = common::create_private_directories(dir); error_number != 0) {
      const std::error_code ec(error_number, std::system_category());
      return common::Error(fmt::format("{}: {} (os error {})", dir, ec.message(), ec.value()));
    }
  }
  const std::string path = (std::filesystem::path(dir) / state_file_name).string();
  // The text goes to the temporary file as it is made, never held whole.
  std::optional<common::Error> unwritable;
  common::Result<void, common::FileError> written = common::write_text_durably(
      path, max_navigation_state_bytes, common::private_file_mode, [&](common::TextSink& out) {
        common::Result<void> text = write_navigation_state_text(plans, destination, out);
        if (!text) unwritable = std::move(text).error();
        return text.ok();
      });
  if (unwritable) return std::move(*unwritable);
  if (!written) return common::Error(path + ": " + written.error().message_with_errno());
  return common::Ok{};
}

asio::awaitable<void> persist_runtime_navigation_async(const std::shared_ptr<SessionPlans>& plans,
                                                       const std::shared_ptr<Destination>& destination) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Writer& w = writer();
  bool start = false;
  {
    std::lock_guard lock(w.mu);
    w.copy_wanted = true;
    w.plans = plans;
    w.destination = destination;
    w.executor = executor;
    start = !w.turn_running;
    w.turn_running = true;
  }
  if (start) start_turn(executor);
}

uint64_t test_navigation_state_write_count() { return writer().files_written.load(std::memory_order_relaxed); }

void test_wait_for_navigation_writes() {
  Writer& w = writer();
  std::unique_lock lock(w.mu);
  w.idle.wait(lock, [&w] { return !w.turn_running; });
}

}  // namespace ostrane
