// The native service client.
#include "nativebridge/client.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "nativebridge/framing.h"
#include "nativebridge/handover.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/process.h"
#include "nativebridge/relay_client.h"
#include "nativebridge/release.h"
#include "nativebridge/start_linux.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

constexpr auto kDialTimeout = std::chrono::milliseconds(500);
constexpr auto kShortExchange = std::chrono::seconds(1);
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kReadyWait = std::chrono::seconds(12);
// The longest wait for a started process that is still alive but not answering yet.
constexpr auto kSlowStartWait = std::chrono::minutes(2);
constexpr auto kStoppingWait = std::chrono::seconds(5);
constexpr std::size_t kRelayPiece = 65536;

Request makeRequest(std::string_view act) {
    Request r;
    r.action = std::string(act);
    return r;
}

fault::Error connectionLost(std::optional<fault::Error> cause = std::nullopt) {
    if (cause) return fault::Error::wrapCoded("native_service_connection_lost", 503, *cause);
    return fault::Error("native_service_connection_lost", 503);
}

// Copies the host's input into legacy frames until it ends, or until stop is
// woken. finished is set as soon as the copy is over, before the end frame.
Result<void> copyInput(int input, FrameWriter& writer, const Waker& stop, std::atomic<bool>& finished) {
    std::vector<char> buffer(kRelayPiece);
    auto done = [&](Result<void> r) {
        finished = true;
        return r;
    };
    for (;;) {
        pollfd p[2] = {{input, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return done(std::unexpected(sysError("poll", errno)));
        }
        if (p[1].revents & POLLIN) return {};
        ssize_t n = ::read(input, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return done(std::unexpected(sysError("read input", errno)));
        }
        if (n == 0) return done({});
        auto sent = writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!sent) return done(std::unexpected(connectionLost(sent.error())));
    }
}

// The relay of a connection without relay control: input as legacy frames,
// output as the raw bytes that follow the response line.
Result<void> legacyRelay(const Context& ctx, Connection& conn, int input, int output) {
    FrameWriter writer(conn);
    InterruptOnCancel tie(ctx, conn.handle());
    Waker stop;
    std::atomic<bool> finished{false};
    Result<void> inputResult;
    std::thread inputTask([&] {
        inputResult = copyInput(input, writer, stop, finished);
        if (finished) (void)writer.closeWrite();
    });
    // Whatever ends the relay stops the input task: its wait on the host's input
    // is woken, and a write blocked on the connection fails.
    struct StopInput {
        const Waker& stop;
        Connection& conn;
        std::thread& task;
        ~StopInput() {
            if (!task.joinable()) return;
            stop.notify();
            conn.interrupt();
            task.join();
        }
    } stopInput{stop, conn, inputTask};

    std::vector<char> buffer(kRelayPiece);
    for (;;) {
        auto n = conn.read(buffer);
        if (!n) {
            if (ctx.cancelled()) return std::unexpected(canceledError());
            return std::unexpected(connectionLost(n.error()));
        }
        if (*n == 0) break;
        TRY(writeAllFd(output, std::string_view(buffer.data(), *n), "write output"));
    }
    if (finished) {
        // The copy is over; only the end frame may still be on its way.
        inputTask.join();
        return inputResult;
    }
    if (ctx.cancelled()) return std::unexpected(canceledError());
    return std::unexpected(connectionLost());
}

// The connect of a relay while no release switch can be due. With no desired
// release recorded and no pause marker, the status round trip of the ensure
// decides nothing the connect does not find out itself: a service of any
// release is the one to use, and a connect nobody answers means none runs.
// Nothing is returned when the full ensure must run first: a pause marker or a
// desired release is there (or cannot be inspected), or nobody serves the
// socket; the ensure then reports or repairs exactly that.
std::optional<Result<Exchanged>> connectWithoutSwitch(const Context& ctx, const Request& request,
                                                      const ServicePaths& dirs, const std::function<void()>& sent,
                                                      const std::function<void(Connection&)>& prepare) {
    auto paused = pauseMarkerExists(dirs.pauseMarker);
    if (!paused || *paused) return std::nullopt;
    if (auto pointer = GetDesiredRelease(dirs); pointer || !hasErrno(pointer.error(), ENOENT)) return std::nullopt;
    auto answer = exchange(ctx, request, dirs, std::nullopt, sent, prepare);
    if (!answer && isUnavailable(answer.error())) return std::nullopt;
    return answer;
}

}  // namespace

