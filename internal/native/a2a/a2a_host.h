// The A2A client host of one tool server: the configured peers, the hooks
// through which it reaches the network, the clock and the environment; and
// the six A2A tools with the one failure result they all answer with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "mcp/types.h"
#include "native/a2a/a2a_peers.h"
#include "native/a2a/a2a_transport.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// Hooks of an A2A host; an empty hook takes the default.
struct A2aOptions {
    // The transport of every JSON-RPC call (default: the pinned public POST).
    A2aPost Post;
    // Reads a public AgentCard: (context, URL, byte limit, time-out).
    std::function<Result<std::string>(const Context& ctx, std::string_view url, std::size_t limit,
                                      std::chrono::milliseconds timeout)>
        GetCard;
    // Looks a name up in the environment; without it bearer-environment
    // peers cannot be authorised.
    a2aEnvironment ReadEnvironment;
    std::function<std::chrono::system_clock::time_point()> Now;
};

class NativeA2a {
public:
    // A host without runtime or peers.
    NativeA2a() : NativeA2a(nullptr, {}, {}) {}
    NativeA2a(std::shared_ptr<Runtime> runtime, std::vector<a2aPeer> peers, A2aOptions options);

    // One entry per listed peer: id, endpoint as written, trustExpiresAt,
    // tenant and name when the peer has them. Never fails.
    protocol::Array Peers() const;
    // Marks the host closed for good; writes nothing.
    void Close();
    bool closed() const;
    // Pending interactions: one while the host is busy, none when closed.
    int64_t pendingInteractions() const;

    const A2aOptions& options() const { return options_; }
    // The host clock in Unix milliseconds.
    int64_t nowMillis() const;
    // The peer of an id, or nothing.
    std::optional<a2aPeer> peer(std::string_view id) const;

private:
    std::shared_ptr<Runtime> runtime_;
    std::vector<a2aPeer> peers_;
    A2aOptions options_;
    mutable std::mutex mu_;
    bool closed_ = false;
};

// Builds the host from the raw a2a section (absent or empty: no configured
// peers); the section's refusal is returned.
Result<std::shared_ptr<NativeA2a>> NewNativeA2a(std::shared_ptr<Runtime> runtime,
                                                const std::optional<protocol::Value>& section, A2aOptions options);

// The input of a tool of the A2A contract, defaults filled from the first
// alternative of its action, validated against the tool's whole schema.
// Refuses with "A2A: unknown tool", "A2A: invalid input" or "A2A: invalid
// peer Task ID".
Result<protocol::Value> a2aNormalize(std::string_view tool, const protocol::Value& input);

// The tool result of an A2A failure: the error flag, one sentence for the
// person, {error, originalOperationRetained, privateResultWithheld when the
// connection changed, associationId of an operation error} and the failure's
// full text as _meta.diagnosticReason.
mcp::CallToolResult a2aFailure(const fault::Error* failure, std::string_view code, bool connectionChanged);

}  // namespace nimbra::native
