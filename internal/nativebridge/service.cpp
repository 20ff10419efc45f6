// The service loop: accepting connections, the dispatch of each request
// line, the commands and the handover drain, and the service's whole life.
#include "nativebridge/service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "nativebridge/bootstrap_linux.h"
#include "nativebridge/drain_service.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/release.h"
#include "nativebridge/service_instance.h"
#include "nativebridge/service_memory.h"
#include "nativebridge/service_proof.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

// How long a busy refusal may take to write (a fresh socket takes it at once).
constexpr auto kBusyWrite = std::chrono::seconds(1);

}  // namespace

std::vector<std::shared_ptr<ProfileServers>> Service::openProfiles() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<ProfileServers>> out;
    for (const auto& [key, slot] : profiles_)
        if (slot.servers) out.push_back(slot.servers);
    return out;
}

// One worker at a time waits for the next connection. The one that accepts
// a connection hands the waiting to another worker and then serves the
// connection itself: the thread that woke for the client answers it, and the
// next one's wake-up overlaps that answer instead of delaying it. When no
// worker can take the waiting, the connection is refused as busy and this
// worker goes on waiting: serving it here would leave nobody accepting for
// as long as the session lasts.
void Service::accept(int listener, const std::shared_ptr<Waker>& waker) {
    // Accepting ends with the lifecycle, or a failure ends the lifecycle.
    auto stop = [this](std::optional<fault::Error> failure) {
        const bool failed = failure.has_value();
        {
            std::lock_guard lock(mu_);
            if (failure && !acceptFailure_) acceptFailure_ = std::move(failure);
            accepting_ = false;
        }
        acceptEnded_.notify_all();
        if (failed) lifecycle_.cancel();
    };
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {waker->fd(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno != EINTR) return stop(sysError("poll", errno));
        if (lifecycle_.cancelled()) return stop(std::nullopt);
        if (r <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return stop(sysError("accept", errno));
        }
        if (auto peer = checkPeer(fd); !peer) {
            // The socket is 0600 in a 0700 directory; this only holds if one of them was loosened.
            ::close(fd);
            logLine("WARN", "native service refused a connection", "native_service_peer_refused",
                    peer.error().text());
            continue;
        }
        auto conn = std::make_shared<Connection>(UniqueFd(fd));
        bool handedOn = false;
        {
            std::lock_guard lock(mu_);
            if (lifecycle_.cancelled()) break;  // conn closes as it goes out of scope
            try {
                tasks_.spawn([this, listener, waker] { accept(listener, waker); });
                handedOn = true;
                conns_.insert(conn->handle());
            } catch (const std::system_error&) {
            }
        }
        if (!handedOn) {
            refuseBusy(*conn);
            continue;
        }
        handle(conn);
        return;
    }
    stop(std::nullopt);
}

// The answer is written without reading the request: a client that finds
// the connection closed before its request went out still reads it.
void Service::refuseBusy(Connection& conn) {
    conn.setDeadline(Clock::now() + kBusyWrite);
    (void)respond(conn, errorResponse(fault::Error(std::string(kServiceBusy), 503)));
    logLine("WARN", "native service refused a connection: no thread can start", kServiceBusy, "");
}

Result<void> Service::serve(UniqueFd& listener) {
    auto waker = std::make_shared<Waker>();
    uint64_t wakeId = lifecycle_.onCancel([waker] { waker->notify(); });
    {
        std::unique_lock lock(mu_);
        accepting_ = true;
        try {
            tasks_.spawn([this, fd = listener.get(), waker] { accept(fd, waker); });
        } catch (const std::system_error&) {
            lock.unlock();
            accept(listener.get(), waker);
            lock.lock();
        }
        acceptEnded_.wait(lock, [this] { return !accepting_; });
    }
    // From now on nobody is served: a client finds the socket refused (and a
    // handover sees the old instance gone) instead of waiting for an answer.
    listener.reset();
    {
        // The stop: every open connection is woken; its task removes and closes it.
        std::lock_guard lock(mu_);
        for (const auto& handle : conns_) handle->interrupt();
    }
    tasks_.wait();
    lifecycle_.removeCallback(wakeId);
    for (auto& [key, slot] : profiles_)
        if (slot.servers) slot.servers->close();
    if (acceptFailure_) return std::unexpected(*acceptFailure_);
    return {};
}

