// What a block on the heap costs, as glibc's allocator gives it: the
// figures by which the state-file readers count the state they build, so
// that a file's reader stays inside its row of the memory budget with the
// allocator's own overhead counted, not only the bytes asked for.
//
// A block of n bytes takes a chunk of n plus the 8-byte size word, rounded
// up to 16, and at least 32. A std::string of libstdc++ keeps up to 15
// bytes in place; a longer one takes a block of its capacity and the NUL.
//
// Thread safety: constant expressions.
#pragma once

#include <cstddef>
#include <string>

namespace common {

constexpr size_t heap_block_bytes(size_t requested) {
  const size_t chunk = (requested + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

// The heap a string holds beyond its own object.
inline size_t string_heap_bytes(const std::string& s) {
  return s.capacity() > 15 ? heap_block_bytes(s.capacity() + 1) : 0;
}

// The heap a string of `length` bytes holds when its capacity is its length.
constexpr size_t string_heap_bytes_of(size_t length) { return length > 15 ? heap_block_bytes(length + 1) : 0; }

}  // namespace common
