// Writing a session file's records as the recorder does: a record cut
// short by a full disk, or refused, leaves the records before it whole.
#include "ostrane/telemetry/telemetry_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "tests/ostrane/telemetry/telemetry_test_files.h"
#include "tests/support/temp_dir.h"

namespace ostrane {
namespace {

namespace fs = std::filesystem;

TlmRecordBytes record_at(int64_t unix_ms) {
  TlmSample s;
  s.unix_ms = unix_ms;
  s.sample_flags = tlm_flag_vehicle;
  return encode_tlm_sample(s);
}

// A write the file system cuts short (here a file size limit stops it at
// 150 bytes, part way into the second record) fails with its errno, and
// the next record written at the same place replaces what it left, so the
// records still follow one another. A full disk refuses with ENOSPC.
TEST(TelemetryFilesTest, ARecordCutShortIsReplacedByTheNext) {
  ostrane_test::TempDir tmp;
  const std::string path = tmp.file("s.tlm");
  common::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);
  EXPECT_EQ(write_tlm_record(file.get(), 0, record_at(1)), 0);

  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit unlimited{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  rlimit cut = unlimited;
  cut.rlim_cur = 150;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  const int cut_short = write_tlm_record(file.get(), tlm_record_bytes, record_at(2));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(cut_short, EFBIG);
  EXPECT_EQ(fs::file_size(path), 150u);

  EXPECT_EQ(write_tlm_record(file.get(), tlm_record_bytes, record_at(3)), 0);
  const std::string bytes = telemetry_test::read_file(path);
  ASSERT_EQ(bytes.size(), 2 * tlm_record_bytes);
  const TlmRecordBytes first = record_at(1), second = record_at(3);
  EXPECT_EQ(bytes, std::string(first.begin(), first.end()) + std::string(second.begin(), second.end()));

  common::FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  EXPECT_EQ(write_tlm_record(full.get(), 0, record_at(4)), ENOSPC);
  EXPECT_TRUE(is_out_of_space(ENOSPC));
  EXPECT_TRUE(is_out_of_space(EDQUOT));
  EXPECT_FALSE(is_out_of_space(EIO));
}

}  // namespace
}  // namespace ostrane