Result<void> Service::respond(Connection& conn, const Response& response) {
    auto text = TRY(protocol::Encode(response));
    text += '\n';
    return conn.writeAll(text);
}

void Service::handle(std::shared_ptr<Connection> conn) {
    struct Exit {
        Service& s;
        std::shared_ptr<Connection>& conn;
        ~Exit() {
            std::lock_guard lock(s.mu_);
            s.conns_.erase(conn->handle());
            // Shut down rather than closed: a drain may still hold the relay's
            // packet writer, and a write must fail, not reach a reused descriptor.
            // The last owner closes it.
            conn->interrupt();
        }
    } exit{*this, conn};

    Request request;
    // A client that cannot ask the kernel who serves the socket asks for the
    // proof first: once, before its request, which is the connection's next
    // line. The peer was checked on accept, so only this user's processes,
    // which may read the key anyway, are given it.
    for (bool proved = false;;) {
        conn->setDeadline(Clock::now() + options_.requestTimeout);
        auto line = conn->readLine();
        if (!line) return;
        conn->setDeadline(std::nullopt);
        request = Request{};
        request.version = 0;
        if (!protocol::DecodeLenient(*line, request) || request.version != kProtocolVersion) {
            (void)respond(*conn, errorResponse(fault::Error("native_service_protocol_mismatch", 409)));
            return;
        }
        if (request.action != action::kProve) break;
        if (proved) {
            (void)respond(*conn, errorResponse(fault::Error("native_service_action_invalid", 400)));
            return;
        }
        proved = true;
        Response proof;
        proof.proof = proofOf(proofKey_);
        if (!respond(*conn, proof)) return;
    }
    const std::string& act = request.action;
    if (act == action::kStatus) {
        Response ok;
        ok.info = info_;
        (void)respond(*conn, ok);
    } else if (act == action::kStop) {
        auto dirs = paths();
        Result<void> written = dirs ? writePauseMarker(dirs->pauseMarker) : Result<void>(dirs.error());
        if (!written) {
            (void)respond(*conn, errorResponse(fault::Error("native_service_pause_failed", 500)));
            return;
        }
        Response ok;
        ok.info = info_;
        (void)respond(*conn, ok);
        {
            // Every session is cut before anything of it is cancelled, so no
            // call under way sends the host the failure of its cancellation:
            // the relays answer what is still open with the stopped service's
            // code instead.
            std::lock_guard lock(mu_);
            for (const auto& handle : conns_)
                if (handle != conn->handle()) handle->interrupt();
        }
        lifecycle_.cancel();
    } else if (act == action::kConnect) {
        if (request.channel != kChannelMcp && request.channel != kChannelHost) {
            (void)respond(*conn, errorResponse(fault::Error("native_service_channel_invalid", 400)));
        } else if (request.relayControlVersion == kRelayControlVersion) {
            connectControlled(conn, request);
        } else {
            connect(*conn, request);
        }
    } else if (act == action::kCommand || act == action::kConnectService) {
        runCommand(*conn, request);
    } else if (act == action::kHandover || act == action::kHandoverDrain) {
        handover(*conn);
    } else {
        (void)respond(*conn, errorResponse(fault::Error("native_service_action_invalid", 400)));
    }
}

void Service::runCommand(Connection& conn, const Request& request) {
    LegacyRegistration registration(registry_);
    if (!registration.ok()) {
        (void)respond(conn, errorResponse(fault::Error("native_service_draining", 409)));
        return;
    }
    if (request.profile.localOnly) {
        (void)respond(conn, errorResponse(fault::Error("native_runtime_required", 400)));
        return;
    }
    auto servers = profile(request.profile, kChannelMcp);
    if (!servers) {
        (void)respond(conn, errorResponse(servers.error()));
        return;
    }
    auto value = request.action == action::kCommand ? (*servers)->command(request.input, lifecycle_)
                                                    : (*servers)->connectService(lifecycle_);
    if (!value) {
        (void)respond(conn, errorResponse(value.error()));
        return;
    }
    auto text = protocol::Encode(*value);
    if (!text) {
        (void)respond(conn, errorResponse(fault::Error("internal_error", 500)));
        return;
    }
    Response ok;
    ok.result = protocol::Value(protocol::Raw{std::move(*text)});
    (void)respond(conn, ok);
}

