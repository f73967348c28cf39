// The process's table of connections (connection.h).
#include "ostrane/transport/connection.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace ostrane::transport::connection_table {
namespace {

// One lookup place per descriptor number, allocated once as zeroed pages
// straight from the kernel (untouched pages cost no memory), and the
// owners beside it, changed only by install().
struct Table {
  Table() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    count = std::min<size_t>(limit.rlim_max, size_t{1} << 20);
    places = static_cast<std::atomic<Connection*>*>(std::calloc(count, sizeof(std::atomic<Connection*>)));
    if (places == nullptr) count = 0;
  }
  size_t count = 0;
  std::atomic<Connection*>* places = nullptr;
  std::mutex mu;
  std::unordered_map<int, std::unique_ptr<Connection>> owners;  // guarded by mu
};

Table& table() {
  // Made once, at the first connection, and never destroyed: grpc's
  // threads may read and write connections until the process ends.
  static Table* const t = new Table();
  return *t;
}

}  // namespace

bool fits(int fd) { return fd >= 0 && static_cast<size_t>(fd) < table().count; }

Connection* find(int fd) {
  const Table& t = table();
  if (fd < 0 || static_cast<size_t>(fd) >= t.count) return nullptr;
  return t.places[fd].load(std::memory_order_acquire);
}

std::unique_ptr<Connection> install(std::unique_ptr<Connection> c) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  std::unique_ptr<Connection>& owner = t.owners[c->fd];
  std::unique_ptr<Connection> replaced = std::exchange(owner, std::move(c));
  t.places[owner->fd].store(owner.get(), std::memory_order_release);
  return replaced;
}

}  // namespace ostrane::transport::connection_table
