// Preloaded into the server (LD_PRELOAD) by tests that need a name lookup
// that never answers, with no network involved: getaddrinfo() for a name
// ending in ".lookup-hangs.test" adds one line to the file named by
// HANGING_LOOKUP_LOG (when set) and then never returns; every other name
// goes to the C library. The thread waiting in it ends with the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char hanging_suffix[] = ".lookup-hangs.test";

bool hangs(const char* node) {
  if (node == nullptr) return false;
  const size_t n = std::strlen(node);
  const size_t s = sizeof hanging_suffix - 1;
  return n >= s && std::strcmp(node + n - s, hanging_suffix) == 0;
}

void note_lookup() {
  const char* log = std::getenv("HANGING_LOOKUP_LOG");
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, "lookup\n", 7);
  ::close(fd);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (hangs(node)) {
    note_lookup();
    for (;;) ::pause();
  }
  return real(node, service, hints, result);
}
