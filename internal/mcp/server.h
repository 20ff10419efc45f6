// The MCP server: its identity, its registered tools and resources, and the
// sessions it serves over byte streams.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "mcp/session.h"
#include "mcp/stream.h"
#include "mcp/types.h"

namespace nimbra::mcp {

struct ServerOptions {
    std::optional<std::string> instructions;
    // Members laid over the capabilities derived from what is registered
    // ({"tools":{}} with tools, {"resources":{}} with resources).
    std::optional<protocol::Value> capabilities;
    // Where the layer reports what it cannot answer on the wire (bad lines,
    // failed writes); standard error when unset. Never the message stream.
    std::function<void(std::string_view)> log;
    // The registered tools a session lists (by registration index) until it
    // lists others (Session::listTools); asked once per session, at its first
    // tools/list or listTools. Absent: every tool. When set, the server
    // declares that its tool list changes (tools.listChanged).
    std::function<std::vector<bool>(const Server&, const Session&)> sessionTools;
};

// One server serves any number of sessions at once. Tools and resources are
// registered before the first connect, then only read; the server must
// outlive its sessions.
class Server {
public:
    explicit Server(Implementation implementation, ServerOptions options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers a tool; listed in registration order. Fails for a repeated name,
    // a tool that cannot be encoded, and once the server serves.
    Result<void> addTool(Tool tool, ToolHandler handler);
    // Registers a static resource. Fails for a repeated URI and once the server serves.
    Result<void> addResource(Resource resource);

    const Implementation& implementation() const { return implementation_; }
    const std::vector<Tool>& tools() const { return tools_; }
    const std::vector<Resource>& resources() const { return resources_; }
    // The registration index of a tool; nullopt for a name not registered.
    std::optional<std::size_t> toolIndex(std::string_view name) const;
    // Runs a registered tool's handler for a call of the session that call
    // belongs to, as a tools/call of request.name would.
    Result<CallToolResult> callTool(CallContext& call, CallToolRequest& request);

    // Starts a session on the stream (its reader runs at once). The stream
    // must outlive the session.
    std::unique_ptr<Session> connect(Stream& stream, SessionOptions options = {});
    // Serves one session to its end: end of input, a stream failure (returned),
    // or ctx's cancellation.
    Result<void> serve(Stream& stream, const Context& ctx, SessionOptions options = {});

private:
    friend struct Session::Impl;

    // What sessions read; fixed at the first connect.
    void seal();
    void log(std::string_view text) const;

    Implementation implementation_;
    ServerOptions options_;
    std::vector<Tool> tools_;
    std::vector<ToolHandler> handlers_;
    std::vector<std::string> toolTexts_;  // each tool's encoded listing
    std::unordered_map<std::string, std::size_t> toolIndex_;
    std::vector<Resource> resources_;
    std::unordered_map<std::string, std::size_t> resourceIndex_;

    std::atomic<bool> sealed_{false};
    std::once_flag sealOnce_;
    protocol::Value capabilities_;
    protocol::Value serverInfo_;
    protocol::Value serverInfoMeta_;  // {"io.modelcontextprotocol/serverInfo": serverInfo_}
    std::string toolsListLegacy_;     // the whole tools/list result of the handshake era
    std::string toolsListModern_;     // the same with the 2026-07-28 result members

    // The tools/list result of the listed tools, in either era; made once per
    // distinct list (sessions of one kind of host share theirs).
    // The whole lists are the sealed texts themselves.
    std::shared_ptr<const std::string> toolsListOf(const std::vector<bool>& listed, bool modern) const;
    mutable std::mutex viewsMu_;
    mutable std::map<std::pair<std::vector<bool>, bool>, std::shared_ptr<const std::string>> views_;
};

}  // namespace nimbra::mcp
