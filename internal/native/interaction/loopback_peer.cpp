// The owner of a loopback peer's socket, through a NETLINK_SOCK_DIAG lookup
// of the exact TCP connection as seen from the peer's side. An owner that
// cannot be told is no owner: the connection is then refused.
#include "native/interaction/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nimbra::native {

std::optional<uid_t> loopbackPeerUID(const sockaddr_in& peer, const sockaddr_in& local) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's own socket: its source is the peer, its destination us.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 1000) <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (found->id.idiag_sport != peer.sin_port || found->id.idiag_dport != local.sin_port ||
            found->id.idiag_src[0] != peer.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr)
            continue;
        // A peer that has closed its socket leaves an entry that belongs to
        // no socket any more: the kernel answers it with inode 0 and uid 0,
        // which names nobody (least of all root).
        if (found->idiag_inode == 0) return std::nullopt;
        return static_cast<uid_t>(found->idiag_uid);
    }
    return std::nullopt;
}

bool loopbackPeerIsOwnUser(const sockaddr_in& peer, const sockaddr_in& local) {
    auto owner = loopbackPeerUID(peer, local);
    return owner && *owner == ::geteuid();
}

LoopbackServer::AcceptHook ownUserOnly(BrowserResponse refusal) {
    return [refusal = std::move(refusal)](const sockaddr_in& peer,
                                          const sockaddr_in& local) -> std::optional<BrowserResponse> {
        if (loopbackPeerIsOwnUser(peer, local)) return std::nullopt;
        return refusal;
    };
}

}  // namespace nimbra::native
