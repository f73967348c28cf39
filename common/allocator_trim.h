// Hands memory the C allocator keeps after a burst back to the kernel.
//
// glibc keeps the free space of its arenas: after a flood of large
// requests (hundreds of thousands of small blocks each) the process stays
// hundreds of megabytes above idle although nothing uses that memory, and
// malloc_trim(0) gives nearly all of it back. A trim walks every free
// chunk, so it is not done after each request but by one background
// thread, at most once a second, and only when at
// least 16 MiB more has been freed than the arenas held free at their
// lowest since the last trim. At rest the check is one mallinfo2() a
// second (a walk of the free lists, well under a millisecond).
//
// Thread safety: start once; the thread runs for the life of the process
// (never joined: the process ends with _Exit).
#pragma once

#include <cstddef>

namespace common::allocator_trim {

// Anonymous resident bytes of this process (resident minus file-backed
// pages, so a mapped graph file does not count); 0 when unreadable.
size_t anonymous_resident_bytes();

// Starts the trimming thread. Call once, in main.
void start();

}  // namespace common::allocator_trim
