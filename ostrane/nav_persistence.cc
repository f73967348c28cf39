#include "ostrane/nav_persistence.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/env.h"
#include "common/file.h"
#include "common/log.h"
#include "ostrane/runtime/blocking_pool.h"

namespace ostrane {
namespace {

constexpr const char* state_file_name = "navigation_session.json";
constexpr const char* default_state_dir = "ostrane-state";

// Far above any real state (a plan is a few hundred bytes), and small enough
// that reading the file cannot exhaust the car computer's memory.
constexpr size_t max_state_file_bytes = size_t{256} << 20;

struct Snapshot {
  uint64_t seq = 0;
  SessionPlanMap plans;
  DestinationState destination;
};

// Every write of the process passes here: the state file is one per
// process, so its writer is too. At most one pool job drains `pending` at a
// time, so no two writes overlap, and a pool thread is taken only while
// there is something to write.
struct Writer {
  std::atomic<uint64_t> next_seq{1};
  std::atomic<uint64_t> files_written{0};

  std::mutex mu;
  std::condition_variable idle;
  std::optional<Snapshot> pending;  // guarded by mu; the newest snapshot not yet written
  uint64_t newest_seq = 0;          // guarded by mu; the newest snapshot ever queued
  bool draining = false;            // guarded by mu; a pool job owns the writing
};

Writer& writer() {
  static Writer* w = new Writer();  // never destroyed: pool threads may outlive static destruction
  return *w;
}

void drain_pending() {
  Writer& w = writer();
  while (true) {
    Snapshot snapshot;
    {
      std::lock_guard lock(w.mu);
      if (!w.pending) {
        w.draining = false;
        w.idle.notify_all();
        return;
      }
      snapshot = std::move(*w.pending);
      w.pending.reset();
    }
    common::Result<void> written = common::Error("not written");
    try {
      written = persist_navigation_state(snapshot.plans, snapshot.destination);
    } catch (const std::exception& e) {
      written = common::Error(e.what());
    }
    if (written) {
      w.files_written.fetch_add(1, std::memory_order_relaxed);
    } else {
      LOG_WARN(nav_persistence_log_target,
               fmt::format("Failed to persist navigation state: {}", written.error().what()));
    }
  }
}

class DrainJob final : public runtime::BlockingJob {
 public:
  void run() override { drain_pending(); }
};

// Queues `snapshot` unless a newer one is already queued or written, and
// starts the drain job when none runs.
void queue_snapshot(Snapshot snapshot) {
  Writer& w = writer();
  {
    std::lock_guard lock(w.mu);
    if (snapshot.seq <= w.newest_seq) return;  // a later copy is queued or written already
    w.newest_seq = snapshot.seq;
    w.pending = std::move(snapshot);
    if (w.draining) return;
    w.draining = true;
  }
  if (runtime::BlockingPool::global().submit(std::make_unique<DrainJob>()) == nullptr) return;
  // No thread could take the job: give the snapshot up so that the next
  // change tries again.
  {
    std::lock_guard lock(w.mu);
    w.pending.reset();
    w.draining = false;
    w.idle.notify_all();
  }
  LOG_WARN(nav_persistence_log_target, "Failed to persist navigation state: no thread for blocking work");
}

}  // namespace

std::string state_dir() { return common::env_var("OSTRANE_STATE_DIR").value_or(default_state_dir); }

std::string navigation_state_path() { return (std::filesystem::path(state_dir()) / state_file_name).string(); }

NavigationState load_navigation_state() {
  const std::string path = navigation_state_path();
  common::Result<std::string, common::FileError> text = common::read_regular_file(path, max_state_file_bytes);
  if (!text) {
    // A file too large to read is still a file with our state in it: say so.
    if (text.error().step == common::FileError::Step::too_large) {
      LOG_WARN(nav_persistence_log_target,
               fmt::format("Failed to parse navigation persistence {}: {}", path, text.error().message()));
    }
    return {};
  }
  if (!common::is_valid_utf8(*text)) return {};
  common::Result<NavigationState> state = parse_navigation_state(*text);
  if (!state) {
    LOG_WARN(nav_persistence_log_target,
             fmt::format("Failed to parse navigation persistence {}: {}", path, state.error().what()));
    return {};
  }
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
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return common::Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  common::Result<std::string> bytes = serialize_navigation_state(plans, destination);
  if (!bytes) return std::move(bytes).error();
  const std::string path = (std::filesystem::path(dir) / state_file_name).string();
  common::Result<void, common::FileError> written = common::write_file_durably(path, *bytes);
  if (!written) return common::Error(written.error().message_with_errno());
  return common::Ok{};
}

asio::awaitable<void> persist_runtime_navigation_async(SessionPlans& plans, Destination& destination) {
  Snapshot snapshot;
  // Taken after the caller's change and before the copies: the snapshot
  // with the highest number was copied after every change that any queued
  // snapshot follows, so it alone needs writing.
  snapshot.seq = writer().next_seq.fetch_add(1);
  {
    auto guard = co_await plans.mu.lock();
    // What the file holds of each plan: a cached route (possibly thousands
    // of points) is never written, so it is not copied either.
    for (const auto& [session_id, plan] : plans.plans) {
      snapshot.plans.emplace_hint(snapshot.plans.end(), session_id,
                                  SessionRoutePlan{plan.start, plan.end, plan.waypoints, plan.profile, plan.ev_mode,
                                                   std::nullopt});
    }
  }
  {
    auto guard = co_await destination.mu.lock();
    snapshot.destination = destination.state;
  }
  queue_snapshot(std::move(snapshot));
}

uint64_t test_navigation_state_write_count() { return writer().files_written.load(std::memory_order_relaxed); }

void test_wait_for_navigation_writes() {
  Writer& w = writer();
  std::unique_lock lock(w.mu);
  w.idle.wait(lock, [&w] { return !w.draining; });
}

}  // namespace ostrane
