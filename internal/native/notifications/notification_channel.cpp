// The configured reminder channel: helper processes keyed by prompt id, each
// with a reader thread that alone reads its output and releases it, and the
// stop procedure (close line, kill, bounded waits).
#include "native/notifications/notification_channel.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/watch/watch_child.h"

namespace nimbra::embedded {
extern const std::string_view hostNotificationHelperDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kLinux = "linux-freedesktop";
constexpr std::string_view kWindows = "windows-notify-icon";
constexpr std::string_view kMac = "macos-user-notifications";
constexpr std::size_t kCapacity = 64;
constexpr std::size_t kOutputLimit = 8192;
constexpr auto kOpenerWait = std::chrono::seconds(28);
constexpr auto kStopWait = std::chrono::milliseconds(1500);

Value unavailable(std::string_view reason) {
    return Value(Object{{"state", Value("unavailable")},
                        {"available", Value(false)},
                        {"reason", Value(reason)},
                        {"displayed", Value(false)}});
}

Value unknown(std::string_view reason) {
    return Value(Object{{"state", Value("unknown")},
                        {"reason", Value(reason)},
                        {"displayed", Value(false)},
                        {"humanReadChanged", Value(false)},
                        {"agentCursorChanged", Value(false)}});
}

Value closedResult() {
    return Value(Object{{"available", Value(false)},
                        {"state", Value("unavailable")},
                        {"reason", Value("notification_channel_closed")}});
}

bool canonicalUUID(std::string_view text) {
    static const RE2 pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return RE2::FullMatch(text, pattern);
}

bool isText(const Value& line, std::string_view name, std::string_view want) {
    const std::string* text = line.findString(name);
    return text && *text == want;
}

bool isTrue(const Value& line, std::string_view name) {
    const Value* v = line.find(name);
    return v && *v == Value(true);
}

// The member as an integer within [low, high], else nothing.
std::optional<int64_t> integerIn(const Value& line, std::string_view name, int64_t low, int64_t high) {
    const Value* v = line.find(name);
    if (!v || !v->isNumber()) return std::nullopt;
    static const RE2 digits("-?[0-9]{1,19}");
    if (!RE2::FullMatch(v->number().text, digits)) return std::nullopt;
    errno = 0;
    const long long n = std::strtoll(v->number().text.c_str(), nullptr, 10);
    if (errno != 0 || n < low || n > high) return std::nullopt;
    return n;
}

// One running helper.
struct helperProcess {
    std::string id;
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::unique_ptr<WatchChild> child;
    std::optional<Value> result;
    bool done = false;
    bool stopStarted = false;
    bool accepted = false;
    std::optional<int64_t> notificationID;

    // Keeps the first result offered; later ones are dropped.
    void offer(Value value) {
        std::lock_guard lock(mu);
        if (!result) result = std::move(value);
        cv.notify_all();
    }
};

struct channelState {
    std::mutex mu;
    bool closed = false;
    std::map<std::string, std::shared_ptr<helperProcess>, std::less<>> entries;
};

class configuredChannel final : public HostNotificationChannel {
public:
    configuredChannel(std::string kind, std::string command)
        : kind_(std::move(kind)), command_(std::move(command)), state_(std::make_shared<channelState>()) {}
    ~configuredChannel() override { (void)Close(Context::background()); }

    std::string Kind() const override { return kind_; }

    Result<Value> Capabilities(const Context& ctx) override { return open(ctx, "probe", HostNotificationShow{}); }

    Result<Value> Permission(const Context& ctx, std::function<bool()> current) override {
        if (kind_ != kMac)
            return Value(Object{{"available", Value(false)},
                                {"reason", Value("notification_permission_request_unsupported")}});
        HostNotificationShow show;
        show.IsCurrent = std::move(current);
        return open(ctx, "permission", std::move(show));
    }

    Result<Value> Show(const Context& ctx, HostNotificationShow show) override {
        return open(ctx, "show", std::move(show));
    }

