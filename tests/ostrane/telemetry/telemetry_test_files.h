// Files of the telemetry directory as the in-process telemetry tests make
// and read them: whole files as bytes, and the start time of the sessions
// they record.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrane::telemetry_test {

inline constexpr int64_t t0_ms = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace ostrane::telemetry_test
