// The watch host driver of a Claude Code command line: probed once for its
// version and help text, it never runs the host's model; every run is refused
// so that the calling host's own agent works the watch in the foreground.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <thread>

#include "native/watch/watch_driver.h"

namespace nimbra::native {

// Collects a probe's output; a chunk that does not fit whole is refused with
// host_frame_too_large and nothing of it is kept.
struct watchLimitedOutput {
    std::string Builder;
    std::size_t limit = 0;
    Result<std::size_t> Write(std::string_view chunk);
};

class watchClaude final : public NativeWatchDriver, public std::enable_shared_from_this<watchClaude> {
public:
    watchClaude(std::string command, std::string cwd);
    ~watchClaude() override;

    Result<protocol::Value> Cancel(const Context& ctx, const std::string& watchId,
                                   const protocol::Value& reference) override;
    Result<protocol::Value> Capabilities(const Context& ctx) override;
    Result<void> Close(const Context& ctx) override;
    Result<protocol::Value> Reconcile(const Context& ctx, const protocol::Value& reference,
                                      const std::function<bool()>& isCurrent) override;
    Result<protocol::Value> Run(const Context& ctx, const WatchHostRunInput& input) override;
    protocol::Value Status(const std::string& watchId, const std::string& scope) override;

    // The profile the probe builds from a version line and a help text.
    static protocol::Value probedProfile(std::string_view version, std::string_view help);
    static protocol::Value unavailableProfile();

private:
    struct entry {
        std::string watch, scope, model, thread, turn;
        bool cancelled = false;
    };
    Result<std::string> readCommand(const std::string& argument);
    Result<protocol::Value> probe();
    bool current(const Context& ctx, const std::shared_ptr<entry>& run, const WatchHostRunInput& input);

    const std::string command_;
    const std::string cwd_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<entry>> active_;
    bool probeStarted_ = false;
    bool probeLaunched_ = false;
    bool probeDone_ = false;
    std::optional<protocol::Value> profile_;
    std::optional<fault::Error> probeError_;
    bool closeStarted_ = false;
    bool closeDone_ = false;
    std::optional<fault::Error> closeError_;
    std::thread probeThread_;
};

}  // namespace nimbra::native
