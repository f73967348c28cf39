#include "ostrane/dispatch/inline_start_executor.h"

namespace ostrane::dispatch {
namespace {

// Set only for the synchronous stretch of starting a quick handler; never
// kept across a suspension.
thread_local bool inline_start_active = false;

}  // namespace

InlineStartScope::InlineStartScope() : was_active_(inline_start_active) { inline_start_active = true; }

InlineStartScope::~InlineStartScope() { inline_start_active = was_active_; }

bool InlineStartScope::active() { return inline_start_active; }

}  // namespace ostrane::dispatch
