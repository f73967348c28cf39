// One connection the register follows, and the process's table from
// descriptor numbers to them (connection_register.h says why the table is
// the one process-wide piece). Internal to the register and its wrapped
// calls.
//
// Thread safety: a connection's guard and drain under its `mu`; the table
// from any thread, install() from a listener's thread alone for a number
// it has just accepted. Ownership: the table owns every connection, until
// a newer one is installed on its number and the replaced one is handed
// back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostrane/transport/connection_drain.h"
#include "ostrane/transport/connection_register.h"
#include "ostrane/transport/frame_guard.h"
#include "ostrane/transport/room_choice.h"

namespace ostrane::transport {

struct Connection {
  Connection(int fd, SocketId id, PeerAddress address, std::shared_ptr<ConnectionRegister> owner, TransportLoad& load,
             ResetPool& pool)
      : fd(fd), id(id), address(address), owner(std::move(owner)), guard(load, pool) {}
  const int fd;
  const SocketId id;
  const PeerAddress address;
  const std::shared_ptr<ConnectionRegister> owner;  // shares the load and pool
  std::mutex mu;
  FrameGuard guard;       // guarded by mu
  ConnectionDrain drain;  // guarded by mu
  // When the socket last took bytes of the server's output (steady ms): a
  // client that stops reading fills its window and the socket's buffers,
  // and then nothing more is taken. Set by the write that took them.
  std::atomic<uint32_t> last_taken_ms{FrameGuard::steady_ms()};

  // Whether grpc has closed the descriptor (or it is another socket now).
  bool gone() const { return socket_id(fd) != id; }
};

namespace connection_table {
// Whether `fd` has a place in the table.
bool fits(int fd);
// The connection on `fd`, live or gone; nullptr for none.
Connection* find(int fd);
// Puts `c` in its number's place and hands back the connection it
// replaces, if any: no thread is in a wrapped call with that one (its
// number is a socket just accepted, which no one else has yet), and its
// register must forget it before it is destroyed.
std::unique_ptr<Connection> install(std::unique_ptr<Connection> c);
}  // namespace connection_table

}  // namespace ostrane::transport
