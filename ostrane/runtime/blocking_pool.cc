#include "ostrane/runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrane::runtime {

struct BlockingPool::Shared {
  explicit Shared(Options o) : options(o) {}

  const Options options;

  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::unique_ptr<BlockingJob>> queue;  // guarded by mu
  size_t threads = 0;                               // guarded by mu
  size_t idle = 0;                                  // guarded by mu
  bool closing = false;                             // guarded by mu
};

BlockingPool::BlockingPool(Options options) : shared_(std::make_shared<Shared>(options)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
  }
  shared_->wake.notify_all();
}

BlockingPool& BlockingPool::global() {
  // Leaked on purpose: pool threads may still run while the process exits.
  static BlockingPool* pool = new BlockingPool(Options{});
  return *pool;
}

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  bool start_thread = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push_back(std::move(job));
    // Every queued job needs a thread of its own: a job may block for long.
    if (shared_->queue.size() > shared_->idle && shared_->threads < shared_->options.max_threads) {
      ++shared_->threads;
      start_thread = true;
    }
  }
  if (start_thread) {
    std::thread([shared = shared_] { run_worker(shared); }).detach();
  } else {
    shared_->wake.notify_one();
  }
}

size_t BlockingPool::test_thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

void BlockingPool::run_worker(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    if (!shared->queue.empty()) {
      std::unique_ptr<BlockingJob> job = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (shared->closing) break;
    ++shared->idle;
    const bool woke = shared->wake.wait_for(lock, shared->options.keep_alive,
                                            [&] { return !shared->queue.empty() || shared->closing; });
    --shared->idle;
    if (!woke) break;  // idle for the whole keep-alive
  }
  --shared->threads;
}

}  // namespace ostrane::runtime
