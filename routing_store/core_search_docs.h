// The document and text files of the place search: fixed records read by
// document number, and each document's text.
//
// Document file, no header, record n at byte 28 x n, little-endian:
//   0 i64 id | 8 f32 lat (degrees) | 12 f32 lon (degrees) | 16 u8 code_a |
//   17 u8 code_b | 18 u16 code_c (0xFFFF = none) | 20 u32 text_offset |
//   24 u32 text_len
// Text file: UTF-8 bytes addressed only by the records' offset and length;
// an invalid sequence reads as U+FFFD.
//
// Thread safety: `DocFiles` is used by one search at a time (it owns its
// descriptors and reads with positioned reads, so several objects may read
// the same files at once); the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file.h"

namespace routing_store::core_search {

inline constexpr size_t doc_record_bytes = 28;
inline constexpr uint16_t no_code_c = 0xFFFF;

struct DocRecord {
  int64_t id = 0;
  float lat = 0.0f;  // degrees
  float lon = 0.0f;  // degrees
  uint8_t code_a = 0;
  uint8_t code_b = 0;
  uint16_t code_c = no_code_c;
  uint32_t text_offset = 0;
  uint32_t text_len = 0;
};

// Decodes the 28 bytes at `bytes`.
DocRecord decode_doc_record(const unsigned char* bytes);

// The open document and text files of one search; each read is one
// positioned read of exactly the bytes asked for.
class DocFiles {
 public:
  // Errors: "Failed to open <path>" over the OS error.
  static common::Result<DocFiles> open(const std::string& docs_path, const std::string& text_path);

  // The record of document `doc`; a file too short for it is a plain I/O
  // error.
  common::Result<DocRecord> read_record(uint32_t doc) const;
  // The text of `record`, decoded as above; a text reaching past the end of
  // the file is a plain I/O error, found before anything is allocated.
  common::Result<std::string> read_text(const DocRecord& record) const;

 private:
  DocFiles(common::FileDescriptor docs, common::FileDescriptor text, uint64_t text_size)
      : docs_(std::move(docs)), text_(std::move(text)), text_size_(text_size) {}

  common::FileDescriptor docs_;
  common::FileDescriptor text_;
  uint64_t text_size_;  // at open
};

}  // namespace routing_store::core_search
