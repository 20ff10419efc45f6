// The host session transport of full-profile MCP sessions.
#include "native/host/host_session.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxNoticeBytes = 2048;
constexpr std::size_t kMaxNoticeUnits = 512;
constexpr auto kDiagnosticTime = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(50);

struct HostSessionNotice {
    std::string nimbraId;
    std::string host;
    std::string sessionId;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &HostSessionNotice::nimbraId),
        protocol::field("host", &HostSessionNotice::host),
        protocol::field("sessionId", &HostSessionNotice::sessionId),
    };
};

bool unitsBetween(std::string_view text) {
    auto n = protocol::TextLength(text);
    return n >= 1 && n <= kMaxNoticeUnits;
}

// The notice of a notification line, or nothing when it breaks a rule.
std::optional<HostSessionNotice> decodeNotice(std::string_view line) {
    auto message = protocol::Parse(line);
    if (!message) return std::nullopt;
    const Value* params = message->find("params");
    if (params == nullptr) return std::nullopt;
    auto bytes = protocol::Encode(*params);
    if (!bytes || bytes->size() > kMaxNoticeBytes) return std::nullopt;
    auto notice = protocol::Decode<HostSessionNotice>(*bytes);
    if (!notice || !unitsBetween(notice->host) || !unitsBetween(notice->sessionId)) return std::nullopt;
    return std::move(*notice);
}

std::string codeOf(const fault::Error& error) {
    return error.code().empty() ? std::string("internal_error") : std::string(error.code());
}

}  // namespace

// One diagnostic handed to the sender; abandoned when its wait ran out first.
struct HostSessionTransport::Outgoing {
    std::string code;
    bool started = false;
    bool done = false;
    bool abandoned = false;
};

HostSessionTransport::HostSessionTransport(const Store& store, std::atomic<int64_t>& notices,
                                           HostSessionCompletion complete, const Context& ctx)
    : store_(store), notices_(notices), complete_(std::move(complete)), lifecycle_(ctx.child()) {
    // The worker sleeps until a notice or the end: the end wakes it too.
    lifecycle_.onCancel([wake = wake_] {
        { std::lock_guard lock(wake->mu); }
        wake->cv.notify_all();
    });
}

std::unique_ptr<HostSessionTransport> HostSessionTransport::forRuntime(const std::shared_ptr<Runtime>& runtime,
                                                                       const Store& store, const Context& ctx) {
    return std::make_unique<HostSessionTransport>(
        store, runtime->hostNotices(),
        [runtime](const Context& c, const ChoiceScope& scope, const std::string& host, const std::string& sessionId) {
            return privateSessionComplete(*runtime, c, scope, host, sessionId);
        },
        ctx);
}

HostSessionTransport::~HostSessionTransport() {
    close();
}

mcp::SessionOptions HostSessionTransport::wrap(mcp::SessionOptions options) {
    auto next = std::move(options.hooks.inbound);
    options.hooks.inbound = [this, next = std::move(next)](mcp::Session& session, const mcp::MessageEvent& event) {
        if (!inbound(session, event)) return false;
        return next ? next(session, event) : true;
    };
    auto ended = std::move(options.hooks.ended);
    options.hooks.ended = [this, ended = std::move(ended)](mcp::Session& session) {
        close();
        if (ended) ended(session);
    };
    return options;
}

void HostSessionTransport::close() {
    std::call_once(closeOnce_, [this] {
        lifecycle_.cancel();
        {
            // A worker never started has nothing queued; from now on nothing is.
            std::lock_guard lock(mu_);
            if (!working_) closed_ = true;
        }
        cv_.notify_all();
        worker_.wait();
        {
            std::lock_guard lock(sendMu_);
            stopSending_ = true;
        }
        sendCv_.notify_all();
        sender_.wait();
    });
}

