#include "ostrane/admin/artifact_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/file.h"
#include "ostrane/admin/admin_errors.h"

namespace ostrane::admin {
namespace {

// Large enough that the digest, not the system calls, sets the pace.
constexpr size_t hash_chunk_bytes = size_t{1} << 20;
// copy_file_range moves at most this much per call; bounded so that a
// huge file is copied in steps that each return soon.
constexpr size_t copy_chunk_bytes = size_t{1} << 30;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

// Copies the rest of `in` to `out` through a buffer, for file systems where
// copy_file_range cannot be used; 0 or an errno value.
int copy_by_reading(int in, int out) {
  std::vector<char> buffer(hash_chunk_bytes);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    const std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (const int e = common::write_all(out, chunk); e != 0) return e;
  }
}

// Copies all of `in` to `out` from their current offsets; 0 or an errno value.
int copy_all(int in, int out) {
  bool copied_any = false;
  while (true) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, copy_chunk_bytes, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Not offered between these files (another file system, an old kernel,
    // a special file system): the offsets are unchanged, go on by hand.
    if (!copied_any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      return copy_by_reading(in, out);
    }
    return errno;
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  DigestContext ctx = new_sha256();
  if (!ctx) return std::string();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  return finish_hex(ctx.get());
}

common::Result<std::string> compute_file_sha256_hex(const std::string& path) {
  auto fail = [&](common::Error cause) { return std::move(cause).context("Failed to read " + path); };
  auto fd = common::open_regular_file(path);
  if (!fd) return fail(file_error(fd.error()));
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  DigestContext ctx = new_sha256();
  if (!ctx) return fail(common::Error("SHA-256 is not available"));
  std::vector<char> buffer(hash_chunk_bytes);
  while (true) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error(common::FileError{common::FileError::Step::read, errno}));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  return finish_hex(ctx.get());
}

common::Result<void> copy_file_durably(const std::string& source, const std::string& destination) {
  auto in = common::open_regular_file(source);
  if (!in) return file_error(in.error());
  ::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const int in_fd = in->get();
  auto written = common::write_file_durably_with(
      destination, [in_fd](int out_fd) { return copy_all(in_fd, out_fd); }, common::private_file_mode);
  if (!written) return file_error(written.error());
  return common::Ok{};
}

}  // namespace ostrane::admin
