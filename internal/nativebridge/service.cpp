// The service loop, the profile table, the ingress drain tasks and the
// per-connection request handling.
#include "nativebridge/service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "nativebridge/bootstrap_linux.h"
#include "nativebridge/bridge.h"
#include "nativebridge/conn.h"
#include "nativebridge/drain_service.h"
#include "nativebridge/framing.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/relay_tracking.h"
#include "nativebridge/release.h"
#include "nativebridge/service_memory.h"
#include "nativebridge/sysutil.h"
#include "threadpool/threadpool.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::size_t kHostPiece = 65536;
// The refusal of a connection no thread can serve, and how long its answer
// may take to write (a fresh socket takes it at once).
constexpr std::string_view kServiceBusy = "native_service_busy";
constexpr auto kBusyWrite = std::chrono::seconds(1);
constexpr auto kIngressInterval = std::chrono::seconds(5);
// Enough for a few hosts starting at once: each connection takes one worker,
// a host session a second, and a session's calls one more.
constexpr std::size_t kReadyWorkers = 6;

// The input of a legacy session: frames from the client; output goes straight
// to the connection and is never closed by the session itself.
class LegacyStream : public SessionStream {
public:
    LegacyStream(FrameReader& input, Connection& conn) : input_(input), conn_(conn) {}
    Result<std::size_t> read(std::span<char> buffer) override { return input_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return conn_.writeAll(bytes); }

private:
    FrameReader& input_;
    Connection& conn_;
};

// The input of a session as the host-pipe feeder reads it.
struct SessionInput {
    std::function<Result<std::size_t>(std::span<char>)> read;
    // The input ended in order (the end frame or end packet was read).
    std::function<bool()> ended;
};

// A host session reads what the feeder moved into the pipe.
class PipedStream : public SessionStream {
public:
    PipedStream(Pipe& input, SessionStream& output) : input_(input), output_(output) {}
    Result<std::size_t> read(std::span<char> buffer) override { return input_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return output_.write(bytes); }

private:
    Pipe& input_;
    SessionStream& output_;
};

// A relay-controlled host session: the input's lines in, data packets out.
class ControlledStream : public SessionStream {
public:
    ControlledStream(ControlledInput& input, RelayDrainState& state) : input_(input), state_(state) {}
    Result<std::size_t> read(std::span<char> buffer) override { return input_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return state_.outputWrite(bytes); }

private:
    ControlledInput& input_;
    RelayDrainState& state_;
};

// A session holds its workers as long as it lasts: once its connect is
// answered (never before), the workers it took are made ready again for the
// next connection.
void replenishWorkers() { threadpool::prepare(kReadyWorkers); }

struct ProfileSlot {
    std::string digest;  // configured profiles: the configuration the servers were built from
    std::shared_ptr<ProfileServers> servers;
};

class Service {
public:
    Service(ServiceOptions options, Context lifecycle, Info info, std::string artifactDirectory)
        : options_(std::move(options)),
          lifecycle_(std::move(lifecycle)),
          info_(std::move(info)),
          artifactDirectory_(std::move(artifactDirectory)) {}

    // Serves the listener until the lifecycle ends; returns once every task
    // has ended and the profiles are closed.
    Result<void> serve(UniqueFd& listener);

private:
    void accept(int listener, const std::shared_ptr<Waker>& waker);
    void refuseBusy(Connection& conn);
    void handle(std::shared_ptr<Connection> conn);
    Result<void> respond(Connection& conn, const Response& response);
    void connect(Connection& conn, const Request& request);
    void connectControlled(const std::shared_ptr<Connection>& conn, const Request& request);
    void runCommand(Connection& conn, const Request& request);
    void handover(Connection& conn);
    void serveHost(Connection& conn, const SessionInput& input, SessionStream& output, ProfileServers& servers);
    Result<std::shared_ptr<ProfileServers>> profile(const Profile& request, std::string_view channel);
    void drainIngress(std::shared_ptr<ProfileServers> servers);
    std::vector<std::shared_ptr<ProfileServers>> openProfiles();

    ServiceOptions options_;
    Context lifecycle_;
    const Info info_;
    const std::string artifactDirectory_;

    // Connections counted for a handover drain; its own mutex is never taken
    // while mu_ is held.
    ConnectionRegistry registry_;

    std::mutex mu_;  // guards the members below
    std::map<std::string, ProfileSlot> profiles_;
    std::set<std::shared_ptr<SocketHandle>> conns_;
    std::set<std::string> ingress_;
    // A worker waits for connections (until the lifecycle ends or accepting
    // fails); the failure that ended it, if one did.
    bool accepting_ = false;
    std::condition_variable acceptEnded_;
    std::optional<fault::Error> acceptFailure_;

