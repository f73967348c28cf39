// The guard type of the runtime's own locks: holds one access (a mutex
// lock, a read or a write) until destroyed, moved from or unlock()ed.
//
// Thread safety: a guard belongs to the task that holds it.
#pragma once

#include <utility>

namespace ostrane::runtime::detail {

// `release` gives the access back to `Lock`.
template <class Lock, void (Lock::*release)()>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  void unlock() {
    if (lock_ != nullptr) (std::exchange(lock_, nullptr)->*release)();
  }

 private:
  friend Lock;
  explicit LockGuard(Lock* lock) : lock_(lock) {}

  Lock* lock_;
};

}  // namespace ostrane::runtime::detail
