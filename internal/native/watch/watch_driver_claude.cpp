// The Claude Code watch driver: the once-per-driver probe of the command's
// version and help text, and the refusals that send watch work back to the
// calling host's own agent.
#include "native/watch/watch_driver_claude.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <re2/re2.h>

#include <thread>

#include "identityformat/sign.h"
#include "native/store/store.h"
#include "native/watch/watch_child.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::size_t kProbeOutputLimit = 262144;
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(20);

const std::vector<std::string_view> kFlags{
    "--bare",       "--restricted",    "--safe-mode",      "--tools",        "--disallowedTools",
    "--strict-mcp-config", "--mcp-config", "--setting-sources", "--settings", "--disable-slash-commands",
    "--no-chrome",  "--permission-mode", "--permission-prompts", "--no-session-persistence", "--session-id",
    "--replay-user-messages"};

const RE2& uuidPattern() {
    static const RE2 pattern("(?i)^[a-f0-9]{8}-[a-f0-9]{4}-[1-8][a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$");
    return pattern;
}

fault::Error hostError(std::string code) {
    return fault::Error(std::move(code), 409);
}

std::string textOf(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text ? *text : std::string();
}

Value refused(Value result) {
    result.object().insert_or_assign("hostTurnDispatches", Value(0));
    result.object().insert_or_assign("hostTurnAccepted", Value(false));
    return result;
}

Value notCurrent() {
    return Value(Object{{"state", Value("interrupted")}, {"reason", Value("scope-inactive")}});
}

}  // namespace

Result<std::size_t> watchLimitedOutput::Write(std::string_view chunk) {
    if (limit - std::min(limit, Builder.size()) < chunk.size()) return fail("host_frame_too_large", 409);
    Builder.append(chunk);
    return chunk.size();
}

watchClaude::watchClaude(std::string command, std::string cwd) : command_(std::move(command)), cwd_(std::move(cwd)) {}

watchClaude::~watchClaude() {
    if (probeThread_.joinable()) probeThread_.join();
}

Value watchClaude::unavailableProfile() {
    return Value(Object{{"host", Value("claude-code")},
                        {"initialized", Value(false)},
                        {"readerProfileDocumented", Value(false)},
                        {"readerConfigurationConfirmed", Value(false)},
                        {"readerConfigurationEvidence", Value("unavailable")},
                        {"effectiveManagedPolicyConfirmed", Value(false)},
                        {"backgroundReaderSupported", Value(false)},
                        {"backgroundReaderReason", Value("host_capability_unavailable")},
                        {"models", Value(Array{})},
                        {"backgroundAfterHostExit", Value(false)},
                        {"foregroundFallback", Value(true)},
                        {"reason", Value("host_capability_unavailable")}});
}

Value watchClaude::probedProfile(std::string_view versionText, std::string_view help) {
    static const RE2 versionLine("^(\\d+)\\.(\\d+)\\.(\\d+) \\(Claude Code\\)\\s*$");
    std::string_view trimmed = versionText;
    const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
    trimmed = first == std::string_view::npos ? std::string_view() : trimmed.substr(first);
    const auto last = trimmed.find_last_not_of(" \t\r\n\f\v");
    trimmed = last == std::string_view::npos ? std::string_view() : trimmed.substr(0, last + 1);
    std::string major, minor, patch;
    Value version;
    bool acceptable = false;
    if (RE2::FullMatch(trimmed, versionLine, &major, &minor, &patch)) {
        version = Value(major + "." + minor + "." + patch);
        auto number = [](const std::string& digits) {
            // Very long numbers only need to compare as large.
            return digits.size() > 9 ? 999999999LL : std::stoll(digits);
        };
        const long long a = number(major), b = number(minor), c = number(patch);
        acceptable = a > 2 || (a == 2 && b > 1) || (a == 2 && b == 1 && c >= 259);
    }
    bool flags = true;
    for (auto flag : kFlags) {
        const RE2 listed("(^|\\s)" + RE2::QuoteMeta(flag) + "(\\s|,|$)");
        if (!RE2::PartialMatch(help, listed)) flags = false;
    }
    const bool documented = acceptable && flags;
    return Value(Object{{"host", Value("claude-code")},
                        {"version", version},
                        {"initialized", Value(false)},
                        {"readerProfileDocumented", Value(documented)},
                        {"readerConfigurationConfirmed", Value(false)},
                        {"readerConfigurationEvidence", Value("version-help-only")},
                        {"effectiveManagedPolicyConfirmed", Value(false)},
                        {"backgroundReaderSupported", Value(false)},
                        {"backgroundReaderReason", Value(documented ? "host_reader_configuration_unconfirmed"
                                                                    : "host_reader_profile_unavailable")},
                        {"models", Value(Array{})},
                        {"modelCatalogAvailable", Value(false)},
                        {"modelSelection", Value("explicit-host-model-or-alias")},
                        {"originalTurnStatusQuery", Value("observed-local-terminal-only")},
                        {"sessionPersistence", Value(false)},
                        {"backgroundAfterHostExit", Value(false)},
                        {"authentication", Value("bare-mode-existing-environment-provider; subscription-OAuth-not-loaded")},
                        {"foregroundFallback", Value(true)}});
}

