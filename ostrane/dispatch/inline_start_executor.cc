#include "ostrane/dispatch/inline_start_executor.h"

#include <deque>
#include <utility>

namespace ostrane::dispatch {
namespace {

// Set only for the synchronous stretch of starting a quick handler; never
// kept across a suspension.
thread_local bool inline_start_active = false;

// The starts admitted on this thread while a start ran inline here.
thread_local std::deque<std::function<void()>> admitted_inline;

}  // namespace

InlineStartScope::InlineStartScope() : was_active_(inline_start_active) { inline_start_active = true; }

InlineStartScope::~InlineStartScope() { inline_start_active = was_active_; }

bool InlineStartScope::active() { return inline_start_active; }

void start_admitted_inline(std::function<void()> start) {
  if (inline_start_active) {
    admitted_inline.push_back(std::move(start));
  } else {
    start();
  }
}

void run_admitted_inline() {
  while (!inline_start_active && !admitted_inline.empty()) {
    std::function<void()> next = std::move(admitted_inline.front());
    admitted_inline.pop_front();
    next();
  }
}

}  // namespace ostrane::dispatch
