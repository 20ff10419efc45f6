// Who is at the other end of a loopback TCP connection: the owner of the
// peer's socket, asked of the kernel's socket diagnostics.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

#include "native/interaction/loopback_server.h"

namespace nimbra::native {

// The user id owning the socket that connected from peer to local (both
// IPv4 on this machine); nothing when the kernel does not know it: the peer
// has closed its socket (its entry has no inode), the connection is gone, or
// the diagnostics are not available.
std::optional<uid_t> loopbackPeerUID(const sockaddr_in& peer, const sockaddr_in& local);

// Whether the peer's socket is open and belongs to the user running this
// process; false whenever its owner cannot be told.
bool loopbackPeerIsOwnUser(const sockaddr_in& peer, const sockaddr_in& local);

// The accept hook of every page server: a connection whose socket belongs to
// another user, or whose owner cannot be told, gets refusal before anything
// of it is read.
LoopbackServer::AcceptHook ownUserOnly(BrowserResponse refusal);

}  // namespace nimbra::native