bool goingAway(const fault::Error& e) {
    return isEOF(e) || isUnexpectedEOF(e) || handoverExitPlatformError(e) || isTimeout(e);
}

namespace {

// Waits until nobody serves the socket any more. A service that still answers,
// or is in the middle of going away, keeps the wait going.
Result<void> waitForStop(const Context& ctx) {
    auto deadline = Clock::now() + kStoppingWait;
    for (;;) {
        auto status = Status(ctx);
        if (!status) {
            if (isPaused(status.error()) || isUnavailableService(status.error())) return {};
            if (!goingAway(status.error())) return std::unexpected(status.error());
        }
        if (Clock::now() >= deadline) return fail("native_service_still_stopping", 409);
        if (ctx.waitFor(kPoll)) return std::unexpected(canceledError());
    }
}

}  // namespace

Result<Exchanged> exchange(const Context& ctx, const Request& request, std::optional<Clock::time_point> deadline) {
    return exchange(ctx, request, TRY(paths()), deadline);
}

Result<Exchanged> exchange(const Context& ctx, const Request& request, const ServicePaths& dirs,
                           std::optional<Clock::time_point> deadline, const std::function<void()>& sent,
                           const std::function<void(Connection&)>& prepare) {
    auto conn = TRY(dial(ctx, dirs.socket, kDialTimeout));
    if (prepare) prepare(*conn);
    if (request.action == action::kStatus || request.action == action::kStop)
        conn->setDeadline(Clock::now() + kShortExchange);
    if (deadline) conn->setDeadline(*deadline);
    const bool carriesResult = request.action == action::kCommand || request.action == action::kConnectService;
    Response response;
    {
        InterruptOnCancel tie(ctx, conn->handle());
        auto failed = [&](const fault::Error& e) -> Result<Exchanged> {
            if (ctx.cancelled()) return std::unexpected(canceledError());
            return std::unexpected(e);
        };
        auto text = TRY(protocol::Encode(request));
        text += '\n';
        if (auto w = conn->writeAll(text); !w) {
            // A service that refuses a connection (busy) answers and closes
            // it without reading the request: its answer is still there.
            auto refusal = conn->readLine(kLineLimit);
            if (!refusal || !protocol::DecodeLenient(*refusal, response) || response.error.empty())
                return failed(w.error());
            return std::unexpected(fault::Error(response.error, static_cast<int>(response.status)));
        }
        if (sent) sent();
        auto line = conn->readLine(carriesResult ? kResultLineLimit : kLineLimit);
        if (!line) return failed(line.error());
        if (auto d = protocol::DecodeLenient(*line, response); !d) return failed(d.error());
    }
    if (!response.error.empty())
        return std::unexpected(fault::Error(response.error, static_cast<int>(response.status)));
    conn->setDeadline(std::nullopt);
    return Exchanged{std::move(conn), std::move(response)};
}

Result<Info> Status(const Context& ctx) {
    // Without its directory no service runs, nor was one stopped: a question
    // creates nothing (after the person removed the directory by hand, too).
    struct stat st {};
    if (const std::string directory = TRY(serviceDirectory()); ::lstat(directory.c_str(), &st) != 0 && errno == ENOENT)
        return std::unexpected(ErrUnavailable());
    auto answer = exchange(ctx, makeRequest(action::kStatus));
    if (answer) {
        answer->conn.reset();
        if (!answer->response.info) return failPlain("native service missing status");
        return decorateRelease(*answer->response.info);
    }
    if (isUnavailable(answer.error())) {
        auto dirs = TRY(paths());
        if (TRY(pauseMarkerExists(dirs.pauseMarker))) return std::unexpected(ErrPaused());
        return std::unexpected(ErrUnavailable());
    }
    return std::unexpected(answer.error());
}

