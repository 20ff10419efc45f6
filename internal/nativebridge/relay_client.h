// The relaying command process's side of a relay-controlled connection: the
// host's lines go out as data packets, the service's output comes back; a
// "pause" holds new work back, "resume" lets it go on, and "drained" moves the
// session to the next service instance, replaying the host's MCP
// initialization under an internal id that the host never sees.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"
#include "nativebridge/conn.h"

namespace nimbra::nativebridge {

// Input lines held back (by a pause, a switch to the next instance, or a
// service that reads slowly) are kept up to this many bytes; beyond it the
// host's input is not read until the held lines have gone out. One line is
// always taken, however long.
inline constexpr std::size_t kHeldInputLimit = std::size_t{64} << 20;

struct RelayTimings {
    // How long a reconnect may try after the update lock was first obtained.
    std::chrono::milliseconds reconnectLimit{12000};
    std::chrono::milliseconds reconnectPoll{50};
    // How long the next instance may take to answer the replayed initialize.
    std::chrono::milliseconds handshakeLimit{12000};
};

// What the caller of a relay does at two moments of it; both are optional.
struct RelayHooks {
    // Called once while the connect is under way (unless the relay watches
    // cancelDescriptor itself, below): as soon as its request is
    // written, or before the relay first waits (for the update lock, a start
    // of the service, a handover), whichever comes first; what it starts (a
    // thread, say) overlaps the service's answer instead of delaying the
    // request.
    std::function<void()> connecting;
    // Called on the thread that saw a relay-controlled session end in order,
    // before the relay returns success: the host's input ended and the end
    // packet went out, and then either every request of an MCP host had its
    // answer written to the output (the relay leaves without waiting for the
    // service's end of the session) or the service ended its output, all of
    // which was written. A caller that ends its process there spares the host
    // the wait for the relay's threads to be joined. When it returns, the
    // relay returns as usual.
    std::function<void()> endedInOrder;
    // The caller's cancellation as a descriptor that turns readable once the
    // relay is to end (its signals, say), and what takes it (it cancels the
    // relay's context). Given both, a connect that waits only for its answer
    // and the session while it runs on one thread watch the descriptor
    // themselves, and connecting is called only before any other wait (for
    // the update lock, a start, a handover, a reader of the session), if
    // one comes. connecting is called at most once either way.
    int cancelDescriptor = -1;
    std::function<void()> takeCancel;
};

// Runs a relay-controlled session to its end: the host's input ends and the
// service closes the stream, or, for an MCP session, the host's input ends and
// each of its requests (a cancelled one too) has its answer written (success);
// the service goes away while the input is still open
// (native_service_connection_lost, 503); a failure of the host's
// output, of a write to the service, of the move to the next instance
// (native_handover_reconnect_timeout, native_handover_relay_unsupported,
// native_handover_mcp_initialization_missing, native_handover_mcp_initialization_failed,
// native_handover_mcp_protocol_changed; a replayed initialize left unanswered for
// handshakeLimit is native_handover_mcp_initialization_failed) or the end of ctx. conn is the
// connection whose connect answer granted relay control (its buffer holds what
// followed the answer); info is that answer's. The caller's process must ignore
// SIGPIPE (output may be a pipe). The calling thread forwards the input and
// reads the service's output too while that is all the service sends; a
// control message, the end of the service's stream or a failure reading it,
// or a write to the service that might wait for room, moves the reading to
// one of the process's workers for the rest of the session.
Result<void> relayControlled(const Context& ctx, const Profile& profile, std::string_view channel, int input,
                             int output, std::shared_ptr<Connection> conn, const std::optional<Info>& info,
                             const RelayTimings& timings = {}, const RelayHooks& hooks = {});

}  // namespace nimbra::nativebridge
