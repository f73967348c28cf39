#include "ostrane/runtime/blocking_pool.h"

#include <pthread.h>

#include "common/log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostrane::runtime {

void detail::log_blocking_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    LOG_ERROR("ostrane::runtime", std::string("blocking job ended with an exception: ") + e.what());
  } catch (...) {
    LOG_ERROR("ostrane::runtime", "blocking job ended with an exception");
  }
}

void detail::log_blocking_rejected() {
  LOG_ERROR("ostrane::runtime", "blocking job dropped: no thread could be started for it");
}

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

BlockingPool::BlockingPool(Options options)
    : shared_(std::make_shared<Shared>(options)),
      start_thread_(options.test_start_thread ? options.test_start_thread
                                              : [](std::function<void()> body) { std::thread(std::move(body)).detach(); }) {}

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

std::unique_ptr<BlockingJob> BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  bool start_thread = false;
  const BlockingJob* queued = job.get();
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push_back(std::move(job));
    // Every queued job needs a thread of its own: a job may block for long.
    if (shared_->queue.size() > shared_->idle && shared_->threads < shared_->options.max_threads) {
      ++shared_->threads;
      start_thread = true;
    }
  }
  if (!start_thread) {
    shared_->wake.notify_one();
    return nullptr;
  }
  try {
    start_thread_([shared = shared_] { run_worker(shared); });
  } catch (const std::system_error&) {
    // No thread could be made (resource limits): uncount it and leave the job
    // to the threads alive, which take it when one is free. With none alive
    // nobody would ever run it, so it goes back to the caller.
    std::unique_ptr<BlockingJob> rejected;
    {
      std::lock_guard lock(shared_->mu);
      --shared_->threads;
      if (shared_->threads == 0) {
        for (auto it = shared_->queue.begin(); it != shared_->queue.end(); ++it) {
          if (it->get() == queued) {
            rejected = std::move(*it);
            shared_->queue.erase(it);
            break;
          }
        }
      }
    }
    if (rejected) return rejected;
    shared_->wake.notify_one();
  }
  return nullptr;
}

size_t BlockingPool::test_thread_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

void BlockingPool::run_worker(const std::shared_ptr<Shared>& shared) {
  ::pthread_setname_np(::pthread_self(), "rt-blocking");  // its role in a thread list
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