Result<Info> SettledStatus(const Context& ctx) {
    auto status = Status(ctx);
    for (auto deadline = Clock::now() + kReadyWait; !status && goingAway(status.error()) && Clock::now() < deadline;) {
        if (ctx.waitFor(kPoll)) return std::unexpected(canceledError());
        status = Status(ctx);
    }
    return status;
}

Result<Info> ensureRaw(const Context& ctx, const Options& options) {
    auto dirs = TRY(paths());
    if (!options.explicitStart) {
        if (TRY(pauseMarkerExists(dirs.pauseMarker))) return std::unexpected(ErrPaused());
    } else {
        // A service that was just stopped may still be answering.
        if (TRY(pauseMarkerExists(dirs.pauseMarker))) TRY(waitForStop(ctx));
        TRY(removePauseMarker(dirs.pauseMarker));
    }

    // A service too busy to answer in time, or in the middle of going away,
    // either answers a later status or stops serving the socket.
    auto status = SettledStatus(ctx);
    if (status || !isUnavailableService(status.error())) return status;

    std::string executable = options.executable;
    if (executable.empty()) executable = TRY(executablePath());
    executable = TRY(selectedExecutable(executable));
    ProcessWatch started(TRY(startDaemon(executable)));

    // The started service is still coming up while nobody serves the socket yet,
    // and also while it serves it but has not answered a status within the
    // exchange's deadline: on a busy machine its first answer can take longer.
    // Past the ready wait, a started process that is still alive is still
    // coming up (a loaded machine can take that long to load and start it), up
    // to the slow-start limit; one that ended is a failed start.
    auto deadline = Clock::now() + kReadyWait;
    auto slowDeadline = Clock::now() + kSlowStartWait;
    for (;;) {
        status = Status(ctx);
        if (status || !(isUnavailableService(status.error()) || isTimeout(status.error()))) return status;
        auto now = Clock::now();
        if (now >= deadline && (now >= slowDeadline || !started.alive()))
            return failPlain("native service failed to become ready (" + dirs.directory + ")");
        if (ctx.waitFor(kPoll)) return std::unexpected(canceledError());
    }
}

Result<Info> EnsureLocked(const Context& ctx, const Options& options) {
    auto info = TRY(ensureRaw(ctx, options));
    if (info.switchState == "unavailable") return fail("native_release_pointer_unavailable", 409);
    if (info.switchState == "restart-required") {
        auto handed = HandoverLocked(ctx);
        if (handed.error) return std::unexpected(*handed.error);
        return handed.info;
    }
    return info;
}

Result<Info> Ensure(const Context& ctx, const Options& options) {
    auto lock = TRY(WaitUpdate(ctx));
    return EnsureLocked(ctx, options);
}

namespace {

// EnsureLocked for a new session: when the switch to the desired release is
// refused by the running instance's drain (an open request or person's
// choice, another host's session), that instance keeps running and serves the
// session; the switch waits for a later start or `service restart`.
Result<Info> ensureForSession(const Context& ctx) {
    auto info = TRY(ensureRaw(ctx, Options{}));
    if (info.switchState == "unavailable") return fail("native_release_pointer_unavailable", 409);
    if (info.switchState != "restart-required") return info;
    auto handed = HandoverLocked(ctx);
    if (!handed.error) return handed.info;
    if (!handed.info.instanceId.empty() && handed.info.instanceId == info.instanceId) {
        logLine("WARN", "native release switch postponed", handed.error->code());
        return info;
    }
    return std::unexpected(*handed.error);
}

}  // namespace

