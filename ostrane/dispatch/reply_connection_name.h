// The name the reply budget (reply_budget.h) knows a call's connection by,
// and the peer address of a connection so named.
//
// Thread safety: any thread (fstat and getpeername on the call's socket).
#pragma once

#include <string>

#include "ostrane/transport/room_choice.h"

namespace ostrane::dispatch {

// The name a call's connection is known by, from its context's peer():
// grpc names a connection our listener handed over "fd:<descriptor>", and
// a later connection may get the same descriptor, so the socket's inode
// number (every live socket has its own) is added while the call keeps
// the connection, and so the descriptor, open. Other peers are taken as
// they are. REQUIRES: the call is in progress.
std::string reply_connection_name(std::string peer);
// The peer address of a connection so named ("fd:<n>..." while its call
// is in progress, "ipv4:<a.b.c.d>:<port>"); all zero when unknown.
transport::PeerAddress reply_peer_address(const std::string& name);

}  // namespace ostrane::dispatch
