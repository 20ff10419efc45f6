// A session's read loop and request handling, its call workers, its single
// writer, and the requests it sends to the client.
#include "mcp/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mcp/batch.h"
#include "mcp/request_id.h"
#include "mcp/server.h"
#include "mcp/spin.h"
#include "mcp/wire.h"

namespace nimbra::mcp {

namespace {

using Kind = MessageEvent::Kind;

// A request to the client, waiting for its answer.
struct Pending {
    enum class State { Waiting, Answered, Failed, Cancelled, Ended };
    std::mutex mu;
    std::condition_variable cv;
    State state = State::Waiting;
    protocol::Value result;
    std::string error;

    // Settles the request unless it already is.
    void settle(State to) {
        {
            std::lock_guard lock(mu);
            if (state != State::Waiting) return;
            state = to;
        }
        cv.notify_all();
    }
};

using Batch = std::shared_ptr<BatchAnswers>;

// The exact text of a member of a JSON object text, or its value written
// anew when the member cannot be found by its bytes (its name has escapes).
std::string rawMember(std::string_view object, std::string_view name, const protocol::Value& value);

bool isBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string jsonText(const protocol::Value& v) {
    std::string out;
    if (!protocol::appendValue(out, v)) return "null";
    return out;
}

// A record as a value that keeps its field order on the wire.
template <class R>
std::optional<protocol::Value> recordValue(const R& record) {
    auto text = protocol::Encode(record);
    if (!text) return std::nullopt;
    return protocol::Value(protocol::Raw{std::move(*text)});
}

std::vector<std::string> handshakeVersions() {
    std::vector<std::string> out;
    for (const auto& v : supportedProtocolVersions())
        if (isHandshakeVersion(v)) out.push_back(v);
    return out;
}

std::string rawMember(std::string_view object, std::string_view name, const protocol::Value& value) {
    bool escaped = false;
    auto text = wire::memberText(object, name, escaped);
    if (text && !escaped) return std::string(*text);
    return jsonText(value);
}

// The session whose reader or worker the current thread is, if any.
thread_local const void* tCurrentSession = nullptr;

}  // namespace

struct Session::Impl {
    Impl(Server& s, Stream& st, SessionOptions o)
        : server(s),
          stream(st),
          options(std::move(o)),
          ctx(options.context ? options.context->child() : Context::background()) {}

    // One request from the client, as far as it has been read.
    struct Incoming {
        const protocol::Value& id;
        std::string idText;  // the id exactly as the client wrote it
        std::string idKey;   // requestIdKey of it
        std::string method;
        Batch batch;  // the batch the request came in, if any
        const protocol::Value* params = nullptr;
        bool modern = false;  // the request named its version in `_meta`
        std::string version;
        ClientCapabilities capabilities;
    };

    Server& server;
    Stream& stream;
    SessionOptions options;
    Session* handle = nullptr;
    Context ctx;
    uint64_t parentCallback = 0;

    // What the client declared.
    mutable std::mutex stateMu;
    bool initialized = false;
    bool modern = false;
    std::string version;
    ClientCapabilities capabilities;
    protocol::Value clientInfo;

    std::mutex writeMu;
    bool writeFailed = false;

    // Running calls by request id, for notifications/cancelled.
    struct Call {
        uint64_t serial;
        Context ctx;
    };
    std::mutex callsMu;
    std::unordered_map<std::string, Call> calls;
    uint64_t nextSerial = 0;

    std::mutex workMu;
    std::condition_variable workCv;
    std::deque<std::function<void()>> jobs;
    std::atomic<std::size_t> queued{0};  // jobs.size(), readable without the lock
    std::size_t idle = 0;                // workers waiting for a job, spinning or asleep
    bool stopping = false;
    std::vector<std::thread> workers;

    std::mutex pendingMu;
    int64_t nextRequestId = 1;
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending;
    bool ended = false;

    std::thread reader;
    std::mutex endMu;
    std::condition_variable endCv;
    bool done = false;
    bool closing = false;
    bool streamReleased = false;  // the session's owner may have destroyed the stream
    std::optional<fault::Error> failure;

    // ---- lifecycle ----