Result<void> Relay(const Context& ctx, const Profile& profile, std::string_view channel, int input, int output,
                   const RelayHooks& hooks) {
    Request request = makeRequest(action::kConnect);
    request.profile = profile;
    request.channel = std::string(channel);
    request.relayControlVersion = kRelayControlVersion;
    // Whatever the caller starts is made while the service works on the
    // connect's answer, not before the request nor after the answer. A
    // caller whose cancellation is a descriptor starts nothing for a connect
    // that waits only for its answer: that wait, and the session on one
    // thread after it, watch the descriptor themselves.
    bool started = false;
    auto start = [&] {
        if (started) return;
        started = true;
        if (hooks.connecting) hooks.connecting();
    };
    const bool watchesItself = hooks.cancelDescriptor >= 0 && hooks.takeCancel;
    std::function<void(Connection&)> watchCancel;
    if (watchesItself)
        watchCancel = [&hooks](Connection& conn) { conn.watchAlso(hooks.cancelDescriptor, hooks.takeCancel); };

    auto answer = [&]() -> Result<Exchanged> {
        // The service directory is made and checked once for the lock, the
        // marker, the release pointer and the socket of the connect.
        auto dirs = TRY(paths());
        auto lock = LockUpdate(dirs);
        if (!lock && lock.error().is("native_update_in_progress")) {
            start();
            lock = WaitUpdate(ctx, dirs);
        }
        if (!lock) return std::unexpected(lock.error());
        if (auto answer = connectWithoutSwitch(ctx, request, dirs, watchesItself ? std::function<void()>() : start,
                                               watchCancel))
            return std::move(*answer);
        start();
        TRY(ensureForSession(ctx));
        return exchange(ctx, request);
    }();
    if (!watchesItself) start();
    if (!answer && answer.error().is("native_service_draining")) {
        start();
        // A handover is under way: wait for the next instance.
        for (;;) {
            if (ctx.waitFor(kPoll)) return std::unexpected(canceledError());
            if (isUnavailable(answer.error())) {
                auto started = Ensure(ctx, Options{});
                if (!started && !isUnavailableService(started.error())) return std::unexpected(started.error());
            }
            answer = exchange(ctx, request);
            if (answer) break;
            if (!isUnavailable(answer.error()) && !answer.error().is("native_service_draining"))
                return std::unexpected(answer.error());
        }
    }
    if (!answer) return std::unexpected(answer.error());
    if (answer->response.relayControlVersion == kRelayControlVersion) {
        RelayHooks session = hooks;
        // A watcher already running takes the signals; nobody else may.
        if (started) session.cancelDescriptor = -1;
        return relayControlled(ctx, profile, channel, input, output,
                               std::shared_ptr<Connection>(std::move(answer->conn)), answer->response.info, {},
                               session);
    }
    start();
    return legacyRelay(ctx, *answer->conn, input, output);
}

namespace {
Result<protocol::Value> resultOf(Result<Exchanged> answer) {
    if (!answer) return std::unexpected(answer.error());
    answer->conn.reset();
    if (!answer->response.result) return failPlain("unexpected end of JSON input");
    return std::move(*answer->response.result);
}
}  // namespace

Result<protocol::Value> Command(const Context& ctx, const Profile& profile, const CommandInput& input) {
    Request request = makeRequest(action::kCommand);
    request.profile = profile;
    request.input = input;
    return resultOf(exchange(ctx, request));
}

Result<protocol::Value> ConnectService(const Context& ctx, const Profile& profile) {
    Request request = makeRequest(action::kConnectService);
    request.profile = profile;
    return resultOf(exchange(ctx, request));
}

Result<void> Stop(const Context& ctx) {
    auto dirs = TRY(paths());
    const bool pausedBefore = TRY(pauseMarkerExists(dirs.pauseMarker));
    TRY(writePauseMarker(dirs.pauseMarker));
    auto answer = exchange(ctx, makeRequest(action::kStop));
    // A socket another user serves stops nothing: the person's service, if it
    // runs, runs on behind it, so the stop fails, and the pause it wrote is
    // taken back, which would otherwise hold the person's next start off.
    if (!answer && answer.error().is(kServicePeerRefused)) {
        if (!pausedBefore) TRY(removePauseMarker(dirs.pauseMarker));
        return std::unexpected(answer.error());
    }
    if (answer || isUnavailable(answer.error())) return {};
    // The request was delivered, or its connection was accepted: a busy service
    // reads it late, and one that was stopping already ends the connection.
    if (goingAway(answer.error()) && !ctx.cancelled()) return waitForStop(ctx);
    return std::unexpected(answer.error());
}

}  // namespace nimbra::nativebridge
