// read_json_file: the one place where routing-data files are read from disk.
#include "common/json_reader.h"

#include "common/env.h"
#include "common/file.h"

namespace common {

common::Result<std::string> read_json_file(const std::string& path, size_t max_bytes) {
  common::Result<std::string, common::FileError> text = common::read_regular_file(path, max_bytes);
  if (!text) return common::Error(text.error().message_with_errno());
  if (!common::is_valid_utf8(*text)) return common::Error("stream did not contain valid UTF-8");
  return std::move(text).value();
}

}  // namespace common
