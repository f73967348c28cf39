// The state directory: where the navigation state and the trip meters are
// kept so that they survive a restart.
//
// Thread safety: a pure function of the environment.
#pragma once

#include <string>

namespace ostrane {

// OSTRANE_STATE_DIR exactly as set (not trimmed; empty means the working
// directory), or "ostrane-state" when it is unset or not valid UTF-8. Read
// anew at every call; creates nothing.
std::string state_dir();

}  // namespace ostrane
