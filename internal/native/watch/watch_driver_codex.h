// The watch host driver of the Codex app server: one app-server child per
// driver, one read-only thread per watch and one turn per work item, its
// outcomes kept in memory and settled after a restart by reading the thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/watch/watch_driver.h"
#include "native/watch/watch_driver_rpc.h"

namespace nimbra::native {

// The arguments the app server is started with.
std::vector<std::string> watchCodexArguments(const std::vector<std::string>& disabled);
// Whether a turn status ends the turn: completed, failed or interrupted.
bool codexTerminalStatus(std::string_view status);
// The member's text, or the empty text.
std::string codexText(const protocol::Value* object, std::string_view name);
// The object with one member set (a value that is no object unchanged).
protocol::Value codexWith(protocol::Value object, std::string_view name, protocol::Value member);

class watchCodex final : public NativeWatchDriver {
public:
    watchCodex(std::string command, std::string cwd, std::vector<std::string> disabled,
               std::optional<std::vector<std::string>> env);
    ~watchCodex() override;

    Result<protocol::Value> Cancel(const Context& ctx, const std::string& watchId,
                                   const protocol::Value& reference) override;
    Result<protocol::Value> Capabilities(const Context& ctx) override;
    Result<void> Close(const Context& ctx) override;
    Result<protocol::Value> Reconcile(const Context& ctx, const protocol::Value& reference,
                                      const std::function<bool()>& isCurrent) override;
    Result<protocol::Value> Run(const Context& ctx, const WatchHostRunInput& input) override;
    protocol::Value Status(const std::string& watchId, const std::string& scope) override;

    // Bounds of the waits; tests shorten them.
    std::chrono::milliseconds completionTimeout{600000};
    std::chrono::milliseconds interruptWait{5000};

private:
    struct session {
        std::string thread, model, cwd, scope;
    };
    struct entry {
        std::string watch, scope, model, thread, turn;
        bool dispatched = false, cancelled = false, finished = false, terminalClosed = false;
        std::map<std::string, protocol::Value> terminals;
        protocol::Value result, terminal;
    };
    using entryPtr = std::shared_ptr<entry>;

    Result<protocol::Value> initialize(const Context& ctx);
    Result<bool> readerConfiguration(const Context& ctx, const std::string& cwd);
    bool current(const Context& ctx, const entryPtr& run, const WatchHostRunInput& input);
    protocol::Value interrupt(const Context& ctx, const entryPtr& run);
    void finishLocked(const entryPtr& run, protocol::Value outcome);
    void receive(const protocol::Value& message);
    void disconnected();
    protocol::Value unconfirmed(const entryPtr& run);
    protocol::Value completed(const entryPtr& run, protocol::Value outcome);
    protocol::Value config() const;

    std::mutex mu_;
    std::condition_variable cv_;
    std::unique_ptr<WatchRPC> rpc_;
    const std::string cwd_;
    const std::vector<std::string> disabled_;
    bool initializing_ = false, initDone_ = false;
    protocol::Value initial_;
    std::optional<fault::Error> initializeError_;
    bool closed_ = false;
    std::map<std::string, session> sessions_;
    std::map<std::string, entryPtr> active_;
    std::set<entryPtr> cancellations_;
    std::map<std::string, protocol::Value> last_;
    std::vector<std::thread> tasks_;
};

}  // namespace nimbra::native
