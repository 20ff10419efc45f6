// What a session is made of, shared by the files that carry out its parts:
// the read loop and the answers (session.cpp), reading messages and batches
// (session_read.cpp), the requests it serves and the handshake
// (session_requests.cpp), tool calls and their workers (session_calls.cpp),
// and the requests it sends to the client (session_client.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mcp/batch.h"
#include "mcp/server.h"
#include "mcp/session.h"
#include "mcp/wire.h"

namespace nimbra::mcp {

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
    using Kind = MessageEvent::Kind;
    using Batch = std::shared_ptr<BatchAnswers>;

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

    // The session whose reader or worker the current thread is, if any.
    static thread_local const void* current;

    // The exact text of a member of a JSON object text, or its value written
    // anew when the member cannot be found by its bytes (its name has escapes).
    static std::string rawMember(std::string_view object, std::string_view name, const protocol::Value& value);
    static std::string jsonText(const protocol::Value& v);

    // A record as a value that keeps its field order on the wire.
    template <class R>
    static std::optional<protocol::Value> recordValue(const R& record) {
        auto text = protocol::Encode(record);
        if (!text) return std::nullopt;
        return protocol::Value(protocol::Raw{std::move(*text)});
    }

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

    // The tools this session lists; asked of the server at first need.
    mutable std::mutex listedMu;
    mutable std::optional<std::vector<bool>> listed;
    std::vector<bool> listedLocked() const;  // listedMu held

    // What the session's tools keep between calls (Session::kept).
    mutable std::mutex keptMu;
    std::unordered_map<std::string, int64_t> keptNumbers;
    struct KeptAnswer {
        std::string key;
        std::chrono::steady_clock::time_point until;
        std::shared_ptr<const CallToolResult> answer;
    };
    std::deque<KeptAnswer> keptAnswers;  // the newest last

    std::mutex writeMu;
    bool writeFailed = false;
    bool outputEnded = false;  // endOutput was called: nothing more is written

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
    std::size_t workerCount = 0;  // call workers running, each on one of the process's workers
    std::condition_variable workersEnded;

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

    void run();
    void finish();
    // Ends the stream's output once nothing more can be written to it.
    void endOutput();
    void startClose();
    void recordFailure(fault::Error error);

    // ---- writing ----

    Result<void> writeLine(std::string line, Kind kind, std::string_view method, std::string_view id);

    // Writes one answer, or keeps it for its batch (expected: announced there).
    void answer(const Batch& batch, std::string line, std::string_view id, bool expected = false);
    void reply(const Incoming& in, std::string_view result);
    void replyError(std::string_view id, int code, std::string message, std::optional<protocol::Value> data = {},
                    const Batch& batch = nullptr);
    void replyError(const Incoming& in, int code, std::string message, std::optional<protocol::Value> data = {});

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

    static Classified classify(const protocol::Value& msg, std::string_view text);
    void handleLine(std::string_view line);

    // A batch: each element is handled as a message of its own; the answers go
    // out together as one array, and nothing when no element asked for one.
    void handleBatch(const protocol::Array& elements, std::string_view line);
    void dispatch(const protocol::Value& msg, std::string_view text, Classified& c, const Batch& batch);
    static bool knownMethod(std::string_view m, bool resources);
    void handleRequest(Incoming& in, const protocol::Value& msg, std::string_view line);

    // Decides which version and capabilities govern the request; answers and
    // returns false when the request cannot be served under them.
    bool settleEra(Incoming& in);
    void initialize(const Incoming& in);
    void readResource(const Incoming& in);
    void handleNotification(std::string_view method, const protocol::Value* params, std::string_view text);
    void handleResponse(const std::string& idKey, const std::string& idText, const protocol::Value& msg);

    // ---- tool calls ----

    static std::string rawArguments(std::string_view line, const protocol::Value& parsed);
    void startCall(const Incoming& in, std::string_view line);
    void enqueue(std::function<void()> job);
    void work();

    // ---- requests to the client ----

    Result<protocol::Value> request(std::string_view method, protocol::Value params, const Context& callCtx);
    Result<void> notify(std::string_view method, protocol::Value params);
};

}  // namespace nimbra::mcp