bool HostSessionTransport::inbound(mcp::Session& session, const mcp::MessageEvent& event) {
    using Kind = mcp::MessageEvent::Kind;
    if (event.kind != Kind::Notification || event.method != kHostSessionCompleteMethod) return true;
    session_.store(&session);
    // From here on the notification never reaches the server.
    auto notice = decodeNotice(event.text);
    if (!notice) {
        diagnostic("host session notification rejected", "native_host_request_invalid");
        return false;
    }
    notices_.fetch_add(1);
    auto scope = choiceScope(lifecycle_, store_);
    if (!scope || scope->Owner.empty() || scope->Owner != notice->nimbraId) {
        notices_.fetch_sub(1);
        diagnostic("host session notification rejected",
                   scope ? std::string("native_connection_selection_changed") : codeOf(scope.error()));
        return false;
    }
    std::unique_lock lock(mu_);
    // A full queue holds up the session's reading until the worker catches up.
    while (!closed_ && queue_.size() >= kQueueSize && !lifecycle_.cancelled() && !session.context().cancelled())
        cv_.wait_for(lock, kPoll);
    if (closed_ || lifecycle_.cancelled() || session.context().cancelled()) {
        notices_.fetch_sub(1);
        return false;
    }
    if (!working_) {
        try {
            worker_.spawn([this] { process(); });
        } catch (const std::system_error&) {
            lock.unlock();
            notices_.fetch_sub(1);
            diagnostic("host session notification rejected", "internal_error");
            return false;
        }
        working_ = true;
    }
    queue_.push_back(Notice{std::move(notice->host), std::move(notice->sessionId), std::move(*scope)});
    cv_.notify_all();
    return false;
}

void HostSessionTransport::process() {
    for (;;) {
        std::unique_lock lock(mu_);
        while (queue_.empty() && !lifecycle_.cancelled()) cv_.wait(lock);
        if (lifecycle_.cancelled()) break;
        Notice notice = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        lock.unlock();

        Context call = lifecycle_.child();
        auto done = complete_(call, notice.scope, notice.host, notice.sessionId);
        if (!done && !lifecycle_.cancelled())
            diagnostic("host session upload continuation stopped", codeOf(done.error()));
        notices_.fetch_sub(1);
    }
    // Notices that arrive from now on are refused; those still queued are
    // dropped, so every counted notice is settled exactly once.
    std::lock_guard lock(mu_);
    closed_ = true;
    notices_.fetch_sub(static_cast<int64_t>(queue_.size()));
    queue_.clear();
    cv_.notify_all();
}

void HostSessionTransport::diagnostic(std::string_view message, std::string code) {
    std::string line = "WARN " + std::string(message) + " code=" + code + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    auto item = std::make_shared<Outgoing>();
    item->code = std::move(code);
    std::unique_lock lock(sendMu_);
    if (stopSending_) return;
    if (!sending_) {
        try {
            sender_.spawn([this] { send(); });
        } catch (const std::system_error&) {
            return;  // the line above is all that is told
        }
        sending_ = true;
    }
    outgoing_.push_back(item);
    sendCv_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + kDiagnosticTime;
    while (!item->done && !lifecycle_.cancelled() && std::chrono::steady_clock::now() < deadline)
        sendCv_.wait_for(lock, kPoll);
    if (!item->done) item->abandoned = true;
}

void HostSessionTransport::send() {
    std::unique_lock lock(sendMu_);
    for (;;) {
        while (outgoing_.empty() && !stopSending_) sendCv_.wait(lock);
        if (outgoing_.empty()) return;
        auto item = std::move(outgoing_.front());
        outgoing_.pop_front();
        if (item->abandoned) continue;
        item->started = true;
        lock.unlock();
        if (auto* session = session_.load())
            (void)session->notify(kHostDiagnosticMethod, Value(protocol::Object{{"code", item->code}}));
        lock.lock();
        item->done = true;
        sendCv_.notify_all();
    }
}

}  // namespace nimbra::native