    Result<void> Withdraw(const Context& ctx, std::string_view promptId) override {
        std::shared_ptr<helperProcess> process;
        {
            std::lock_guard lock(state_->mu);
            auto found = state_->entries.find(promptId);
            if (found == state_->entries.end()) return {};
            process = found->second;
        }
        return stop(ctx, *process);
    }

    Result<void> Close(const Context& ctx) override {
        std::vector<std::shared_ptr<helperProcess>> running;
        {
            std::lock_guard lock(state_->mu);
            state_->closed = true;
            for (const auto& [id, process] : state_->entries) running.push_back(process);
        }
        Result<void> first;
        for (const auto& process : running) {
            auto stopped = stop(ctx, *process);
            if (!stopped && first) first = std::move(stopped);
        }
        return first;
    }

private:
    std::string_view availability() const {
        if (kind_ == kWindows) return "windows_channel_not_available";
        if (kind_ == kMac) return "macos_channel_not_available";
        if (command_.empty()) return "notification_process_unavailable";
        return {};
    }

    // Removes the helper, marks it done, offers the closed result and calls
    // onClosed. Run once per registered helper.
    static void release(const std::shared_ptr<channelState>& state, const std::shared_ptr<helperProcess>& process,
                        const std::function<void()>& onClosed) {
        {
            std::lock_guard lock(state->mu);
            auto found = state->entries.find(process->id);
            if (found != state->entries.end() && found->second == process) state->entries.erase(found);
        }
        {
            std::lock_guard lock(process->mu);
            process->done = true;
        }
        process->offer(unknown("notification_process_closed"));
        if (onClosed) onClosed();
    }