void Service::handover(Connection& conn) {
    Context drainCtx = lifecycle_.child();
    // A requester that closes its connection, or writes anything, abandons the drain.
    std::thread watcher([&] {
        char byte;
        (void)conn.read(std::span<char>(&byte, 1));
        drainCtx.cancel();
    });
    DrainCounts counts{
        .pendingHostNotifications =
            [this] {
                int64_t sum = 0;
                for (const auto& servers : openProfiles()) sum += servers->pendingHostNotifications();
                return sum;
            },
        .pendingChoices =
            [this] {
                int64_t sum = 0;
                for (const auto& servers : openProfiles()) sum += servers->pendingInteractions();
                return sum;
            },
    };
    auto drained = registry_.drain(drainCtx, counts);
    if (drained) {
        Response ok;
        ok.info = info_;
        (void)respond(conn, ok);
    } else {
        (void)respond(conn, errorResponse(drained.error()));
    }
    // The answer is out (it stays readable); the watcher's read ends here.
    conn.interrupt();
    watcher.join();
    drainCtx.cancel();
    if (drained) lifecycle_.cancel();
}

namespace {

// Ends a context when the scope is left.
struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.cancel(); }
};

// Removes the socket (when it is still ours) when the scope is left.
struct RemoveSocketOnExit {
    std::string path;
    ~RemoveSocketOnExit() { cleanupEndpoint(path); }
};

Result<void> refuseWhilePaused(const std::string& marker) {
    if (TRY(pauseMarkerExists(marker))) return std::unexpected(ErrPaused());
    return {};
}

}  // namespace

Result<void> runService(const Context& ctx, ServiceOptions options) {
    auto dirs = TRY(paths());
    auto lock = TRY(acquireServiceLock(ctx, dirs.directory, options.foreground, options.lockWait));
    if (options.foreground) TRY(removePauseMarker(dirs.pauseMarker));
    TRY(refuseWhilePaused(dirs.pauseMarker));

    auto instance = TRY(randomHex(16));
    CancelOnExit lifecycle{ctx.child()};
    auto executable = TRY(executablePath());
    Info info;
    info.protocolVersion = kProtocolVersion;
    info.instanceId = instance;
    info.pid = ::getpid();
    info.endpoint = dirs.socket;
    info.executable = executable;
    info.releaseId = releaseID(executable);
    info.lifecycle =
        linuxTransientBootstrap() ? Lifecycle{"managed", "systemd-transient"} : Lifecycle{"environment-managed", ""};
    std::string artifactDirectory = joinPath(dirName(executable), "dist");

    if (lifecycle.ctx.cancelled()) return std::unexpected(canceledError());
    TRY(refuseWhilePaused(dirs.pauseMarker));
    auto proofKey = TRY(ensureProofKey(dirs.directory));
    auto listener = TRY(listen(dirs.socket));
    RemoveSocketOnExit removeSocket{dirs.socket};
    // A stop that wrote the marker while this service was starting ends the start.
    TRY(refuseWhilePaused(dirs.pauseMarker));

    // Many hosts' connections, each on threads of its own, share a few arenas,
    // and what they free goes back to the system.
    limitAllocatorArenas();
    FreeMemoryReturn freeMemoryReturn;
    // A connection, its session's feeder and its first call each start on a
    // worker made ready here, not on a thread made while the client waits.
    threadpool::prepare(kReadyWorkers);
    Service service(std::move(options), lifecycle.ctx, std::move(info), std::move(artifactDirectory),
                    std::move(proofKey));
    return service.serve(listener);
}

Result<void> Run(const Context& ctx, ServiceHooks hooks) {
    TRY(readServiceBootstrap());
    ServiceOptions options;
    options.hooks = std::move(hooks);
    return runService(ctx, std::move(options));
}

Result<void> RunForeground(const Context& ctx, ServiceHooks hooks) {
    ServiceOptions options;
    options.hooks = std::move(hooks);
    options.foreground = true;
    return runService(ctx, std::move(options));
}
}  // namespace nimbra::nativebridge
