// The service instance the service's files share: its state, its
// connections' handling and its profiles. Only the service's own files
// (service.cpp, service_sessions.cpp, service_profiles.cpp) include it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "nativebridge/bridge.h"
#include "nativebridge/conn.h"
#include "nativebridge/drain_service.h"
#include "nativebridge/relay_tracking.h"
#include "nativebridge/service.h"
#include "nativebridge/session.h"
#include "threadpool/threadpool.h"

namespace nimbra::nativebridge {

// The refusal of a connection no thread can serve.
inline constexpr std::string_view kServiceBusy = "native_service_busy";
// Enough for a few hosts starting at once: each connection takes one worker,
// a host session a second, and a session's calls one more.
inline constexpr std::size_t kReadyWorkers = 6;

// A session holds its workers as long as it lasts: once its connect is
// answered (never before), the workers it took are made ready again for the
// next connection.
inline void replenishWorkers() { threadpool::prepare(kReadyWorkers); }

// The input of a session as the host-pipe feeder reads it.
struct SessionInput {
    std::function<Result<std::size_t>(std::span<char>)> read;
    // The input ended in order (the end frame or end packet was read).
    std::function<bool()> ended;
};

struct ProfileSlot {
    std::string digest;  // configured profiles: the configuration the servers were built from
    std::shared_ptr<ProfileServers> servers;
};

class Service {
public:
    Service(ServiceOptions options, Context lifecycle, Info info, std::string artifactDirectory, std::string proofKey)
        : options_(std::move(options)),
          lifecycle_(std::move(lifecycle)),
          info_(std::move(info)),
          artifactDirectory_(std::move(artifactDirectory)),
          proofKey_(std::move(proofKey)) {}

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
    // The key of the proofs to clients (service_proof.h).
    const std::string proofKey_;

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

}  // namespace nimbra::nativebridge
