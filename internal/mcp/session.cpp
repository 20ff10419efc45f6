// A session's read loop, its single writer and its answers, and the
// session's public face.
#include "mcp/session.h"

#include "mcp/session_impl.h"

namespace nimbra::mcp {

thread_local const void* Session::Impl::current = nullptr;

std::string Session::Impl::jsonText(const protocol::Value& v) {
    std::string out;
    if (!protocol::appendValue(out, v)) return "null";
    return out;
}

std::string Session::Impl::rawMember(std::string_view object, std::string_view name, const protocol::Value& value) {
    bool escaped = false;
    auto text = wire::memberText(object, name, escaped);
    if (text && !escaped) return std::string(*text);
    return jsonText(value);
}

void Session::Impl::run() {
    current = this;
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

void Session::Impl::finish() {
    {
        std::lock_guard lock(pendingMu);
        ended = true;
        for (auto& [_, p] : pending) p->settle(Pending::State::Ended);
    }
    ctx.cancel();
    bool quiet = false;
    {
        std::lock_guard lock(workMu);
        stopping = true;
        // No call runs or waits, and none can start: every answer is out.
        quiet = jobs.empty() && idle == workerCount;
    }
    workCv.notify_all();
    // The peer learns of the end before the idle workers have been woken
    // and joined.
    if (quiet) endOutput();
    {
        // Only this thread adds workers; each ends once it sees stopping.
        std::unique_lock lock(workMu);
        workersEnded.wait(lock, [&] { return workerCount == 0; });
    }
    if (!quiet) endOutput();
    if (options.hooks.ended) options.hooks.ended(*handle);
    {
        std::lock_guard lock(endMu);
        done = true;
    }
    endCv.notify_all();
}

void Session::Impl::endOutput() {
    std::lock_guard lock(writeMu);
    if (outputEnded) return;
    outputEnded = true;
    std::lock_guard end(endMu);
    if (!streamReleased) stream.endOutput();
}

void Session::Impl::startClose() {
    {
        std::lock_guard lock(endMu);
        closing = true;
        if (!streamReleased) stream.close();
    }
    ctx.cancel();
}

void Session::Impl::recordFailure(fault::Error error) {
    std::lock_guard lock(endMu);
    if (!failure && !closing) failure = std::move(error);
}

Result<void> Session::Impl::writeLine(std::string line, Kind kind, std::string_view method, std::string_view id) {
    Result<void> written;
    {
        std::lock_guard lock(writeMu);
        if (writeFailed) return failPlain("mcp: the session's output has failed");
        if (outputEnded) return failPlain("mcp: the session's output has ended");
        line.push_back('\n');
        // A batch's line holds several messages: the stream reads it itself.
        written = kind == Kind::Batch ? stream.write(line) : stream.writeMessage(line, method, id);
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

void Session::Impl::answer(const Batch& batch, std::string line, std::string_view id, bool expected) {
    if (!batch) {
        (void)writeLine(std::move(line), Kind::Response, {}, id);
        return;
    }
    if (auto whole = batch->add(std::move(line), expected)) (void)writeLine(std::move(*whole), Kind::Batch, {}, {});
}

void Session::Impl::reply(const Incoming& in, std::string_view result) {
    answer(in.batch, wire::responseLine(in.idText, result), in.idText);
}

void Session::Impl::replyError(std::string_view id, int code, std::string message, std::optional<protocol::Value> data,
                               const Batch& batch) {
    wire::ErrorBody body{code, std::move(message), std::move(data)};
    answer(batch, wire::errorLine(id, body), id);
}

void Session::Impl::replyError(const Incoming& in, int code, std::string message, std::optional<protocol::Value> data) {
    replyError(in.idText, code, std::move(message), std::move(data), in.batch);
}

// ---- Session ----------------------------------------------------------------

std::unique_ptr<Session> Session::make(Server& server, Stream& stream, SessionOptions options) {
    auto impl = std::make_shared<Impl>(server, stream, std::move(options));
    std::unique_ptr<Session> session(new Session(impl));
    impl->handle = session.get();
    if (impl->options.context) {
        std::weak_ptr<Impl> weak = impl;
        impl->parentCallback = impl->options.context->onCancel([weak] {
            if (auto s = weak.lock()) s->startClose();
        });
    }
    return session;
}

std::unique_ptr<Session> Session::start(Server& server, Stream& stream, SessionOptions options) {
    auto session = make(server, stream, std::move(options));
    session->impl_->reader = std::thread([raw = session->impl_.get()] { raw->run(); });
    return session;
}

Result<void> Session::serve(Server& server, Stream& stream, SessionOptions options) {
    auto session = make(server, stream, std::move(options));
    // The calling thread is the reader: a session costs no thread of its own.
    const void* outer = Impl::current;
    session->impl_->run();
    Impl::current = outer;
    auto result = session->wait();
    session.reset();
    return result;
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

std::vector<bool> Session::Impl::listedLocked() const {
    if (!listed) {
        std::size_t count = server.tools_.size();
        listed = server.options_.sessionTools ? server.options_.sessionTools(server, *handle) : std::vector<bool>(count, true);
        listed->resize(count, false);
    }
    return *listed;
}

std::optional<int64_t> Session::kept(std::string_view key) const {
    std::lock_guard lock(impl_->keptMu);
    auto it = impl_->keptNumbers.find(std::string(key));
    if (it == impl_->keptNumbers.end()) return std::nullopt;
    return it->second;
}

void Session::keep(std::string_view key, int64_t value) {
    std::lock_guard lock(impl_->keptMu);
    auto it = impl_->keptNumbers.find(std::string(key));
    if (it != impl_->keptNumbers.end())
        it->second = value;
    else if (impl_->keptNumbers.size() < kKeptNumbers)
        impl_->keptNumbers.emplace(std::string(key), value);
}

std::shared_ptr<const CallToolResult> Session::keptAnswer(std::string_view key) const {
    std::lock_guard lock(impl_->keptMu);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& kept : impl_->keptAnswers)
        if (kept.key == key && kept.until > now) return kept.answer;
    return nullptr;
}

void Session::keepAnswer(std::string_view key, std::shared_ptr<const CallToolResult> answer) {
    std::lock_guard lock(impl_->keptMu);
    auto& kept = impl_->keptAnswers;
    std::erase_if(kept, [&](const Impl::KeptAnswer& k) { return k.key == key; });
    while (kept.size() >= kKeptAnswers) kept.pop_front();
    kept.push_back({.key = std::string(key),
                    .until = std::chrono::steady_clock::now() + std::chrono::seconds(kKeptAnswerSeconds),
                    .answer = std::move(answer)});
}

std::vector<bool> Session::listedTools() const {
    std::lock_guard lock(impl_->listedMu);
    return impl_->listedLocked();
}

Result<bool> Session::listTools(std::vector<bool> wanted) {
    {
        std::lock_guard lock(impl_->listedMu);
        wanted.resize(impl_->server.tools().size(), false);
        if (impl_->listedLocked() == wanted) return false;
        impl_->listed = std::move(wanted);
    }
    TRY(impl_->notify("notifications/tools/list_changed", {}));
    return true;
}

Result<void> Session::wait() {
    std::unique_lock lock(impl_->endMu);
    impl_->endCv.wait(lock, [&] { return impl_->done; });
    if (impl_->failure) return std::unexpected(*impl_->failure);
    return {};
}

void Session::close() {
    impl_->startClose();
    if (Impl::current != impl_.get()) (void)wait();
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
