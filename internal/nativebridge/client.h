// The client of the native service used by command processes: one request and
// response per connection, the status with its release state, making sure a
// service runs (starting it when nobody serves the socket), relaying a host's
// session, menu commands and the stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"
#include "nativebridge/conn.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/relay_client.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

// How to make sure a service runs.
struct Options {
    // Executable to start when no service runs; empty means the running executable.
    std::string executable;
    // The person asked for a start: a pause marker is removed, after waiting up
    // to 5 seconds for a service that is still stopping.
    bool explicitStart = false;
};

// A connection after its response line; the caller owns it (no deadline set)
// and the connection's buffer holds whatever followed the response line.
struct Exchanged {
    std::unique_ptr<Connection> conn;
    Response response;
};

// The longest answer line of "command" and "connect-service", whose results
// may be large: an action the service carried out is not reported as failed
// because its answer was long. Every other answer line must fit kLineLimit.
inline constexpr std::size_t kResultLineLimit = std::size_t{64} << 20;

// One request and its response. A response with an error becomes an Error of
// that code and status. "status" and "stop" get 1 second; a deadline given
// replaces it; the end of ctx closes the connection while the exchange runs.
Result<Exchanged> exchange(const Context& ctx, const Request& request,
                           std::optional<Clock::time_point> deadline = std::nullopt);
// The same on the socket of the service directory already made and checked;
// sent, when given, is called once the request line is written, while the
// service works on its answer; prepare, when given, on the connection before
// the request is written.
Result<Exchanged> exchange(const Context& ctx, const Request& request, const ServicePaths& dirs,
                           std::optional<Clock::time_point> deadline = std::nullopt,
                           const std::function<void()>& sent = {},
                           const std::function<void(Connection&)>& prepare = {});

// The running service's Info with the release members filled. Nobody serving
// the socket gives ErrPaused when the pause marker exists, else ErrUnavailable.
Result<Info> Status(const Context& ctx);
// Status, asked again while the service goes away or is too busy to answer
// (up to 12 seconds): a service that was just stopped reads as paused once it
// is gone, rather than as a failure.
Result<Info> SettledStatus(const Context& ctx);

// A running service of the desired release, started when needed; holds the
// update lock meanwhile. A running service of another release is replaced by
// the desired one through a handover.
Result<Info> Ensure(const Context& ctx, const Options& options);
// The same for callers that already hold the update lock. A desired release
// that cannot be used fails with native_release_pointer_unavailable.
Result<Info> EnsureLocked(const Context& ctx, const Options& options);
// A running service of whatever release. Without an explicit start the pause
// marker refuses with ErrPaused. A started service must answer within 12 seconds.
Result<Info> ensureRaw(const Context& ctx, const Options& options);

// Relays one session: the bytes of input go to the service's session, what
// the session writes goes to output, until the service ends the stream. The
// end of input ends the session's input; a service that goes away while the
// input is still open fails with native_service_connection_lost (503). With
// relay control (asked for on every connect) the session survives a handover
// to the next service instance. The caller's process must ignore SIGPIPE
// (output may be a pipe). The hooks are the caller's, at two moments of the
// relay.
Result<void> Relay(const Context& ctx, const Profile& profile, std::string_view channel, int input, int output,
                   const RelayHooks& hooks = {});

// A menu command on the profile's runtime inside the service.
Result<protocol::Value> Command(const Context& ctx, const Profile& profile, const CommandInput& input);
// Connects the profile's runtime to the service.
Result<protocol::Value> ConnectService(const Context& ctx, const Profile& profile);

// Writes the pause marker, then asks the service to stop; no running service
// is success. From then on no service starts unless asked explicitly. A
// service too busy to answer the stop within the exchange's deadline has still
// been asked: its going away is waited for (up to 5 seconds, then
// native_service_still_stopping).
Result<void> Stop(const Context& ctx);

// True for what a status request meets while a service goes away or is too busy
// to answer: the end of the stream (also in the middle of the answer), a reset,
// a broken pipe, or no answer within the exchange's deadline.
bool goingAway(const fault::Error& e);

}  // namespace nimbra::nativebridge