    void run() {
        tCurrentSession = this;
        LineReader lines(stream, options.maxLineBytes);
        for (;;) {
            auto line = lines.next();
            if (!line) {
                recordFailure(std::move(line).error());
                break;
            }
            if (line->kind == LineReader::Line::Kind::End) break;
            if (line->kind == LineReader::Line::Kind::TooLong) {
                MessageEvent ev;
                if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) continue;
                server.log("mcp: dropped an input line over " + std::to_string(options.maxLineBytes) + " bytes");
                replyError("null", wire::kInvalidRequest,
                           "Invalid Request: message over " + std::to_string(options.maxLineBytes) + " bytes");
                continue;
            }
            handleLine(line->text);
        }
        finish();
    }

    void finish() {
        {
            std::lock_guard lock(pendingMu);
            ended = true;
            for (auto& [_, p] : pending) p->settle(Pending::State::Ended);
        }
        ctx.cancel();
        {
            std::lock_guard lock(workMu);
            stopping = true;
        }
        workCv.notify_all();
        // Only this thread adds workers, so the list is stable here.
        for (auto& w : workers) w.join();
        {
            std::lock_guard lock(endMu);
            done = true;
        }
        endCv.notify_all();
    }

    void startClose() {
        {
            std::lock_guard lock(endMu);
            closing = true;
            if (!streamReleased) stream.close();
        }
        ctx.cancel();
    }

    void recordFailure(fault::Error error) {
        std::lock_guard lock(endMu);
        if (!failure && !closing) failure = std::move(error);
    }

    // ---- writing ----

    Result<void> writeLine(std::string line, Kind kind, std::string_view method, std::string_view id) {
        Result<void> written;
        {
            std::lock_guard lock(writeMu);
            if (writeFailed) return failPlain("mcp: the session's output has failed");
            line.push_back('\n');
            written = stream.write(line);
            if (written) {
                if (options.hooks.outbound) {
                    MessageEvent ev{MessageEvent::Direction::Outbound, kind, method, id,
                                    std::string_view(line.data(), line.size() - 1)};
                    options.hooks.outbound(*handle, ev);
                }
                return {};
            }
            writeFailed = true;
        }
        // Nothing can be answered any more: the session ends.
        server.log("mcp: writing to the session failed: " + written.error().text());
        recordFailure(written.error());
        startClose();
        return written;
    }

    // Writes one answer, or keeps it for its batch (expected: announced there).
    void answer(const Batch& batch, std::string line, std::string_view id, bool expected = false) {
        if (!batch) {
            (void)writeLine(std::move(line), Kind::Response, {}, id);
            return;
        }
        if (auto whole = batch->add(std::move(line), expected)) (void)writeLine(std::move(*whole), Kind::Batch, {}, {});
    }

    void reply(const Incoming& in, std::string_view result) {
        answer(in.batch, wire::responseLine(in.idText, result), in.idText);
    }

    void replyError(std::string_view id, int code, std::string message, std::optional<protocol::Value> data = {},
                    const Batch& batch = nullptr) {
        wire::ErrorBody body{code, std::move(message), std::move(data)};
        answer(batch, wire::errorLine(id, body), id);
    }

    void replyError(const Incoming& in, int code, std::string message, std::optional<protocol::Value> data = {}) {
        replyError(in.idText, code, std::move(message), std::move(data), in.batch);
    }

    template <class R>
    void replyRecord(const Incoming& in, R& record, bool cacheable) {
        if (in.modern) wire::stampModern(record, server.serverInfoMeta_, cacheable);
        auto text = protocol::Encode(record);
        if (!text) {
            replyError(in, wire::kInternalError, "Internal error: " + text.error().text());
            return;
        }
        reply(in, *text);
    }

    // ---- reading ----

    // What one message is, as far as its kind, method and id go.
    struct Classified {
        Kind kind = Kind::Invalid;
        const protocol::Value* id = nullptr;
        const protocol::Value* method = nullptr;
        bool idValid = false;
        std::string idText;  // as written; empty for an absent or invalid id
        std::string idKey;
    };