Result<std::string> watchClaude::readCommand(const std::string& argument) {
    auto child = WatchChild::start(WatchChildSpec{.command = command_, .cwd = cwd_, .args = {argument}});
    if (!child) return fail("host_process_failed", 409);
    (*child)->closeStdin();
    watchLimitedOutput output{.limit = kProbeOutputLimit};
    const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
    std::optional<fault::Error> failure;
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = hostError("host_process_timeout");
            break;
        }
        pollfd fd{(*child)->stdoutFd(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t got = ::read((*child)->stdoutFd(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (auto written = output.Write(std::string_view(buffer, static_cast<std::size_t>(got))); !written) {
            failure = written.error();
            break;
        }
    }
    if (failure) (*child)->signal(SIGTERM);
    // A child that ignores SIGTERM is killed after a short grace.
    std::thread reaper([&] { (*child)->waitExit(); });
    if (!(*child)->waitReaped(std::chrono::seconds(2))) (*child)->signal(SIGKILL);
    reaper.join();
    if (failure) return std::unexpected(*failure);
    if (!(*child)->exitedCleanly()) return fail("host_process_failed", 409);
    return std::move(output.Builder);
}

Result<Value> watchClaude::probe() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("host_closed", 409);
    }
    auto version = readCommand("--version");
    if (!version) return unavailableProfile();
    {
        std::lock_guard lock(mu_);
        if (closed_) return unavailableProfile();
    }
    auto help = readCommand("--help");
    if (!help) return unavailableProfile();
    return probedProfile(*version, *help);
}

Result<Value> watchClaude::Capabilities(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (closed_) return fail("host_closed", 409);
    probeStarted_ = true;
    if (!probeLaunched_) {
        probeLaunched_ = true;
        probeThread_ = std::thread([this] {
            auto found = probe();
            std::lock_guard done(mu_);
            if (found) profile_ = *found;
            else probeError_ = found.error();
            probeDone_ = true;
            cv_.notify_all();
        });
    }
    while (!probeDone_) {
        if (ctx.cancelled()) return fail("host_capability_unavailable", 409);
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (probeError_) return std::unexpected(*probeError_);
    return profile_ ? *profile_ : Value(Object{});
}

bool watchClaude::current(const Context& ctx, const std::shared_ptr<entry>& run, const WatchHostRunInput& input) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || run->cancelled) return false;
    }
    return wdCurrent(ctx, input.IsCurrent);
}

Result<Value> watchClaude::Run(const Context& ctx, const WatchHostRunInput& input) {
    static const RE2 model("^[A-Za-z0-9][A-Za-z0-9._:/@-]{0,159}$");
    const std::string workId = textOf(input.Work, "workId");
    const Value* items = input.Work.find("items");
    if (input.WatchID.empty() || !RE2::FullMatch(workId, uuidPattern()) || !items || !items->isArray() ||
        !RE2::FullMatch(input.Model, model) || !input.CWD.starts_with("/") || cleanPath(input.CWD) != cleanPath(cwd_) ||
        input.ScopeKey.empty())
        return fail("host_run_scope_required", 409);
    bool closed = false, running = false;
    {
        std::lock_guard lock(mu_);
        closed = closed_;
        running = active_.contains(input.WatchID);
    }
    if (closed || !wdCurrent(ctx, input.IsCurrent))
        return Value(Object{{"state", Value("interrupted")}, {"reason", Value("scope-inactive")}, {"hostTurnDispatches", Value(0)}});
    if (running) return fail("host_watch_already_running", 409);
    auto run = std::make_shared<entry>();
    run->watch = input.WatchID;
    run->scope = input.ScopeKey;
    run->model = input.Model;
    run->thread = TRY(identityformat::RandomUUID());
    run->turn = workId;
    {
        std::lock_guard lock(mu_);
        if (active_.contains(input.WatchID)) return fail("host_watch_already_running", 409);
        active_.emplace(input.WatchID, run);
    }
    auto result = [&]() -> Value {
        auto found = Capabilities(Context::background());
        if (!found)
            return Value(Object{{"state", Value("failed")},
                                {"reason", Value("host-operation-unconfirmed")},
                                {"threadId", Value(run->thread)},
                                {"turnId", Value(run->turn)}});
        if (!current(ctx, run, input)) return notCurrent();
        const Value* documented = found->find("readerProfileDocumented");
        if (!documented || *documented != Value(true))
            return Value(Object{{"state", Value("failed")},
                                {"reason", Value("host_reader_profile_unavailable")},
                                {"foregroundFallback", Value(true)}});
        if (!current(ctx, run, input)) return notCurrent();
        return Value(Object{{"state", Value("failed")},
                            {"reason", Value("host_reader_configuration_unconfirmed")},
                            {"foregroundFallback", Value(true)}});
    }();
    {
        std::lock_guard lock(mu_);
        if (auto at = active_.find(input.WatchID); at != active_.end() && at->second == run) active_.erase(at);
    }
    return refused(std::move(result));
}