    // The close line once, then the bounded waits, then the kill.
    static Result<void> stop(const Context& ctx, helperProcess& process) {
        std::unique_lock lock(process.mu);
        if (process.child && !process.stopStarted) {
            process.stopStarted = true;
            (void)process.child->write("{\"mode\":\"close\"}\n");
        }
        const auto waitDone = [&](std::chrono::milliseconds limit) -> Result<bool> {
            const auto until = std::chrono::steady_clock::now() + limit;
            while (!process.done) {
                if (ctx.cancelled()) return fail("context_canceled", 499);
                if (process.cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                                    std::chrono::milliseconds(50))) ==
                        std::cv_status::timeout &&
                    std::chrono::steady_clock::now() >= until)
                    return process.done;
            }
            return true;
        };
        if (TRY(waitDone(kStopWait))) return {};
        if (process.child) process.child->signal(SIGKILL);
        if (TRY(waitDone(kStopWait))) return {};
        return fail("notification_process_shutdown_unconfirmed", 409);
    }

    // Reads the helper's event lines until its output ends or breaks the
    // protocol, then reaps and releases it.
    static void read(std::shared_ptr<channelState> state, std::shared_ptr<helperProcess> process, std::string mode,
                     std::string kind, HostNotificationShow show) {
        const int fd = process->child->stdoutFd();
        const auto current = [&] { return !show.IsCurrent || show.IsCurrent(); };
        std::string buffer;
        std::size_t total = 0;
        bool fault = false;
        bool stopped = false;
        char chunk[1024];
        while (!fault && !stopped) {
            std::size_t newline = buffer.find('\n');
            if (newline == std::string::npos) {
                if (total + buffer.size() > kOutputLimit) {
                    fault = true;
                    break;
                }
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    fault = true;
                    break;
                }
                if (n == 0) {
                    if (!buffer.empty()) fault = true;
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            total += line.size() + 1;
            if (total > kOutputLimit) {
                fault = true;
                break;
            }
            auto parsed = connectionObject(line);
            if (!parsed || integerIn(*parsed, "version", 1, 1) != 1) {
                fault = true;
                break;
            }
            const Value& event = *parsed;
            const std::string name = event.findString("event") ? *event.findString("event") : std::string();
            if (name == "capabilities" && (mode == "probe" || mode == "permission")) {
                if (!isTrue(event, "available") || !isText(event, "channel", kind) ||
                    !isText(event, "displayEvidence", "none") || !isText(event, "permission", "system-managed") ||
                    !isText(event, "recall", "same-connection-original-id")) {
                    fault = true;
                    break;
                }
                if (current())
                    process->offer(Value(Object{{"available", *event.find("available")},
                                                {"displayEvidence", *event.find("displayEvidence")},
                                                {"permission", *event.find("permission")},
                                                {"recall", *event.find("recall")},
                                                {"channel", Value(kind)},
                                                {"processStarted", Value(true)}}));
            } else if (name == "accepted" && mode == "show") {
                static const RE2 owner("^:[0-9]+\\.[0-9]+$");
                auto id = integerIn(event, "notificationId", 1, 4294967295LL);
                const std::string* who = event.findString("owner");
                bool again = false;
                {
                    std::lock_guard lock(process->mu);
                    again = process->accepted;
                }
                if (again || !id || !who || !RE2::FullMatch(*who, owner) || !isTrue(event, "sameConnection") ||
                    !isText(event, "evidence", "org.freedesktop.Notifications.Notify reply")) {
                    fault = true;
                    break;
                }
                {
                    std::lock_guard lock(process->mu);
                    process->accepted = true;
                    process->notificationID = id;
                }
                if (current()) {
                    Value accepted = unknown("notification_display_unconfirmed");
                    accepted.object().insert_or_assign("promptId", Value(process->id));
                    accepted.object().insert_or_assign("systemAccepted", Value(true));
                    accepted.object().insert_or_assign("acceptanceEvidence", *event.find("evidence"));
                    accepted.object().insert_or_assign("foregroundFallbackRequired", Value(true));
                    process->offer(std::move(accepted));
                }
            } else if (name == "withdrawn" && mode == "show") {
                std::optional<int64_t> recorded;
                {
                    std::lock_guard lock(process->mu);
                    recorded = process->notificationID;
                }
                const Value* requested = event.find("requested");
                if (!requested || !requested->isBool() || !isTrue(event, "sameConnection") || !recorded ||
                    integerIn(event, "notificationId", 1, 4294967295LL) != recorded) {
                    fault = true;
                    break;
                }
            } else if (name == "unavailable") {
                if (!isText(event, "reason", "linux_notification_service_unavailable")) {
                    fault = true;
                    break;
                }
                process->offer(Value(Object{{"state", Value("unavailable")},
                                            {"reason", Value("linux_notification_service_unavailable")},
                                            {"displayed", Value(false)}}));
            } else if (name != "closed") {
                fault = true;
                break;
            }
            if (!current()) {
                process->offer(unknown("notification_cancelled"));
                stopped = true;
            }
        }
        if (fault) {
            process->offer(unknown("notification_protocol_invalid"));
            process->child->signal(SIGKILL);
        }
        process->child->waitExit();
        release(state, process, show.OnClosed);
    }

    Result<Value> open(const Context& ctx, std::string_view mode, HostNotificationShow show) {
        if (auto reason = availability(); !reason.empty()) return unavailable(reason);
        if (show.PromptID.empty()) show.PromptID = TRY(identityformat::RandomUUID());
        if (mode == "show" && (!canonicalUUID(show.PromptID) || show.EventCount < 1 || show.EventCount > 20))
            return fail("notification_prompt_invalid", 409);
        const auto current = [&] { return !show.IsCurrent || show.IsCurrent(); };
        if (!current()) return unknown("notification_cancelled");
        auto process = std::make_shared<helperProcess>();
        process->id = show.PromptID;
        {
            std::lock_guard lock(state_->mu);
            if (state_->closed) return closedResult();
            if (state_->entries.size() >= kCapacity) return unknown("notification_process_capacity");
            if (state_->entries.contains(show.PromptID)) return fail("notification_prompt_already_owned", 409);
            state_->entries.emplace(show.PromptID, process);
        }
        if (!current()) {
            release(state_, process, show.OnClosed);
            return unknown("notification_cancelled");
        }
        auto started = WatchChild::start(WatchChildSpec{
            .command = command_, .cwd = {}, .args = {"-I", "-c", std::string(hostNotificationHelperScript())}});
        if (!started) {
            release(state_, process, show.OnClosed);
            return unavailable("notification_process_unavailable");
        }
        {
            std::lock_guard lock(process->mu);
            process->child = std::move(*started);
        }
        std::string request = "{\"mode\":\"" + std::string(mode) + "\"";
        if (mode == "show") request += ",\"eventCount\":" + std::to_string(show.EventCount);
        request += "}\n";
        std::thread(read, state_, process, std::string(mode), kind_, show).detach();
        {
            std::lock_guard lock(process->mu);
            (void)process->child->write(request);
        }
        // The watcher: the end of the caller's context stops the helper.
        const uint64_t watcher = ctx.onCancel([process] {
            std::thread([process] { (void)stop(Context::background(), *process); }).detach();
        });
        std::optional<Value> result;
        const uint64_t wake = ctx.onCancel([process] {
            std::lock_guard inner(process->mu);
            process->cv.notify_all();
        });
        {
            std::unique_lock lock(process->mu);
            process->cv.wait_until(lock, std::chrono::steady_clock::now() + kOpenerWait,
                                   [&] { return process->result.has_value() || ctx.cancelled(); });
            result = process->result;
        }
        ctx.removeCallback(wake);
        if (!result) {
            const bool cancelled = ctx.cancelled();
            ctx.removeCallback(watcher);
            (void)stop(Context::background(), *process);
            return unknown(cancelled ? "notification_cancelled" : "notification_process_timeout");
        }
        const bool keep = mode == "show" && (isTrue(*result, "systemAccepted") || isTrue(*result, "displayed"));
        if (!keep) {
            ctx.removeCallback(watcher);
            (void)stop(Context::background(), *process);
        } else {
            // The watcher stays until the helper ends.
            std::thread([process, ctx, watcher] {
                std::unique_lock lock(process->mu);
                process->cv.wait(lock, [&] { return process->done; });
                lock.unlock();
                ctx.removeCallback(watcher);
            }).detach();
        }
        return *result;
    }

    const std::string kind_;
    const std::string command_;
    std::shared_ptr<channelState> state_;
};

}  // namespace

