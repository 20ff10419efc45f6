// The host session transport: takes the finished-conversation notices of a
// host (notifications/nimbra/host-session-complete) out of one MCP session of
// a full profile, checks them against the current identity and hands them to
// private sync on a worker of its own, started with the first notice; problems
// go back to the host as notifications/nimbra/host-diagnostic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "mcp/session.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"
#include "threadpool/threadpool.h"

namespace nimbra::native {

class Runtime;

inline constexpr std::string_view kHostSessionCompleteMethod = "notifications/nimbra/host-session-complete";
inline constexpr std::string_view kHostDiagnosticMethod = "notifications/nimbra/host-diagnostic";

// What a notice is handed to: the runtime's private sync in the service.
using HostSessionCompletion = std::function<Result<protocol::Value>(
    const Context& ctx, const ChoiceScope& scope, const std::string& host, const std::string& sessionId)>;

// One per MCP session. wrap adds the inbound hook to the session's options,
// and an end hook that closes the transport before the session is released;
// close also runs in the destructor. notices counts the accepted notices not
// yet finished and is exact once close returned. A session that sends no
// notice and earns no diagnostic costs no thread.
class HostSessionTransport {
public:
    HostSessionTransport(const Store& store, std::atomic<int64_t>& notices, HostSessionCompletion complete,
                         const Context& ctx);
    // The transport of a session of the runtime's profile.
    static std::unique_ptr<HostSessionTransport> forRuntime(const std::shared_ptr<Runtime>& runtime, const Store& store,
                                                            const Context& ctx);
    ~HostSessionTransport();
    HostSessionTransport(const HostSessionTransport&) = delete;
    HostSessionTransport& operator=(const HostSessionTransport&) = delete;

    // The options with this transport's inbound and end hooks in front of
    // any hooks already there.
    mcp::SessionOptions wrap(mcp::SessionOptions options);
    // Ends the worker and the sender: queued notices are dropped (and
    // uncounted), a running call sees its context cancelled. Runs once.
    void close();

    // The queue's room; a reader that finds it full waits.
    static constexpr std::size_t kQueueSize = 32;

private:
    struct Notice {
        std::string host;
        std::string sessionId;
        ChoiceScope scope;
    };
    struct Outgoing;

    bool inbound(mcp::Session& session, const mcp::MessageEvent& event);
    void process();
    void send();
    void diagnostic(std::string_view message, std::string code);

    const Store store_;
    std::atomic<int64_t>& notices_;
    HostSessionCompletion complete_;
    Context lifecycle_;
    std::atomic<mcp::Session*> session_{nullptr};

    // The worker's wake-up, shared with the cancel callback of lifecycle_,
    // which may still run on the cancelling thread after close returned.
    struct Wake {
        std::mutex mu;
        std::condition_variable cv;
    };
    const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
    std::mutex& mu_ = wake_->mu;  // guards queue_, closed_ and working_
    std::condition_variable& cv_ = wake_->cv;
    std::deque<Notice> queue_;
    bool closed_ = false;
    bool working_ = false;  // the worker was started

    std::mutex sendMu_;  // guards outgoing_, stopSending_ and sending_
    std::condition_variable sendCv_;
    std::deque<std::shared_ptr<Outgoing>> outgoing_;
    bool stopSending_ = false;
    bool sending_ = false;  // the sender was started

    std::once_flag closeOnce_;
    // Last: their tasks use everything above.
    threadpool::TaskGroup worker_;
    threadpool::TaskGroup sender_;
};

}  // namespace nimbra::native
