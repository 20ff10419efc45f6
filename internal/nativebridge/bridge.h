// What both ends of the native service socket agree on: the request and
// response lines, the status record Info, profiles, channels and shared errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

inline constexpr int kProtocolVersion = 1;
// The relay control version a client asks for on "connect" and the service grants.
inline constexpr int kRelayControlVersion = 1;
// Longest request or response line, newline included.
inline constexpr std::size_t kLineLimit = 65536;

// Kinds of relayed session.
using Channel = std::string;
inline constexpr std::string_view kChannelMcp = "mcp";
inline constexpr std::string_view kChannelHost = "host";

namespace action {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kConnectService = "connect-service";
inline constexpr std::string_view kHandover = "handover";
inline constexpr std::string_view kHandoverDrain = "handover-drain";
// Answered with the service's proof (service_proof.h); the connection's next
// line is then its request.
inline constexpr std::string_view kProve = "prove";
}  // namespace action

// Which profile a request addresses.
struct Profile {
    std::string configurationPath;  // configured profiles: absolute configuration file
    std::string dataDirectory;      // local-only profiles: absolute data directory
    bool localOnly = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("configurationPath", &Profile::configurationPath, protocol::kOmitEmpty),
        protocol::field("dataDirectory", &Profile::dataDirectory, protocol::kOmitEmpty),
        protocol::field("localOnly", &Profile::localOnly, protocol::kOmitEmpty),
    };
};

// A menu command for the profile's runtime.
struct CommandInput {
    std::string command;
    std::string language;
    int64_t stage = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("command", &CommandInput::command, protocol::kOmitEmpty),
        protocol::field("language", &CommandInput::language, protocol::kOmitEmpty),
        protocol::field("stage", &CommandInput::stage, protocol::kOmitEmpty),
    };
};

// How the service is managed.
struct Lifecycle {
    std::string mode;
    std::string manager;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("mode", &Lifecycle::mode),
        protocol::field("manager", &Lifecycle::manager, protocol::kOmitEmpty),
    };
};

// The service's status record. The service fills the first six members and
// lifecycle; the client adds the release members when it reads the status.
struct Info {
    int64_t protocolVersion = 0;
    std::string instanceId;
    int64_t pid = 0;
    std::string endpoint;
    std::string executable;
    std::string releaseId;
    std::string installedReleaseId;
    std::string installedExecutable;
    std::string pendingReleaseId;
    std::string pendingExecutable;
    std::string switchState;
    std::string releaseIssue;
    Lifecycle lifecycle;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("protocolVersion", &Info::protocolVersion),
        protocol::field("instanceId", &Info::instanceId),
        protocol::field("pid", &Info::pid),
        protocol::field("endpoint", &Info::endpoint),
        protocol::field("executable", &Info::executable),
        protocol::field("releaseId", &Info::releaseId, protocol::kOmitEmpty),
        protocol::field("installedReleaseId", &Info::installedReleaseId, protocol::kOmitEmpty),
        protocol::field("installedExecutable", &Info::installedExecutable, protocol::kOmitEmpty),
        protocol::field("pendingReleaseId", &Info::pendingReleaseId, protocol::kOmitEmpty),
        protocol::field("pendingExecutable", &Info::pendingExecutable, protocol::kOmitEmpty),
        protocol::field("switchState", &Info::switchState, protocol::kOmitEmpty),
        protocol::field("releaseIssue", &Info::releaseIssue, protocol::kOmitEmpty),
        protocol::field("lifecycle", &Info::lifecycle),
    };
};

// The one request line a client writes on every connection.
struct Request {
    int64_t version = kProtocolVersion;
    std::string action;
    Profile profile;
    Channel channel;
    CommandInput input;
    int64_t relayControlVersion = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &Request::version),
        protocol::field("action", &Request::action),
        protocol::field("profile", &Request::profile),
        protocol::field("channel", &Request::channel, protocol::kOmitEmpty),
        protocol::field("input", &Request::input),
        protocol::field("relayControlVersion", &Request::relayControlVersion, protocol::kOmitEmpty),
    };
};

// The one response line the service writes; error is set exactly on failure.
struct Response {
    std::optional<Info> info;
    std::string error;
    int64_t status = 0;
    std::optional<protocol::Value> result;
    int64_t relayControlVersion = 0;
    std::string proof;  // "prove": the service's proof

    static constexpr auto jsonFields = std::tuple{
        protocol::field("info", &Response::info),
        protocol::field("error", &Response::error, protocol::kOmitEmpty),
        protocol::field("status", &Response::status, protocol::kOmitEmpty),
        protocol::field("result", &Response::result),
        protocol::field("relayControlVersion", &Response::relayControlVersion, protocol::kOmitEmpty),
        protocol::field("proof", &Response::proof, protocol::kOmitEmpty),
    };
};

// The response that reports a failure: the code and status of its first coded
// Error, or internal_error and 503 for an error of another kind.
Response errorResponse(const fault::Error& e);

// The service is stopped: the pause marker exists (exit code 75 on the command line).
fault::Error ErrPaused();
// Nobody serves the socket and the service is not paused.
fault::Error ErrUnavailable();
bool isPaused(const fault::Error& e);
bool isUnavailableService(const fault::Error& e);

// One structured log line on standard error: local time, level, message, code
// and, when not empty, the attribute error: a quoted text in which quote,
// backslash, control characters and bytes that are not UTF-8 are escaped
// (\", \\, \n, \xff), so that the line stays one line of text that
// names exactly the bytes it was given.
void logLine(std::string_view level, std::string_view message, std::string_view code,
             std::string_view error = {});

// text quoted and escaped as logLine writes its attribute error.
std::string logQuoted(std::string_view text);

}  // namespace nimbra::nativebridge
