// The register of the connections a listener has handed to grpc: what each
// does (frame_guard.h follows its frames both ways), room for a newcomer
// at the connection cap (room_choice.h says which connection gives way),
// the graceful close of the one that does (connection_drain.h), or of one
// the reply budget names for room for replies (reply_budget.h), and the
// calls open over all connections (a call past their bound sheds the
// connection holding the most).
//
// It works by wrapping recvmsg(2) and sendmsg(2), the calls grpc reads and
// writes a connection with: the process's own definitions take precedence
// over the C library's for grpc's shared library. Calls on other
// descriptors, and reads of the error queue or peeks, pass through
// untouched. A connection is known by its descriptor and its socket's
// identity (device and inode number from fstat: the kernel numbers socket
// inodes from a counter, so no two live sockets share one), which tells a
// descriptor grpc has closed, or reused for another socket, from the
// connection, with no need of SO_COOKIE (kernels before 4.12 have none).
//
// grpc has no way to close one connection from outside. The register
// writes its own frames between two of grpc's, under the lock grpc's
// writes to the connection take, and shuts the socket: grpc sees the end
// and closes the descriptor. From outside grpc's own calls it acts through
// a duplicate of the descriptor, checked to be the same socket: grpc may
// close the number at any moment and another thread open something else
// under it, while the duplicate holds on to whatever it was taken from.
//
// The one process-wide piece is the table from descriptor numbers to
// connections (the wrapped calls know only a number). A connection stays
// in it until a newer one is admitted on its number, since grpc may still
// read and write it after the listener is gone; it shares its register's
// state, which so lives as long as the last of them.
//
// Thread safety: admit() and advance() on the listener's thread (they
// wait, and admit() only lets the count grow); everything else, the
// wrapped calls included, from any thread. Lock order: the register's
// mutex, then one connection's at a time; a wrapped call holding its
// connection's lock lets go of it before it calls into the register.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrane/transport/connection_drain.h"
#include "ostrane/transport/frame_guard.h"
#include "ostrane/transport/reset_budget.h"

namespace ostrane::transport {

// What tells a live socket from every other: {0, 0} when `fd` is not an
// open socket.
struct SocketId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const SocketId&) const = default;
};
SocketId socket_id(int fd);

struct Connection;

class ConnectionRegister : public std::enable_shared_from_this<ConnectionRegister> {
 public:
  static std::shared_ptr<ConnectionRegister> make();
  ~ConnectionRegister();
  ConnectionRegister(const ConnectionRegister&) = delete;
  ConnectionRegister& operator=(const ConnectionRegister&) = delete;

  enum class Admission {
    admitted,  // there was room, or a close for room began
    refused,   // nothing may be closed for it, or no room came in time
  };
  // Registers `fd`, accepted just now and not yet read by grpc, if there
  // is room or room can be made (transport_limits.h). Listener's thread.
  Admission admit(int fd);
  // Takes the steps of closes whose deadline has come. Listener's thread.
  void advance();
  // Milliseconds until advance() has a step to take; -1 for none.
  int next_step_in_ms();
  // Begins the graceful close, for room, of the open connection the reply
  // budget names "fd:<descriptor>:<inode>" (reply_connection_name.h);
  // false when no such connection is open here. Any thread: the
  // listener's thread learns of the steps to take through steps_fd().
  bool close_for_replies(const std::string& name);
  // How long ago the open connection so named last took bytes of the
  // server's output (none: no such connection open). Any thread.
  std::optional<uint32_t> ms_since_taken(const std::string& name);
  // An eventfd, readable once a close begun off the listener's thread
  // has steps: the listener's thread reads it and asks next_step_in_ms().
  int steps_fd() const { return steps_fd_; }

  // The wrapped calls' side: a read of `n` bytes into `message` on `c`
  // (false: the connection must close; the frames of refused streams are
  // rewritten in place, frame_guard.h), and a write.
  bool client_read(Connection& c, const msghdr* message, size_t n);
  ssize_t server_write(Connection& c, const msghdr* message, int flags);
  // `c` is replaced in the table by a newer connection on its number
  // (admit() of whichever register took the number): no longer followed.
  void forget(const Connection* c);

 private:
  ConnectionRegister();
  struct Entry {
    Connection* connection;  // owned by the process's table
    bool leaving;            // closing for room, or shed
    bool shed;               // shed for calls: its load released, grpc still freeing it
  };

  // The open connections as the room choices take them, and their
  // entries. Requires: mu_ held.
  struct OpenSet;
  OpenSet open_set();
  Entry* named(const std::string& name);  // open, not leaving; nullptr for none
  void forget_gone();
  bool begin_close(Entry& e, ConnectionDrain::Reason reason);
  bool shed_for_calls(Connection& asker);
  void shed(Entry& e);
  size_t open_count() const;

  const int steps_fd_;
  // The state every connection shares: atomic, or locked by its owner.
  TransportLoad load_;
  ResetPool pool_;

  std::mutex mu_;
  std::vector<Entry> live_;  // guarded by mu_
  size_t shed_ = 0;          // guarded by mu_: entries with `shed`
};

}  // namespace ostrane::transport
