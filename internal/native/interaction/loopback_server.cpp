// The loopback HTTP server of the browser pages: one thread watches every
// connection and reads each request whole under its deadlines, so a slow or
// idle client holds no worker; complete requests run on short-lived workers.
#include "native/interaction/loopback_server.h"

#include "native/interaction/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace nimbra::native {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using loopback::reason;
using loopback::responseBytes;
using loopback::sameName;

// The whole request header, from its first byte (or from the connection's
// start), must arrive within this limit.
constexpr auto kHeaderLimit = 5s;
// The body, once the header is in; and each response's write.
constexpr auto kReadLimit = 10s;
constexpr auto kWriteLimit = 10s;
// A kept-alive connection waits this long for its next request.
constexpr auto kIdleLimit = 10s;

constexpr std::size_t kMaxHeaderBytes = 8192;
// The most of a body that is read; a longer one is answered and the
// connection closed, so a browser sees the answer rather than a reset.
constexpr std::size_t kDrainBytes = 64 * 1024;
// Connections the watcher keeps at most; a new one pushes out the one whose
// deadline comes first. Refused connections are kept apart, in a table of
// their own whose oldest a new refused one pushes out, so another user's
// connections never take the place of the person's.
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kMaxRefused = 64;
// Connections taken from the listener per round, so that a flood of them
// never keeps the watcher from the requests already open.
constexpr int kAcceptsPerRound = 64;
constexpr std::size_t kMaxWorkers = 16;

// A socket descriptor that closes with its owner and moves with it.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One connection and the request it is reading.
struct Connection {
    OwnedFd fd;
    std::string in;
    Clock::time_point deadline;
    bool started = false;        // a byte of the current request arrived
    std::size_t headerEnd = 0;   // bytes of the parsed header, 0 until parsed
    std::size_t bodyWanted = 0;  // body bytes still to read into `in`
    bool closeAfter = false;
    bool ended = false;  // the client has ended its side: `in` holds all it will send
    bool fresh = false;  // just back from a worker
    BrowserRequest request;
    std::optional<BrowserResponse> refusal;  // a refused connection's answer, in place of the handler's

    void close() { fd.reset(); }
};

// Writes all bytes to a non-blocking socket before the deadline.
bool writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
    return true;
}

// A bare answer for a request that never reached the pages.
void refuse(Connection& c, int status) {
    BrowserResponse response;
    response.status = status;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = reason(status);
    (void)writeAll(c.fd.get(), responseBytes(response, false, true), Clock::now() + 1s);
    c.close();
}

bool takeRequest(Connection& c, bool& ready);

// Answers a refused connection's whole request with its refusal on the
// watching thread, without waiting for a client that does not read, and
// closes it; the request was read whole, so the close is no reset.
void answerRefusal(Connection& c) {
    const bool head = c.request.method == "HEAD";
    if (writeAll(c.fd.get(), responseBytes(*c.refusal, head, true), Clock::now())) ::shutdown(c.fd.get(), SHUT_WR);
    c.close();
}

// Reads what arrived; answers false when the connection is to be dropped.
// A complete request leaves `ready` set. A client may end its side of the
// connection right after a request: that request is still answered.
bool readRequest(Connection& c, bool& ready) {
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n == 0) {
            c.ended = true;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        if (!c.started) {
            c.started = true;
            c.deadline = std::min(c.deadline, Clock::now() + kHeaderLimit);
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.size() > kMaxHeaderBytes + kDrainBytes + sizeof buf) break;
    }
    if (!takeRequest(c, ready)) return false;
    return ready || !c.ended;
}

// Parses what `in` holds so far, as readRequest.
bool takeRequest(Connection& c, bool& ready) {
    if (c.headerEnd == 0) {
        auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.in.size() > kMaxHeaderBytes) {
                refuse(c, 431);
                return false;
            }
            return true;
        }
        if (end + 4 > kMaxHeaderBytes) {
            refuse(c, 431);
            return false;
        }
        loopback::RequestHead head;
        if (!loopback::parseRequestHead(std::string_view(c.in).substr(0, end + 2), head)) {
            refuse(c, 400);
            return false;
        }
        c.request = std::move(head.request);
        c.closeAfter = head.closeAfter || head.bodyLength > kDrainBytes;
        c.bodyWanted = std::min(head.bodyLength, kDrainBytes);
        c.headerEnd = end + 4;
        c.deadline = Clock::now() + kReadLimit;
        if (c.bodyWanted > 0 && sameName(c.request.header("Expect"), "100-continue") && c.in.size() == c.headerEnd)
            (void)writeAll(c.fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + 1s);
    }
    ready = c.in.size() >= c.headerEnd + c.bodyWanted;
    return true;
}

}  // namespace

struct LoopbackServer::Impl {
    Handler handler;
    AcceptHook accept;
    int listener = -1;
    int wake = -1;
    std::thread watcher;

    std::mutex mu;
    bool stopping = false;
    std::deque<Connection> returned;  // kept-alive connections back from workers
    std::deque<Connection> ready;     // complete requests waiting for a worker
    std::size_t workers = 0;

    ~Impl() {
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
    }