std::string_view hostNotificationHelperScript() {
    return embedded::hostNotificationHelperDocument;
}

Result<std::shared_ptr<HostNotificationChannel>> NewConfiguredHostNotificationChannel(
    const std::optional<Value>& section) {
    const auto invalid = [] { return fail("notification_runtime_configuration_invalid", 409); };
    std::string kind(kLinux);
    std::string command;
    if (section) {
        if (!section->isObject()) return invalid();
        for (const auto& [name, value] : section->object())
            if (name != "kind" && name != "command") return invalid();
        const std::string* given = section->findString("kind");
        kind = given ? *given : std::string();
        if (kind != kLinux && kind != kWindows && kind != kMac) return invalid();
        const std::string* path = section->findString("command");
        command = path ? *path : std::string();
    }
    if (!command.empty() && command.front() != '/') return fail("notification_command_must_be_absolute", 409);
    if (kind == kMac && !command.empty()) {
        static const RE2 bundled(R"(.*[/\\]NimbraNotifications\.app[/\\]Contents[/\\]MacOS[/\\]NimbraNotifications)");
        if (!RE2::FullMatch(command, bundled)) return fail("notification_bundled_command_invalid", 409);
    }
    if (command.empty() && kind == kLinux) command = "/usr/bin/python3";
    return std::shared_ptr<HostNotificationChannel>(std::make_shared<configuredChannel>(kind, command));
}

}  // namespace nimbra::native
