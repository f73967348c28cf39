#include "routing_store/core_search_buckets.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/file.h"
#include "routing_store/buffered_file_reader.h"

namespace routing_store::core_search {

static_assert(std::endian::native == std::endian::little,
              "postings are read into memory as little-endian 32-bit numbers");

namespace {

constexpr uint32_t fnv_offset_basis = 0x811C9DC5u;
constexpr uint32_t fnv_prime = 0x01000193u;

common::Error file_error(const common::FileError& e) { return common::Error(e.message_with_errno()); }

void append_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t load_le(const unsigned char* b, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Reads a token of `length` bytes into `out`. The length came from the file,
// so it is checked against what the file holds before anything is sized.
common::Result<void> read_token(BufferedFileReader& in, uint16_t length, std::string& out) {
  if (length > in.remaining_bytes()) return common::Error(short_read_message);
  out.resize(length);
  return in.read_exact(out.data(), length);
}

// The next u16 length field, or nullopt at the end of the file (fewer than
// two bytes left). A failing read is an error, never the end.
common::Result<std::optional<uint16_t>> read_length_or_end(BufferedFileReader& in) {
  unsigned char b[2];
  auto got = in.read_up_to(b, sizeof b);
  if (!got) return std::move(got).error();
  if (*got < sizeof b) return std::optional<uint16_t>();
  return std::optional<uint16_t>(uint16_t(load_le(b, 2)));
}

// The offset of `token`'s bucket entry from the companion at `index_path`,
// or nullopt when the companion has no such token (or does not exist).
common::Result<std::optional<uint64_t>> find_in_companion(const std::string& index_path,
                                                          std::string_view token) {
  auto opened = open_buffered_file(index_path, bucket_index_buffer_bytes);
  if (!opened) {
    const common::FileError& e = opened.error();
    if (e.step == common::FileError::Step::open && e.os_errno == ENOENT) {
      return std::optional<uint64_t>();
    }
    return file_error(e).context("Failed to open " + index_path);
  }
  BufferedFileReader& in = *opened;
  std::string entry_token;
  for (;;) {
    auto length = read_length_or_end(in);
    if (!length) return std::move(length).error();
    if (!*length) return std::optional<uint64_t>();
    if (auto r = read_token(in, **length, entry_token); !r) return std::move(r).error();
    unsigned char b[8];
    if (auto r = in.read_exact(b, sizeof b); !r) return std::move(r).error();
    if (entry_token == token) return std::optional<uint64_t>(load_le(b, 8));
  }
}

// The postings of the bucket entry at `offset`, or an empty list when the
// entry there belongs to another token (a stale companion is not rebuilt).
common::Result<std::vector<uint32_t>> read_entry_postings(const std::string& bucket_path,
                                                          uint64_t offset, std::string_view token) {
  auto opened = open_buffered_file(bucket_path, bucket_entry_buffer_bytes);
  if (!opened) return file_error(opened.error()).context("Failed to open " + bucket_path);
  BufferedFileReader& in = *opened;
  in.seek(offset);
  auto length = read_u16_le(in);
  if (!length) return std::move(length).error();
  std::string entry_token;
  if (auto r = read_token(in, *length, entry_token); !r) return std::move(r).error();
  if (entry_token != token) return std::vector<uint32_t>();
  auto count = read_u32_le(in);
  if (!count) return std::move(count).error();
  // The count is not trusted for memory: a list longer than the rest of the
  // file would end in a short read anyway.
  const uint64_t bytes = uint64_t(*count) * 4;
  if (bytes > in.remaining_bytes()) return common::Error(short_read_message);
  std::vector<uint32_t> postings(*count);
  if (auto r = in.read_exact(postings.data(), size_t(bytes)); !r) return std::move(r).error();
  return postings;
}

}  // namespace

uint8_t bucket_for_token(std::string_view token) {
  uint32_t hash = fnv_offset_basis;
  for (const char ch : token) {
    hash ^= static_cast<unsigned char>(ch);
    hash *= fnv_prime;
  }
  return static_cast<uint8_t>(hash & 0xFF);
}

std::string bucket_file_name(uint8_t bucket) {
  return fmt::format("core-search-lexical-b{:03}.bin", bucket);
}

std::string bucket_index_file_name(uint8_t bucket) {
  return fmt::format("core-search-lexical-b{:03}.idx", bucket);
}

common::Result<void> build_bucket_index(const std::string& bucket_path,
                                        const std::string& index_path) {
  auto opened = open_buffered_file(bucket_path, bucket_read_buffer_bytes);
  if (!opened) {
    return file_error(opened.error()).context("Failed to open lexical bucket " + bucket_path);
  }
  BufferedFileReader& in = *opened;
  std::string companion;
  std::string token;
  uint64_t entry_offset = 0;
  for (;;) {
    auto length = read_length_or_end(in);
    if (!length) return std::move(length).error();
    if (!*length) break;
    if (auto r = read_token(in, **length, token); !r) return std::move(r).error();
    auto count = read_u32_le(in);
    if (!count) return std::move(count).error();
    append_le(companion, **length, 2);
    companion += token;
    append_le(companion, entry_offset, 8);
    // Postings are skipped unread; a list cut short by the end of the file
    // ends the loop at the next length read.
    const uint64_t postings_bytes = uint64_t(*count) * 4;
    in.skip(postings_bytes);
    entry_offset += 6 + uint64_t(**length) + postings_bytes;
  }
  if (auto w = common::write_file_durably(index_path, companion); !w) {
    const common::FileError& e = w.error();
    if (e.step == common::FileError::Step::create) {
      return file_error(e).context("Failed to create lexical bucket index " + index_path);
    }
    return file_error(e);
  }
  return common::Ok{};
}

common::Result<std::vector<uint32_t>> read_token_postings(const std::filesystem::path& bucket_dir,
                                                          std::string_view token) {
  const uint8_t bucket = bucket_for_token(token);
  const std::string bucket_path = (bucket_dir / bucket_file_name(bucket)).string();
  const std::string index_path = (bucket_dir / bucket_index_file_name(bucket)).string();

  struct stat st {};
  if (::stat(index_path.c_str(), &st) != 0) {
    if (auto built = build_bucket_index(bucket_path, index_path); !built) {
      return std::move(built).error();
    }
  }
  auto offset = find_in_companion(index_path, token);
  if (!offset) return std::move(offset).error();
  if (!*offset) return std::vector<uint32_t>();
  return read_entry_postings(bucket_path, **offset, token);
}

}  // namespace routing_store::core_search
