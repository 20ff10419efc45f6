// Who is at the other end of a loopback TCP connection: the owner of the
// peer's socket, asked of the kernel's socket diagnostics.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace nimbra::native {

// The user id owning the socket that connected from peer to local (both
// IPv4 on this machine); nothing when the kernel does not know it (the peer
// has gone, or the diagnostics are not available).
std::optional<uid_t> loopbackPeerUID(const sockaddr_in& peer, const sockaddr_in& local);

// Whether the peer's socket belongs to the user running this process.
bool loopbackPeerIsOwnUser(const sockaddr_in& peer, const sockaddr_in& local);

}  // namespace nimbra::native