    threadpool::TaskGroup tasks_;  // last: its tasks use everything above
};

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

    conn->setDeadline(Clock::now() + options_.requestTimeout);
    auto line = conn->readLine();
    if (!line) return;
    conn->setDeadline(std::nullopt);

    Request request;
    request.version = 0;
    if (!protocol::DecodeLenient(*line, request) || request.version != kProtocolVersion) {
        (void)respond(*conn, errorResponse(fault::Error("native_service_protocol_mismatch", 409)));
        return;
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

void Service::connect(Connection& conn, const Request& request) {
    LegacyRegistration registration(registry_);
    if (!registration.ok()) {
        (void)respond(conn, errorResponse(fault::Error("native_service_draining", 409)));
        return;
    }
    auto servers = profile(request.profile, request.channel);
    if (!servers) {
        (void)respond(conn, errorResponse(servers.error()));
        return;
    }
    FrameReader input(conn);
    Response ok;
    ok.info = info_;
    if (!respond(conn, ok)) return;
    replenishWorkers();
    if (request.channel == kChannelHost) {
        SessionInput frames{[&](std::span<char> b) { return input.read(b); }, [&] { return input.ended(); }};
        LegacyStream output(input, conn);
        serveHost(conn, frames, output, **servers);
        return;
    }
    LegacyStream stream(input, conn);
    (void)(*servers)->serveMcp(stream, lifecycle_);
}

void Service::connectControlled(const std::shared_ptr<Connection>& conn, const Request& request) {
    auto state = std::make_shared<RelayDrainState>(std::make_shared<RelayPacketWriter>(conn));
    RelayRegistration registration(registry_, state);
    if (!registration.ok()) {
        (void)respond(*conn, errorResponse(fault::Error("native_service_draining", 409)));
        return;
    }
    auto servers = profile(request.profile, request.channel);
    if (!servers) {
        (void)respond(*conn, errorResponse(servers.error()));
        return;
    }
    Response ok;
    ok.info = info_;
    ok.relayControlVersion = kRelayControlVersion;
    if (!respond(*conn, ok)) return;
    state->markReady();
    replenishWorkers();

    const bool host = request.channel == kChannelHost;
    ControlledInput input(conn, state, host, lifecycle_);
    if (host) {
        ControlledStream output(input, *state);
        SessionInput lines{[&](std::span<char> b) { return input.read(b); }, [&] { return input.ended(); }};
        serveHost(*conn, lines, output, **servers);
        return;
    }
    TrackedMcpStream stream(input, state, !request.profile.localOnly);
    (void)(*servers)->serveMcp(stream, lifecycle_);
}

void Service::serveHost(Connection& conn, const SessionInput& input, SessionStream& output, ProfileServers& servers) {
    Context host = lifecycle_.child();
    Pipe pipe;
    // The feeder reads ahead, so a connection that breaks while the host server
    // works is noticed at once and cancels the session; an orderly end lets the
    // server finish what it already read.
    threadpool::TaskGroup feeder;
    feeder.spawn([&] {
        std::vector<char> buffer(kHostPiece);
        for (;;) {
            auto n = input.read(buffer);
            if (!n || *n == 0) {
                if (!input.ended()) host.cancel();
                pipe.closeWrite();
                return;
            }
            if (!pipe.write(std::string_view(buffer.data(), *n))) {
                pipe.closeWrite();
                return;
            }
        }
    });
    PipedStream stream(pipe, output);
    (void)servers.serveHost(stream, host);
    host.cancel();
    pipe.closeRead();
    conn.interrupt();
    feeder.wait();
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

Result<std::shared_ptr<ProfileServers>> Service::profile(const Profile& request, std::string_view channel) {
    std::optional<ProfileConfiguration> configuration;
    std::string dataDirectory = request.dataDirectory;
    if (!request.localOnly) {
        if (!options_.hooks.readConfiguration) return failPlain("native service has no configuration reader");
        configuration = TRY(options_.hooks.readConfiguration(request.configurationPath));
        dataDirectory = configuration->dataDirectory;
    }
    auto directory = TRY(canonical(dataDirectory));
    std::string key = directory;
    if (configuration) {
        key += '\0';
        key += configuration->endpoint;
    }
    if (!options_.hooks.openProfile) return failPlain("native service has no profile factory");

    std::lock_guard lock(mu_);
    ProfileSlot& slot = profiles_[key];
    if (configuration) {
        auto digest = TRY(configurationDigest(configuration->document, directory));
        if (!slot.digest.empty() && slot.digest != digest) return fail("native_profile_configuration_conflict", 409);
        if (!slot.servers) {
            ProfileRequest open{directory,
                                false,
                                request.configurationPath,
                                configuration->endpoint,
                                artifactDirectory_,
                                configuration->document};
            slot.servers = TRY(options_.hooks.openProfile(open));
            slot.digest = digest;
        }
    } else if (!slot.servers) {
        slot.servers = TRY(options_.hooks.openProfile(ProfileRequest{directory, true, "", "", artifactDirectory_}));
    }
    TRY(slot.servers->prepare(channel));
    if (ingress_.insert(directory).second) {
        auto servers = slot.servers;
        try {
            tasks_.spawn([this, servers] { drainIngress(servers); });
        } catch (const std::system_error&) {
            // The profile stays open; the next request for it tries again to
            // start the task that takes its queued deliveries.
            ingress_.erase(directory);
            logLine("WARN", "native service refused a profile: no thread can start its ingress", kServiceBusy, "");
            return fail(std::string(kServiceBusy), 503);
        }
    }
    return slot.servers;
}

void Service::drainIngress(std::shared_ptr<ProfileServers> servers) {
    std::string lastCode;
    for (;;) {
        // Rounds start every interval, however long a round took, so a
        // delivery waits at most one interval for the round that takes it.
        const auto next = std::chrono::steady_clock::now() + kIngressInterval;
        auto round = servers->drainIngress(lifecycle_);
        if (round) {
            lastCode.clear();
        } else if (!lifecycle_.cancelled()) {
            std::string code(round.error().code());
            if (code != lastCode)
                logLine("WARN", "native host ingress resume failed", code, round.error().reason());
            lastCode = code;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (lifecycle_.waitFor(std::max(left, std::chrono::milliseconds(0)))) return;
    }
}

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
    Service service(std::move(options), lifecycle.ctx, std::move(info), std::move(artifactDirectory));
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
