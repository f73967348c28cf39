// Reading environment variables.
//
// A value that is not valid UTF-8 counts as unset; an empty value counts as
// set. Thread safety: safe as long as nothing changes the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The variable's value, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace common
