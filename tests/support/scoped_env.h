// Sets (or removes) one environment variable for a scope and restores the
// old value afterwards. The environment is process-wide: change it only
// while no other thread of the test reads it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace ostrane_test {

class ScopedEnv {
 public:
  // A nullptr `value` removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ostrane_test
