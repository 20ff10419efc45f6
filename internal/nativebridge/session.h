// The seam between the native service and what it serves: the byte stream of a
// relayed session, the servers of one profile, and the hooks that build them.
// The program that runs the service (cmd/nimbra) supplies the hooks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

// The byte stream of one relayed session as the serving side sees it. Chunk
// boundaries carry no meaning: an MCP session cuts JSON-RPC lines out of it, a
// host session trusted host lines. One reader and one writer may use it at the
// same time.
class SessionStream {
public:
    virtual ~SessionStream() = default;
    // Up to buffer.size() bytes of the session's input; 0 when the input ended.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
    // Writes every byte to the session's output. The output ends when the
    // serving call returns (the service then closes the connection).
    virtual Result<void> write(std::string_view bytes) = 0;
    // Writes one whole line of the MCP session with its method and id, as
    // mcp::Stream::writeMessage gives them.
    virtual Result<void> writeMessage(std::string_view line, std::string_view /*method*/, std::string_view /*id*/) {
        return write(line);
    }
    // The session has written its last bytes (its input ended and every
    // answer is out): the output may end now, before the serving call has
    // torn the session down, so that the client need not wait for that.
    // Nothing is written after it. By default the output ends on return.
    virtual void endOutput() {}
};

// What the service asks of one profile. A configured profile (one per
// canonical data directory and service endpoint) holds the data-directory
// store, the runtime and the full tool server; a local-only profile (one per
// canonical data directory) holds a store and, from its first "mcp" session on,
// the local-only tool server. Profiles live until the service stops.
//
// prepare is called under the service mutex; every other method may run on
// several threads at once, one per connection (the pending counts also on the
// task of a handover).
class ProfileServers {
public:
    virtual ~ProfileServers() = default;

    // Makes ready what a session or request on this channel needs before the
    // service answers it; a failure is answered to that connection. A
    // local-only profile builds its tool server at its first "mcp" call here.
    virtual Result<void> prepare(std::string_view channel);
    // Serves one MCP session until its input ends or ctx ends.
    virtual Result<void> serveMcp(SessionStream& stream, const Context& ctx) = 0;
    // Serves one trusted host session: requests already read are finished
    // after an orderly end of input; ctx ends when the connection broke.
    virtual Result<void> serveHost(SessionStream& stream, const Context& ctx) = 0;
    // Runs a menu command on the profile's runtime. Local-only profiles never
    // get here (the service refuses with native_runtime_required).
    virtual Result<protocol::Value> command(const CommandInput& input, const Context& ctx);
    // Connects the profile's runtime to the service.
    virtual Result<protocol::Value> connectService(const Context& ctx);
    // One round of replaying the data directory's host ingress queue. The
    // service calls it at once and then every 5 seconds, on one task per
    // canonical data directory (through the first profile that named it).
    virtual Result<void> drainIngress(const Context& ctx);
    // Person interactions open in this profile's tool servers (the local-only
    // and the full one, where present; PendingInteractions of each). A handover
    // is refused while the sum over all profiles is above zero. Asked once per
    // handover, after every relayed session has paused.
    virtual int64_t pendingInteractions();
    // Host notifications the profile's runtime has taken in and not yet
    // settled (none without a runtime). A handover waits until the sum over
    // all profiles is zero.
    virtual int64_t pendingHostNotifications();
    // Closes the tool servers, then the runtime. Called once, after every
    // session and request of the profile has ended.
    virtual void close() = 0;
};

// What the service asks the factory to open.
struct ProfileRequest {
    std::string dataDirectory;      // canonical data directory
    bool localOnly = false;         // no configuration, no runtime
    std::string configurationPath;  // configured profiles: the configuration file
    std::string endpoint;           // configured profiles: the configuration's service endpoint
    std::string artifactDirectory;  // "dist" beside the service's executable (the panel artifact)
    // Configured profiles: the configuration exactly as read and digested for
    // this profile, so the profile is built from what its digest records.
    protocol::Value configuration;
};

// What the service needs of a configuration file.
struct ProfileConfiguration {
    std::string dataDirectory;  // as written in the file
    std::string endpoint;
    // The whole configuration as its JSON value (protocol::ToValue of it). Its
    // digest, with dataDirectory replaced by the canonical directory, decides
    // whether a later connection matches the profile's first configuration.
    protocol::Value document;
};

using ConfigurationReader = std::function<Result<ProfileConfiguration>(const std::string& path)>;
// Opens a profile; called under the service mutex, once per profile key until
// it succeeds. A failure is answered to the connection that asked.
using ProfileFactory = std::function<Result<std::shared_ptr<ProfileServers>>(const ProfileRequest&)>;

struct ServiceHooks {
    ConfigurationReader readConfiguration;
    ProfileFactory openProfile;
};

// A synchronous in-memory pipe: write returns once the reader has taken every
// byte (or the reading end closed).
class Pipe {
public:
    // Fails with "io: read/write on closed pipe" once either end is closed.
    Result<void> write(std::string_view data);
    // 0 after the writing end closed normally; its error when closed with one.
    Result<std::size_t> read(std::span<char> buffer);
    void closeWrite(std::optional<fault::Error> error = std::nullopt);
    void closeRead();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string_view pending_;
    bool writeClosed_ = false;
    bool readClosed_ = false;
    std::optional<fault::Error> error_;
};

}  // namespace nimbra::nativebridge