    static Classified classify(const protocol::Value& msg, std::string_view text) {
        Classified c;
        c.id = msg.find("id");
        c.method = msg.find("method");
        c.idValid = c.id != nullptr && (c.id->isString() || c.id->isNumber());
        if (c.idValid) {
            // Answers carry the id exactly as the client wrote it: a client
            // may match them by their text.
            c.idText = rawMember(text, "id", *c.id);
            c.idKey = requestIdKey(c.idText);
        }
        if (c.method != nullptr && c.method->isString()) {
            c.kind = c.id != nullptr ? Kind::Request : Kind::Notification;
        } else if (c.method == nullptr && c.id != nullptr &&
                   (msg.find("result") != nullptr || msg.find("error") != nullptr)) {
            c.kind = Kind::Response;
        }
        return c;
    }

    void handleLine(std::string_view line) {
        MessageEvent ev;
        ev.text = line;
        if (isBlank(line)) {
            if (options.hooks.inbound) options.hooks.inbound(*handle, ev);
            return;
        }
        // A member nested past the reader's depth limit leaves the envelope
        // readable: the request is answered under its own id (the deep value
        // reaches a handler only as text, which its own reading refuses).
        auto parsed = protocol::Parse(line, protocol::ParseOptions{.deepAsRaw = true});
        if (!parsed) {
            if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) return;
            replyError("null", wire::kParseError, "Parse error: " + parsed.error().text());
            return;
        }
        if (parsed->isArray()) {
            ev.kind = Kind::Batch;
            if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) return;
            handleBatch(parsed->array(), line);
            return;
        }
        Classified c = classify(*parsed, line);
        ev.kind = c.kind;
        if (c.kind == Kind::Request || c.kind == Kind::Notification) ev.method = c.method->string();
        ev.id = c.idText;
        if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) return;
        dispatch(*parsed, line, c, nullptr);
    }

    // A batch: each element is handled as a message of its own; the answers go
    // out together as one array, and nothing when no element asked for one.
    void handleBatch(const protocol::Array& elements, std::string_view line) {
        bool accepted = false;
        {
            std::lock_guard lock(stateMu);
            accepted = initialized && !modern && acceptsBatches(version);
        }
        if (!accepted) {
            replyError("null", wire::kInvalidRequest, "Invalid Request: batches are not supported by this session");
            return;
        }
        if (elements.empty()) {
            replyError("null", wire::kInvalidRequest, "Invalid Request: an empty batch");
            return;
        }
        auto texts = wire::elementTexts(line);
        auto batch = std::make_shared<BatchAnswers>();
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const protocol::Value& element = elements[i];
            std::string_view text = i < texts.size() ? texts[i] : std::string_view();
            if (!element.isAnyObject()) {
                replyError("null", wire::kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message", {}, batch);
                continue;
            }
            Classified c = classify(element, text);
            dispatch(element, text, c, batch);
        }
        if (auto whole = batch->seal()) (void)writeLine(std::move(*whole), Kind::Batch, {}, {});
    }

    void dispatch(const protocol::Value& msg, std::string_view text, Classified& c, const Batch& batch) {
        std::string_view replyId = c.idValid ? std::string_view(c.idText) : std::string_view("null");
        const std::string* jsonrpc = msg.findString("jsonrpc");
        bool versionOk = jsonrpc != nullptr && *jsonrpc == "2.0";
        switch (c.kind) {
            case Kind::Invalid:
            case Kind::Batch:
                replyError(replyId, wire::kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message", {}, batch);
                return;
            case Kind::Request:
                if (!versionOk) {
                    replyError(replyId, wire::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", {}, batch);
                } else if (!c.idValid) {
                    replyError("null", wire::kInvalidRequest, "Invalid Request: id must be a string or a number", {},
                               batch);
                } else if (batch && c.method->string() == "initialize") {
                    replyError(replyId, wire::kInvalidRequest, "Invalid Request: initialize cannot be part of a batch",
                               {}, batch);
                } else {
                    Incoming in{*c.id, std::move(c.idText), std::move(c.idKey), c.method->string(), batch};
                    handleRequest(in, msg, text);
                }
                return;
            case Kind::Notification:
                if (versionOk) handleNotification(c.method->string(), msg.find("params"), text);
                return;
            case Kind::Response:
                if (versionOk && c.idValid) handleResponse(c.idKey, c.idText, msg);
                return;
        }
    }

    static bool knownMethod(std::string_view m, bool resources) {
        if (m == "initialize" || m == "ping" || m == "server/discover" || m == "tools/list" || m == "tools/call")
            return true;
        return resources && (m == "resources/list" || m == "resources/templates/list" || m == "resources/read");
    }

    void handleRequest(Incoming& in, const protocol::Value& msg, std::string_view line) {
        if (!knownMethod(in.method, !server.resources_.empty())) {
            replyError(in, wire::kMethodNotFound, "Method not found: " + in.method);
            return;
        }
        in.params = msg.find("params");
        if (in.params != nullptr && in.params->isNull()) in.params = nullptr;
        if (in.params != nullptr && !in.params->isAnyObject()) {
            replyError(in, wire::kInvalidParams, "Invalid params: params must be an object");
            return;
        }
        if (!settleEra(in)) return;

        const std::string& m = in.method;
        if (m == "initialize") return initialize(in);
        if (m == "ping") {
            wire::EmptyResult r;
            return replyRecord(in, r, false);
        }
        if (m == "server/discover") {
            wire::DiscoverResult r{supportedProtocolVersions(),
                                   server.capabilities_,
                                   server.options_.instructions,
                                   0,
                                   "private",
                                   "complete",
                                   server.serverInfoMeta_};
            return replyRecord(in, r, false);
        }
        if (m == "tools/list") {
            if (in.params != nullptr && in.params->find("cursor") != nullptr) {
                replyError(in, wire::kInvalidParams, "Invalid params: unknown cursor");
                return;
            }
            return reply(in, in.modern ? server.toolsListModern_ : server.toolsListLegacy_);
        }
        if (m == "tools/call") return startCall(in, line);
        if (m == "resources/list") {
            wire::ResourcesList r;
            for (const auto& res : server.resources_)
                r.resources.push_back({res.uri, res.name, res.title, res.description, res.mimeType, res.meta});
            return replyRecord(in, r, true);
        }
        if (m == "resources/templates/list") {
            wire::TemplatesList r;
            return replyRecord(in, r, true);
        }
        if (m == "resources/read") return readResource(in);
    }

    // Decides which version and capabilities govern the request; answers and
    // returns false when the request cannot be served under them.
    bool settleEra(Incoming& in) {
        const protocol::Value* meta = in.params != nullptr ? in.params->find("_meta") : nullptr;
        const protocol::Value* named =
            meta != nullptr && meta->isAnyObject() ? meta->find(wire::kProtocolVersionKey) : nullptr;
        if (named != nullptr) {
            if (!named->isString()) {
                replyError(in, wire::kInvalidParams, "Invalid params: the _meta protocol version is not a string");
                return false;
            }
            const std::string& v = named->string();
            const auto& all = supportedProtocolVersions();
            if (!isModernVersion(v) || std::find(all.begin(), all.end(), v) == all.end()) {
                replyError(in, wire::kUnsupportedProtocolVersion, "Unsupported protocol version: " + v,
                           recordValue(wire::UnsupportedVersion{all, v}));
                return false;
            }
            const protocol::Value* caps = meta->find(wire::kClientCapabilitiesKey);
            in.modern = true;
            in.version = v;
            in.capabilities = ClientCapabilities(caps != nullptr ? *caps : protocol::Value());
            std::lock_guard lock(stateMu);
            // What initialize negotiated stays the session's: the request's
            // own `_meta` governs that request only.
            if (initialized) return true;
            modern = true;
            version = in.version;
            capabilities = in.capabilities;
            if (const protocol::Value* info = meta->find(wire::kClientInfoKey)) clientInfo = *info;
            return true;
        }
        if (in.method == "server/discover") {
            replyError(in, wire::kInvalidParams, "Invalid params: server/discover needs the protocol version in _meta");
            return false;
        }
        std::lock_guard lock(stateMu);
        if (!initialized && in.method != "initialize" && in.method != "ping") {
            replyError(in, wire::kInvalidRequest, "Invalid Request: " + in.method + " before initialize");
            return false;
        }
        in.version = version;
        in.capabilities = capabilities;
        return true;
    }

    void initialize(const Incoming& in) {
        const protocol::Value* requested = in.params != nullptr ? in.params->find("protocolVersion") : nullptr;
        if (requested == nullptr || !requested->isString()) {
            replyError(in, wire::kInvalidParams, "Invalid params: protocolVersion must be a string");
            return;
        }
        const std::string& asked = requested->string();
        std::string chosen;
        if (isHandshakeVersion(asked)) {
            chosen = asked;
        } else if (isVersionText(asked)) {
            // A version this server does not know: it offers its newest, and
            // the client decides whether it can speak that.
            chosen = std::string(kLatestHandshakeVersion);
        } else {
            replyError(in, wire::kInvalidParams, "Unsupported protocol version",
                       recordValue(wire::UnsupportedVersion{handshakeVersions(), asked}));
            return;
        }
        const protocol::Value* caps = in.params->find("capabilities");
        const protocol::Value* info = in.params->find("clientInfo");
        {
            std::lock_guard lock(stateMu);
            initialized = true;
            modern = false;
            version = chosen;
            capabilities = ClientCapabilities(caps != nullptr ? *caps : protocol::Value());
            clientInfo = info != nullptr ? *info : protocol::Value();
        }
        wire::InitializeResult r{chosen, server.capabilities_, server.implementation_, server.options_.instructions};
        auto text = protocol::Encode(r);
        if (!text) return replyError(in, wire::kInternalError, "Internal error: " + text.error().text());
        reply(in, *text);
    }

    void readResource(const Incoming& in) {
        const std::string* uri = in.params != nullptr ? in.params->findString("uri") : nullptr;
        if (uri == nullptr) {
            replyError(in, wire::kInvalidParams, "Invalid params: uri must be a string");
            return;
        }
        auto it = server.resourceIndex_.find(*uri);
        if (it == server.resourceIndex_.end()) {
            replyError(in, wire::kInvalidParams, "Resource not found: " + *uri,
                       protocol::Value(protocol::Object{{"uri", *uri}}));
            return;
        }
        const Resource& res = server.resources_[it->second];
        wire::ReadResult r;
        r.contents.push_back({res.uri, res.mimeType, res.text, res.meta});
        replyRecord(in, r, true);
    }

    void handleNotification(std::string_view method, const protocol::Value* params, std::string_view text) {
        if (method != "notifications/cancelled" || params == nullptr) return;
        const protocol::Value* requestId = params->find("requestId");
        if (requestId == nullptr) return;
        std::string paramsText = rawMember(text, "params", *params);
        std::string key = requestIdKey(rawMember(paramsText, "requestId", *requestId));
        if (key.empty()) return;
        std::optional<Context> target;
        {
            std::lock_guard lock(callsMu);
            auto it = calls.find(key);
            if (it != calls.end()) target = it->second.ctx;
        }
        if (target) target->cancel();
    }

    void handleResponse(const std::string& idKey, const std::string& idText, const protocol::Value& msg) {
        std::shared_ptr<Pending> p;
        {
            std::lock_guard lock(pendingMu);
            auto it = pending.find(idKey);
            if (it != pending.end()) p = it->second;
        }
        if (!p) {
            server.log("mcp: an answer to no open request (id " + idText + ")");
            return;
        }
        if (const protocol::Value* error = msg.find("error")) {
            std::string text = "mcp: the client answered with an error";
            if (const protocol::Value* code = error->find("code"); code != nullptr && code->isNumber())
                text += " " + code->number().text;
            if (const std::string* message = error->findString("message")) text += ": " + *message;
            {
                std::lock_guard lock(p->mu);
                if (p->state == Pending::State::Waiting) p->error = std::move(text);
            }
            p->settle(Pending::State::Failed);
            return;
        }
        {
            std::lock_guard lock(p->mu);
            if (p->state == Pending::State::Waiting) p->result = *msg.find("result");
        }
        p->settle(Pending::State::Answered);
    }

    // ---- tool calls ----

    static std::string rawArguments(std::string_view line, const protocol::Value& parsed) {
        bool escaped = false;
        auto params = wire::memberText(line, "params", escaped);
        std::optional<std::string_view> args;
        if (params && !escaped) args = wire::memberText(*params, "arguments", escaped);
        if (args && !escaped) return std::string(*args);
        // Member names written with escapes cannot be matched by their bytes;
        // the reader's value, written back, is the same JSON.
        return jsonText(parsed);
    }

    void startCall(const Incoming& in, std::string_view line) {
        const std::string* name = in.params != nullptr ? in.params->findString("name") : nullptr;
        if (name == nullptr) {
            replyError(in, wire::kInvalidParams, "Invalid params: name must be a string");
            return;
        }
        auto tool = server.toolIndex_.find(*name);
        if (tool == server.toolIndex_.end()) {
            replyError(in, wire::kInvalidParams, "Unknown tool: " + *name);
            return;
        }
        CallToolRequest request;
        request.name = *name;
        if (const protocol::Value* a = in.params->find("arguments")) request.arguments = rawArguments(line, *a);
        if (const protocol::Value* m = in.params->find("_meta")) request.meta = *m;
        if (const protocol::Value* r = in.params->find("inputResponses")) request.inputResponses = *r;
        if (const protocol::Value* s = in.params->find("requestState")) {
            if (!s->isString()) {
                replyError(in, wire::kInvalidParams, "Invalid params: requestState must be a string");
                return;
            }
            request.requestState = s->string();
        }

        Context callCtx = ctx.child();
        uint64_t serial = 0;
        {
            std::lock_guard lock(callsMu);
            serial = ++nextSerial;
            calls.insert_or_assign(in.idKey, Call{serial, callCtx});
        }
        if (in.batch) in.batch->expect();
        enqueue([this, index = tool->second, request = std::move(request), callCtx, id = in.id, idText = in.idText,
                 idKey = in.idKey, batch = in.batch, version = in.version, caps = in.capabilities, modern = in.modern,
                 serial]() mutable {
            CallContext call{callCtx, *handle, id, version, caps};
            auto result = server.handlers_[index](call, request);
            {
                std::lock_guard lock(callsMu);
                auto it = calls.find(idKey);
                if (it != calls.end() && it->second.serial == serial) calls.erase(it);
            }
            // A cancelled call is answered too, so that every request the
            // client made gets exactly one answer.
            std::string line;
            if (!result) {
                line = wire::errorLine(idText, wire::ErrorBody{wire::kInternalError, result.error().text(), {}});
            } else if (auto text = wire::encodeToolResult(*result, modern, server.serverInfo_,
                                                          lacksStructuredContent(version))) {
                line = wire::responseLine(idText, *text);
            } else {
                line = wire::errorLine(
                    idText, wire::ErrorBody{wire::kInternalError, "Internal error: " + text.error().text(), {}});
            }
            answer(batch, std::move(line), idText, true);
        });
    }

    void enqueue(std::function<void()> job) {
        std::unique_lock lock(workMu);
        jobs.push_back(std::move(job));
        queued.store(jobs.size());
        if (jobs.size() > idle && workers.size() < std::max<std::size_t>(options.maxConcurrentCalls, 1)) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                server.log(std::string("mcp: cannot start a call worker: ") + e.what());
                if (workers.empty()) {
                    auto only = std::move(jobs.back());
                    jobs.pop_back();
                    queued.store(jobs.size());
                    lock.unlock();
                    only();
                    return;
                }
            }
        }
        lock.unlock();
        workCv.notify_one();
    }

    void work() {
        tCurrentSession = this;
        std::unique_lock lock(workMu);
        for (;;) {
            ++idle;
            if (jobs.empty() && !stopping) {
                // Calls often come in quick succession: poll a moment before sleeping.
                lock.unlock();
                spinUntil([&] { return queued.load(std::memory_order_relaxed) != 0; });
                lock.lock();
            }
            workCv.wait(lock, [&] { return !jobs.empty() || stopping; });
            --idle;
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            queued.store(jobs.size());
            lock.unlock();
            job();
            lock.lock();
        }
    }

    // ---- requests to the client ----

    Result<protocol::Value> request(std::string_view method, protocol::Value params, const Context& callCtx) {
        auto p = std::make_shared<Pending>();
        int64_t id = 0;
        std::string idText;
        std::string idKey;
        {
            std::lock_guard lock(pendingMu);
            if (ended) return failPlain("mcp: the session has ended");
            id = nextRequestId++;
            idText = std::to_string(id);
            idKey = requestIdKey(idText);
            pending.emplace(idKey, p);
        }
        auto forget = [&] {
            std::lock_guard lock(pendingMu);
            pending.erase(idKey);
        };
        wire::OutgoingRequest out{"2.0", id, std::string(method), std::move(params)};
        if (out.params && out.params->isNull()) out.params.reset();
        auto line = protocol::Encode(out);
        if (!line) {
            forget();
            return std::unexpected(std::move(line).error());
        }
        if (auto written = writeLine(std::move(*line), Kind::Request, method, idText); !written) {
            forget();
            return std::unexpected(std::move(written).error());
        }
        uint64_t callback = callCtx.onCancel([p] { p->settle(Pending::State::Cancelled); });
        std::unique_lock lock(p->mu);
        p->cv.wait(lock, [&] { return p->state != Pending::State::Waiting; });
        auto state = p->state;
        lock.unlock();
        if (callback != 0) callCtx.removeCallback(callback);
        forget();
        switch (state) {
            case Pending::State::Answered:
                return std::move(p->result);
            case Pending::State::Failed:
                return failPlain(std::move(p->error));
            case Pending::State::Cancelled: {
                wire::CancelledParams why{protocol::Value(static_cast<long long>(id)), "request cancelled"};
                if (auto v = recordValue(why)) (void)notify("notifications/cancelled", std::move(*v));
                return failPlain("mcp: " + std::string(method) + " cancelled");
            }
            default:
                return failPlain("mcp: the session ended before the client answered " + std::string(method));
        }
    }

    Result<void> notify(std::string_view method, protocol::Value params) {
        wire::OutgoingNotification out{"2.0", std::string(method), std::move(params)};
        if (out.params && out.params->isNull()) out.params.reset();
        auto line = TRY(protocol::Encode(out));
        return writeLine(std::move(line), Kind::Notification, method, {});
    }
};

