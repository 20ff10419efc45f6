// One MCP session over one stream: its read loop, the calls it runs, the
// requests it sends to the client, and what the client declared.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "mcp/stream.h"
#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::mcp {

class Server;
class Session;

// One line that went in or out of a session, as its hooks see it.
struct MessageEvent {
    enum class Direction { Inbound, Outbound };
    // Batch: a JSON array of messages (answered as one array line).
    // Invalid: not a JSON-RPC message (blank lines, text that is not JSON, ...).
    enum class Kind { Request, Notification, Response, Invalid, Batch };

    Direction direction = Direction::Inbound;
    Kind kind = Kind::Invalid;
    std::string_view method;  // requests and notifications
    std::string_view id;      // the id exactly as written; empty for notifications and invalid ids
    std::string_view text;    // the whole line, without its line feed
};

struct SessionHooks {
    // Runs on the session's reader thread for every line read, before it is
    // handled; returning false takes the message out of the session (it is
    // neither handled nor answered). The next line waits for it.
    std::function<bool(Session&, const MessageEvent&)> inbound;
    // Runs for every line written, in the order written, while further writes
    // wait; it must not write to the session itself.
    std::function<void(Session&, const MessageEvent&)> outbound;
    // Runs once on the session's reader thread when the session has ended
    // (every call answered, the output ended), before wait() returns: what
    // still uses the session lets go of it here.
    std::function<void(Session&)> ended;
};

struct SessionOptions {
    // Cancelling this context closes the session; absent: the session runs
    // until its input ends or it is closed.
    std::optional<Context> context;
    SessionHooks hooks;
    std::size_t maxLineBytes = kMaxLineBytes;
    // Tool calls running at once; further calls wait in arrival order while
    // other messages are still read and answered.
    std::size_t maxConcurrentCalls = 32;
};

// What a tool handler knows about its call.
struct CallContext {
    // Cancelled by the client's notifications/cancelled and by the session's end.
    Context context;
    Session& session;
    protocol::Value requestId;
    // The version governing this call: negotiated at initialize, or named in
    // the call's own `_meta` under protocol version 2026-07-28.
    std::string protocolVersion;
    // The capabilities in force for this call, from the same source.
    ClientCapabilities clientCapabilities;
    // The tool that passed this call on to the one it names (nimbra_tools_call),
    // empty for a call the client made directly: an answer that names its next
    // call names it by the same road.
    std::string_view through;

    // A request to the client on behalf of this call (such as elicitation/create),
    // ended early by the call's cancellation. Fails at once under 2026-07-28,
    // where a server asks through input-required results instead.
    Result<protocol::Value> request(std::string_view method, protocol::Value params);
};

// The handler of one tool: gets the call and its raw request, returns the
// result; its error is answered as a JSON-RPC internal error (-32603) with the
// error's text. Handlers of one session run on worker threads, concurrently.
using ToolHandler = std::function<Result<CallToolResult>(CallContext&, CallToolRequest&)>;

// A running session; made by Server::connect. Destroying it closes it.
class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The version of the initialize handshake; without one, that of the last
    // request that named one in `_meta`; empty before either. A request's
    // `_meta` never changes what a handshake negotiated.
    std::string protocolVersion() const;
    // The capabilities declared with that handshake (or request).
    ClientCapabilities clientCapabilities() const;
    // The client's identity as it declared it (clientInfo); null when unknown.
    protocol::Value clientInfo() const;
    bool supportsFormElicitation() const { return clientCapabilities().formElicitation(); }
    bool supportsUrlElicitation() const { return clientCapabilities().urlElicitation(); }
    bool hasExtension(std::string_view name) const { return clientCapabilities().hasExtension(name); }

    // Sends a request to the client and waits for its answer while the session
    // goes on reading. Fails with the client's error, when ctx is cancelled (the
    // client is then told with notifications/cancelled), when the session ends,
    // and at once when the session speaks protocol version 2026-07-28.
    Result<protocol::Value> request(std::string_view method, protocol::Value params, const Context& ctx);
    // Sends a notification; params absent when null.
    Result<void> notify(std::string_view method, protocol::Value params = {});

    // The registered tools this session lists (by registration index).
    std::vector<bool> listedTools() const;
    // Makes the session list exactly the tools marked in listed (indices past
    // its end are not listed). When that changes the list, the client is told
    // with notifications/tools/list_changed before this returns; answers
    // whether it changed. Fails only when the notification cannot be written.
    Result<bool> listTools(std::vector<bool> listed);

    // A number a tool keeps for the rest of the session under a key (such as
    // the longest page of a list that fitted the client's budget); nullopt
    // before one is kept. Keys are the tools' own; at most kKeptNumbers are
    // kept, a new key past them replacing none.
    static constexpr std::size_t kKeptNumbers = 1024;
    std::optional<int64_t> kept(std::string_view key) const;
    void keep(std::string_view key, int64_t value);

    // A tool's answer kept for a short while under a key (a page read in
    // windows, so that its next window reads no service again); nullptr once
    // it is gone. At most kKeptAnswers are kept, the oldest giving way, each
    // for kKeptAnswerSeconds.
    static constexpr std::size_t kKeptAnswers = 4;
    static constexpr int64_t kKeptAnswerSeconds = 300;
    std::shared_ptr<const CallToolResult> keptAnswer(std::string_view key) const;
    void keepAnswer(std::string_view key, std::shared_ptr<const CallToolResult> answer);

    // Waits for the end of the session: its input ended, it was closed, or its
    // stream failed (that failure is returned). Running calls are cancelled at
    // the end and answered while the output still works.
    Result<void> wait();
    // Closes the stream and waits for the end; from a handler it only starts the end.
    void close();
    // Cancelled when the session ends.
    const Context& context() const;

private:
    friend class Server;
    friend struct CallContext;
    struct Impl;
    static std::unique_ptr<Session> start(Server& server, Stream& stream, SessionOptions options);
    // A session whose reader has not started.
    static std::unique_ptr<Session> make(Server& server, Stream& stream, SessionOptions options);
    // A session read on the calling thread to its end; wait()'s result.
    static Result<void> serve(Server& server, Stream& stream, SessionOptions options);
    explicit Session(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace nimbra::mcp