    void poke() {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    void watch(std::shared_ptr<Impl> self);
    void dispatch(std::shared_ptr<Impl> self, Connection c);
    void work();
    void serve(Connection& c);
};

void LoopbackServer::Impl::watch(std::shared_ptr<Impl> self) {
    std::list<Connection> open;
    std::list<Connection> refused;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (stopping) break;
            while (!returned.empty()) {
                open.push_back(std::move(returned.front()));
                returned.pop_front();
            }
        }
        // A kept-alive connection may already hold its next request whole.
        for (auto it = open.begin(); it != open.end();) {
            bool ready = false;
            if (!it->fresh) {
                ++it;
                continue;
            }
            it->fresh = false;
            if (it->in.empty()) {
                ++it;
            } else if (!takeRequest(*it, ready)) {
                it->close();
                it = open.erase(it);
            } else if (ready) {
                dispatch(self, std::move(*it));
                it = open.erase(it);
            } else if (it->ended) {
                it->close();
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        const auto now = Clock::now();
        auto next = now + kIdleLimit;
        for (auto* list : {&open, &refused}) {
            for (auto it = list->begin(); it != list->end();) {
                if (it->deadline <= now) {
                    it->close();
                    it = list->erase(it);
                    continue;
                }
                next = std::min(next, it->deadline);
                ++it;
            }
        }
        fds.clear();
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({wake, POLLIN, 0});
        for (const auto& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
        for (const auto& c : refused) fds.push_back({c.fd.get(), POLLIN, 0});
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;

        if (fds[1].revents != 0) {
            uint64_t n;
            (void)!::read(wake, &n, sizeof n);
        }
        std::size_t at = 2;
        for (auto it = open.begin(); it != open.end(); ++at) {
            if (fds[at].revents == 0) {
                ++it;
                continue;
            }
            bool ready = false;
            if (!readRequest(*it, ready)) {
                it->close();
                it = open.erase(it);
                continue;
            }
            if (!ready) {
                ++it;
                continue;
            }
            dispatch(self, std::move(*it));
            it = open.erase(it);
        }
        for (auto it = refused.begin(); it != refused.end(); ++at) {
            bool ready = false;
            if (fds[at].revents == 0) {
                ++it;
            } else if (!readRequest(*it, ready)) {
                it->close();
                it = refused.erase(it);
            } else if (ready) {
                answerRefusal(*it);
                it = refused.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[0].revents != 0) {
            for (int accepted = 0; accepted < kAcceptsPerRound; ++accepted) {
                sockaddr_in peer{};
                socklen_t peerLen = sizeof peer;
                int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                std::optional<BrowserResponse> refusal;
                if (accept) {
                    sockaddr_in local{};
                    socklen_t localLen = sizeof local;
                    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
                        ::close(fd);
                        continue;
                    }
                    refusal = accept(peer, local);
                }
                auto& table = refusal ? refused : open;
                if (refusal && refused.size() >= kMaxRefused) {
                    refused.front().close();
                    refused.pop_front();
                } else if (!refusal && open.size() >= kMaxConnections) {
                    auto first = std::min_element(open.begin(), open.end(),
                                                  [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
                    first->close();
                    open.erase(first);
                }
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                Connection c;
                c.fd = OwnedFd(fd);
                c.refusal = std::move(refusal);
                c.deadline = Clock::now() + kHeaderLimit;
                table.push_back(std::move(c));
            }
        }
    }
    open.clear();
    refused.clear();
    std::lock_guard lock(mu);
    returned.clear();
}

void LoopbackServer::Impl::dispatch(std::shared_ptr<Impl> self, Connection c) {
    std::lock_guard lock(mu);
    ready.push_back(std::move(c));
    if (workers >= kMaxWorkers) return;
    ++workers;
    std::thread([self] { self->work(); }).detach();
}

void LoopbackServer::Impl::work() {
    for (;;) {
        Connection c;
        {
            std::lock_guard lock(mu);
            if (ready.empty()) {
                --workers;
                return;
            }
            c = std::move(ready.front());
            ready.pop_front();
        }
        serve(c);
        if (c.fd.get() < 0) continue;
        std::lock_guard lock(mu);
        if (stopping) {
            c.close();
            continue;
        }
        returned.push_back(std::move(c));
        poke();
    }
}

void LoopbackServer::Impl::serve(Connection& c) {
    const std::string body = c.in.substr(c.headerEnd, c.bodyWanted);
    c.in.erase(0, c.headerEnd + c.bodyWanted);
    c.request.readBody = [&body](std::size_t limit) -> Result<std::string> { return body.substr(0, limit); };
    BrowserResponse response;
    handler(c.request, response);
    if (c.ended && c.in.empty()) c.closeAfter = true;
    const bool head = c.request.method == "HEAD";
    if (!writeAll(c.fd.get(), responseBytes(response, head, c.closeAfter), Clock::now() + kWriteLimit) ||
        c.closeAfter) {
        c.close();
        return;
    }
    c.started = !c.in.empty();
    c.headerEnd = 0;
    c.bodyWanted = 0;
    c.request = BrowserRequest{};
    c.deadline = Clock::now() + (c.started ? kHeaderLimit : kIdleLimit);
    c.fresh = true;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler) {
    return start(std::move(handler), nullptr);
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler, AcceptHook accept) {
    auto impl = std::make_shared<Impl>();
    impl->handler = std::move(handler);
    impl->accept = std::move(accept);
    impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->listener < 0 || impl->wake < 0) return failPlain("native review listen failed on 127.0.0.1");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listener, SOMAXCONN) != 0 ||
        ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return failPlain("native review listen failed on 127.0.0.1");
    const int port = ntohs(addr.sin_port);
    impl->watcher = std::thread([impl] { impl->watch(impl); });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(impl, "127.0.0.1:" + std::to_string(port)));
}

LoopbackServer::~LoopbackServer() {
    close();
}

void LoopbackServer::close() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopping) return;
        impl_->stopping = true;
        impl_->poke();
    }
    if (impl_->watcher.joinable()) impl_->watcher.join();
    // The port stops answering now; requests already with a worker finish in
    // the background and their connections are then closed.
    ::close(impl_->listener);
    impl_->listener = -1;
}

}  // namespace nimbra::native