// ---- Session ----------------------------------------------------------------

std::unique_ptr<Session> Session::start(Server& server, Stream& stream, SessionOptions options) {
    auto impl = std::make_shared<Impl>(server, stream, std::move(options));
    std::unique_ptr<Session> session(new Session(impl));
    impl->handle = session.get();
    if (impl->options.context) {
        std::weak_ptr<Impl> weak = impl;
        impl->parentCallback = impl->options.context->onCancel([weak] {
            if (auto s = weak.lock()) s->startClose();
        });
    }
    impl->reader = std::thread([raw = impl.get()] { raw->run(); });
    return session;
}

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
    impl_->startClose();
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->options.context && impl_->parentCallback != 0)
        impl_->options.context->removeCallback(impl_->parentCallback);
    std::lock_guard lock(impl_->endMu);
    impl_->streamReleased = true;
}

std::string Session::protocolVersion() const {
    std::lock_guard lock(impl_->stateMu);
    return impl_->version;
}

ClientCapabilities Session::clientCapabilities() const {
    std::lock_guard lock(impl_->stateMu);
    return impl_->capabilities;
}

protocol::Value Session::clientInfo() const {
    std::lock_guard lock(impl_->stateMu);
    return impl_->clientInfo;
}

Result<protocol::Value> Session::request(std::string_view method, protocol::Value params, const Context& ctx) {
    {
        std::lock_guard lock(impl_->stateMu);
        if (impl_->modern) return failPlain("mcp: no requests to the client under protocol version " + impl_->version);
    }
    return impl_->request(method, std::move(params), ctx);
}

Result<void> Session::notify(std::string_view method, protocol::Value params) {
    return impl_->notify(method, std::move(params));
}

Result<void> Session::wait() {
    std::unique_lock lock(impl_->endMu);
    impl_->endCv.wait(lock, [&] { return impl_->done; });
    if (impl_->failure) return std::unexpected(*impl_->failure);
    return {};
}

void Session::close() {
    impl_->startClose();
    if (tCurrentSession != impl_.get()) (void)wait();
}

const Context& Session::context() const {
    return impl_->ctx;
}

// ---- CallContext ------------------------------------------------------------

Result<protocol::Value> CallContext::request(std::string_view method, protocol::Value params) {
    if (isModernVersion(protocolVersion))
        return failPlain("mcp: no requests to the client under protocol version " + protocolVersion);
    return session.impl_->request(method, std::move(params), context);
}

}  // namespace nimbra::mcp
