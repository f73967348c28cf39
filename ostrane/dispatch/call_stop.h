// The stop flag of one call: set once its answer no longer matters (the
// client cancelled or went away, or its deadline passed). Long work polls
// it and ends early; route searches read it through their profile.
//
// The call's strand may be busy with that very work, so the flag is set
// from the grpc thread that sees the cancellation and from a deadline timer
// off the strand, never by a task queued behind the work.
//
// Thread safety: set and read from any thread (a relaxed atomic: it only
// asks work to end sooner, it orders nothing). Ownership: copies share the
// flag, which lives as long as the longest-lived copy.
#pragma once

#include <atomic>
#include <memory>

namespace ostrane::dispatch {

class CallStop {
 public:
  // A flag not yet set.
  CallStop() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  bool requested() const { return flag_->load(std::memory_order_relaxed); }
  // For code that takes a plain flag (a routing profile); valid while a
  // copy of this object lives.
  const std::atomic<bool>* flag() const { return flag_.get(); }

  // Sets the flag; the dispatch pipeline calls it (and tests).
  void request() const { flag_->store(true, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace ostrane::dispatch
