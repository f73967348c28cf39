/*
 * Turns a document number into its fixed-size record, and that record into its text. Opening both
 * files also takes the text file's size, against which a record's offset and length are checked
 * before its text is read. Record and text reads share one loop that either fills the whole buffer
 * or fails.
 */
#include "routing_store/core_search_docs.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "common/utf8.h"
#include "routing_store/buffered_file_reader.h"

namespace routing_store::core_search {

namespace {

template <class T>
T load(const unsigned char* b) {
  static_assert(std::endian::native == std::endian::little, "records are little-endian");
  T v;
  // The source is a plain byte buffer with no alignment for T, so the bytes are copied instead of
  // read through a cast pointer.
  std::memcpy(&v, b, sizeof v);
  return v;
}

// Reads exactly `n` bytes at `offset`; fewer is the short-read error.
common::Result<void> pread_exact(int fd, void* out, size_t n, uint64_t offset) {
  char* dst = static_cast<char*>(out);
  while (n > 0) {
    // One read may return fewer bytes than asked, so the loop continues behind them; zero bytes
    // with some still wanted ends in the short-read error.
    auto got = pread_some(fd, dst, n, offset);
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    dst += *got;
    n -= *got;
    offset += *got;
  }
  if (n > 0) return common::Error(short_read_message);
  return common::Ok{};
}

common::Result<common::FileDescriptor> open_file(const std::string& path) {
  auto fd = common::open_regular_file(path);
  if (!fd) return common::Error(fd.error().message_with_errno()).context("Failed to open " + path);
  return std::move(*fd);
}

}  // namespace

DocRecord decode_doc_record(const unsigned char* b) {
  DocRecord r;
  r.id = load<int64_t>(b + 0);
  r.lat = load<float>(b + 8);
  r.lon = load<float>(b + 12);
  r.code_a = b[16];
  r.code_b = b[17];
  r.code_c = load<uint16_t>(b + 18);
  r.text_offset = load<uint32_t>(b + 20);
  r.text_len = load<uint32_t>(b + 24);
  return r;
}

common::Result<DocFiles> DocFiles::open(const std::string& docs_path, const std::string& text_path) {
  auto docs = open_file(docs_path);
  if (!docs) return std::move(docs).error();
  auto text = open_file(text_path);
  if (!text) return std::move(text).error();
  struct stat st {};
  if (::fstat(text->get(), &st) != 0) return os_error(errno).context("Failed to open " + text_path);
  return DocFiles(std::move(*docs), std::move(*text), uint64_t(st.st_size));
}

common::Result<DocRecord> DocFiles::read_record(uint32_t doc) const {
  unsigned char bytes[doc_record_bytes];
  // Widened before multiplying: document 200,000,000 starts at byte 5,600,000,000, beyond 32 bits.
  if (auto r = pread_exact(docs_.get(), bytes, sizeof bytes, uint64_t(doc) * doc_record_bytes); !r) {
    return std::move(r).error();
  }
  return decode_doc_record(bytes);
}

common::Result<std::string> DocFiles::read_text(const DocRecord& record) const {
  // Summed in 64 bits: offset 4294967290 plus length 10 would wrap to 4 in 32 bits and pass.
  if (uint64_t(record.text_offset) + record.text_len > text_size_) {
    return common::Error(short_read_message);
  }
  std::string raw(record.text_len, '\0');
  if (auto r = pread_exact(text_.get(), raw.data(), raw.size(), record.text_offset); !r) {
    return std::move(r).error();
  }
  return common::decode_utf8_lossy(std::move(raw));
}

}  // namespace routing_store::core_search