Result<Value> watchClaude::Cancel(const Context&, const std::string& watchId, const Value& reference) {
    const std::string scope = textOf(reference, "scopeKey");
    const std::string thread = textOf(reference, "threadId");
    const std::string turn = textOf(reference, "turnId");
    std::lock_guard lock(mu_);
    auto found = active_.find(watchId);
    if (found != active_.end()) {
        const auto& run = found->second;
        if (run->scope != scope || (!thread.empty() && thread != run->thread) || (!turn.empty() && turn != run->turn))
            return Value(Object{{"state", Value("scope-mismatch")},
                                {"cancellationConfirmed", Value(false)},
                                {"executionEnded", Value(false)}});
        run->cancelled = true;
        return Value(Object{{"threadId", Value(run->thread)},
                            {"turnId", Value(run->turn)},
                            {"state", Value("interrupted")},
                            {"cancellationConfirmed", Value(false)},
                            {"executionEnded", Value(true)}});
    }
    return Value(Object{{"threadId", Value(thread)},
                        {"turnId", Value(turn)},
                        {"state", Value("unknown")},
                        {"cancellationConfirmed", Value(false)},
                        {"executionEnded", Value(false)}});
}

Result<Value> watchClaude::Reconcile(const Context& ctx, const Value& reference, const std::function<bool()>& isCurrent) {
    const std::string thread = textOf(reference, "threadId");
    const std::string turn = textOf(reference, "turnId");
    if (!RE2::FullMatch(thread, uuidPattern()) || !RE2::FullMatch(turn, uuidPattern()) || !wdCurrent(ctx, isCurrent))
        return Value(Object{{"state", Value("unknown")}});
    if (wdCurrent(ctx, isCurrent))
        return Value(Object{{"threadId", Value(thread)},
                            {"turnId", Value(turn)},
                            {"state", Value("unknown")},
                            {"bodyIncluded", Value(false)},
                            {"originalTurnStatusQuery", Value("observed-local-terminal-only")}});
    return Value(Object{{"state", Value("unknown")}, {"suppressed", Value(true)}});
}

Value watchClaude::Status(const std::string& watchId, const std::string& scope) {
    std::lock_guard lock(mu_);
    auto found = active_.find(watchId);
    if (found == active_.end() || found->second->scope != scope)
        return Value(Object{{"state", Value("not-running")}, {"modelRunning", Value(false)}});
    return Value(Object{{"state", Value("preparing")},
                        {"modelRunning", Value(false)},
                        {"threadId", Value(found->second->thread)},
                        {"turnId", Value(found->second->turn)}});
}

Result<void> watchClaude::Close(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!closeStarted_) {
        closeStarted_ = true;
        closed_ = true;
        for (auto& [id, run] : active_) run->cancelled = true;
        if (probeStarted_ && !probeDone_) {
            const auto until = std::chrono::steady_clock::now() + kCloseWait;
            while (!probeDone_ && std::chrono::steady_clock::now() < until) cv_.wait_until(lock, until);
            if (!probeDone_) closeError_ = hostError("host_process_shutdown_unconfirmed");
        }
        closeDone_ = true;
        cv_.notify_all();
    }
    while (!closeDone_) {
        if (ctx.cancelled()) return fail("host_process_shutdown_unconfirmed", 409);
        cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (closeError_) return std::unexpected(*closeError_);
    return {};
}

}  // namespace nimbra::native
