/*
 * Takes the directory from the environment, with a relative path as fallback.
 */
#include "ostrane/base/state_dir.h"

#include "common/env.h"

namespace ostrane {

std::string state_dir() { return common::env_var("OSTRANE_STATE_DIR").value_or("ostrane-state"); }

}  // namespace ostrane
