// The lexical bucket files of the place search: which bucket holds a token,
// the index companion of a bucket file (built when it is missing) and the
// postings of one token.
//
// On disk (all numbers little-endian, no headers, no padding):
//   bucket file "core-search-lexical-bNNN.bin" (NNN = bucket 000..255), one
//   entry per token in any order:
//     u16 token length L | L token bytes (UTF-8) | u32 posting count N |
//     N x u32 document numbers, strictly ascending
//   companion "core-search-lexical-bNNN.idx", one entry per bucket entry in
//   the same order:
//     u16 token length L | L token bytes | u64 byte offset of the bucket
//     entry (the position of its length field)
// A token's bucket is the low byte of the 32-bit FNV-1a hash of its bytes.
//
// A companion is written once, when a lookup first needs it, through a
// durable write to a unique temporary sibling renamed into place: readers
// never see it half-written, and two builders racing on one companion both
// write complete (identical) files, the later rename winning.
//
// Thread safety: free functions; any number may run at once on the same
// directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace routing_store::core_search {

inline constexpr size_t bucket_count = 256;
inline constexpr size_t bucket_read_buffer_bytes = 2 * 1024 * 1024;
inline constexpr size_t bucket_index_buffer_bytes = 512 * 1024;
// For reading one entry at a known offset: a token and a short posting list
// come through the buffer, a longer one is read straight into its storage.
inline constexpr size_t bucket_entry_buffer_bytes = 16 * 1024;

// The bucket number of `token`, 0..255.
uint8_t bucket_for_token(std::string_view token);

// "core-search-lexical-b007.bin" and "core-search-lexical-b007.idx".
std::string bucket_file_name(uint8_t bucket);
std::string bucket_index_file_name(uint8_t bucket);

// Writes the companion of the bucket file `bucket_path` to `index_path`.
// Errors: "Failed to open lexical bucket <bucket_path>" and "Failed to create
// lexical bucket index <index_path>" over the OS error; a bucket file that
// ends inside an entry's token or count, or cannot be read, fails with the
// plain I/O error and leaves no companion. A bucket file that ends inside the
// postings of its last entry still gets a complete companion.
common::Result<void> build_bucket_index(const std::string& bucket_path,
                                        const std::string& index_path);

// The document numbers of `token` in file order, empty when it is not
// indexed (also when the companion points at an entry of another token).
// Builds the bucket's companion first when it is missing. Errors: those of
// `build_bucket_index`, "Failed to open <path>" for the companion or the
// bucket file, and plain I/O errors for short reads.
common::Result<std::vector<uint32_t>> read_token_postings(const std::filesystem::path& bucket_dir,
                                                          std::string_view token);

}  // namespace routing_store::core_search
