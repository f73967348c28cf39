// The environment that preloads a test library (LD_PRELOAD) into the
// server a test starts: the stand-ins of tests/support/*_preload.cc.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace ostrane_test {

// LD_PRELOAD naming `library`, and ASAN_OPTIONS (the test's own, when set)
// that let it come first: AddressSanitizer otherwise wants its runtime
// first in the load order.
inline std::map<std::string, std::string> preload_env(const std::string& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", library},
          {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
}

}  // namespace ostrane_test
