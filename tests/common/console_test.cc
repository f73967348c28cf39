// The console writer: a caller never waits for a stalled standard output;
// lines that do not fit in the queue (by count or by bytes) are dropped and
// counted, and those written arrive whole and in order.
#include "common/console.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/time_scale.h"

namespace common::console {
namespace {

// Lines that overflow the queue, by count or by bytes: neither keeps the
// caller waiting on a stalled pipe, some are dropped, and what is written
// once the reader comes back is whole and in order.
TEST(ConsoleTest, AStalledStdoutNeverBlocksTheCaller) {
  struct Case {
    std::string name;
    int lines;
    size_t line_bytes;  // including the 6-digit number in front
  };
  const Case cases[] = {
      {"many short lines", 10'000, 206},  // 2 MB, more lines than the queue takes
      {"few long lines", 300, 8'192},     // 2.4 MB in far fewer lines than the queue takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard output becomes a pipe that nobody reads for now.
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(::dup2(pipe_fds[1], STDOUT_FILENO), 0);
    ::close(pipe_fds[1]);

    const uint64_t dropped_before = dropped_lines();
    auto printing = std::async(std::launch::async, [&c] {
      for (int i = 0; i < c.lines; ++i) print_stdout(std::to_string(100000 + i) + std::string(c.line_bytes - 6, '.'));
    });
    const bool returned = printing.wait_for(ostrane_test::scaled(std::chrono::seconds(5))) == std::future_status::ready;
    EXPECT_TRUE(returned) << "print_stdout waited for the stalled pipe";
    const uint64_t dropped = dropped_lines() - dropped_before;
    EXPECT_GT(dropped, 0u);

    // The reader comes back: what was queued is written, whole and in order.
    std::string read;
    std::thread reader([&read, fd = pipe_fds[0]] {
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) read.append(buffer, static_cast<size_t>(n));
    });
    printing.wait();
    flush_all();
    ::dup2(saved_stdout, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
    ::close(saved_stdout);
    reader.join();
    ::close(pipe_fds[0]);

    size_t written = 0;
    int previous = 0;
    for (size_t at = 0; at < read.size();) {
      const size_t end = read.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a line cut short";
      const std::string line = read.substr(at, end - at);
      ASSERT_EQ(line.size(), c.line_bytes);
      const int number = std::stoi(line.substr(0, 6));
      EXPECT_GT(number, previous);
      previous = number;
      ++written;
      at = end + 1;
    }
    EXPECT_EQ(written + dropped, size_t(c.lines));
  }
}

}  // namespace
}  // namespace common::console
