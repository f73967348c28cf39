// The real map data (the Andorra graphs) that some tests read: the directory
// named by OSTRANE_MAP_DATA_DIR when it is set, else the one the build was
// configured with (the project's shared folder beside the checkout). A clone
// without it skips those tests and says where it looked.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace ostrane_test {

inline std::string map_data_dir() {
  const char* dir = getenv("OSTRANE_MAP_DATA_DIR");
  return dir != nullptr && *dir != '\0' ? dir : OSTRANE_SHARED_DATA_DIR;
}

inline std::string map_data_file(const std::string& name) { return map_data_dir() + "/" + name; }

// Why a test on `names` cannot run: the first of them that is missing and how
// to provide it, or empty when they are all there.
inline std::string missing_map_data(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const std::string path = map_data_file(name);
    if (!std::filesystem::exists(path)) {
      return "map data not found at " + path +
             " (set OSTRANE_MAP_DATA_DIR to the directory that holds it, or place the project's "
             "shared folder beside the checkout)";
    }
  }
  return {};
}

}  // namespace ostrane_test
