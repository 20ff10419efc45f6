// The reminder component: the enable, permission and disable choices, the
// channel and delivery client identity made once, the reminder journal, the
// claims, the status and the close.
#include "native/notifications/notification_runtime.h"

#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr int64_t kPromptWindow = 7776000;  // 90 days

Value withFlags(Object object) {
    object.insert_or_assign("humanReadChanged", Value(false));
    object.insert_or_assign("agentCursorChanged", Value(false));
    return Value(std::move(object));
}

bool canonicalUUID(std::string_view text) {
    static const RE2 pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return RE2::FullMatch(text, pattern);
}

std::string memberText(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text ? *text : std::string();
}

bool sameLease(const nativeIdentityLease& a, const nativeIdentityLease& b) {
    return a.scope == b.scope && a.connection.bindingID == b.connection.bindingID &&
           a.connection.generation == b.connection.generation;
}

// Parses an RFC 3339 time (fractional seconds allowed) to Unix seconds.
std::optional<double> rfc3339(std::string_view text) {
    static const RE2 pattern(
        R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
    int y, mo, d, h, mi, s;
    std::string fraction, zone;
    if (!RE2::FullMatch(text, pattern, &y, &mo, &d, &h, &mi, &s, &fraction, &zone)) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
    if (!day.ok()) return std::nullopt;
    double seconds = static_cast<double>(std::chrono::sys_days(day).time_since_epoch().count()) * 86400 + h * 3600 +
                     mi * 60 + s;
    if (!fraction.empty()) seconds += std::stod("0" + fraction);
    if (zone.size() == 6) {
        const int offset = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
        seconds += zone[0] == '+' ? -offset : offset;
    }
    return seconds;
}

}  // namespace

std::string notificationJournalKey(std::string_view endpoint, std::string_view owner) {
    auto text = protocol::Encode(Value(Array{Value(endpoint), Value(owner)}));
    return "host-notifications:" + (text ? *text : std::string("[]"));
}

NativeHostNotifications::NativeHostNotifications(Runtime* runtime, HostNotificationOptions options,
                                                 std::string activation)
    : runtime_(runtime), options_(std::move(options)), activation_(std::move(activation)) {}

NativeHostNotifications::~NativeHostNotifications() {
    // The last owner may be a poll task itself.
    for (auto& poller : pollers_) {
        if (!poller.joinable()) continue;
        if (poller.get_id() == std::this_thread::get_id()) {
            poller.detach();
        } else {
            poller.join();
        }
    }
}

Result<std::shared_ptr<NativeHostNotifications>> NativeHostNotifications::New(Runtime* runtime,
                                                                              HostNotificationOptions options) {
    if (options.Interval.count() == 0) options.Interval = std::chrono::seconds(60);
    if (options.Interval < std::chrono::seconds(60)) return fail("notification_poll_interval_invalid", 409);
    if (!options.CreateChannel) {
        options.CreateChannel = [runtime] { return NewConfiguredHostNotificationChannel(runtime->config().hostNotifications); };
    }
    if (!options.Wait) {
        options.Wait = [](const Context& ctx, std::chrono::seconds interval) {
            return ctx.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
        };
    }
    const std::string activation = TRY(identityformat::RandomUUID());
    return std::shared_ptr<NativeHostNotifications>(
        new NativeHostNotifications(runtime, std::move(options), activation));
}

int64_t NativeHostNotifications::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_->connection().now().time_since_epoch()).count();
}

NativeHostNotifications::snapshot NativeHostNotifications::current() {
    std::lock_guard lock(mu_);
    return snapshot{generation_, activation_, permissionRevision_};
}

bool NativeHostNotifications::takePermissionRevision(uint64_t expected) {
    std::lock_guard lock(mu_);
    if (permissionRevision_ != expected) return false;
    ++permissionRevision_;
    return true;
}

Result<void> NativeHostNotifications::guard(const Context& ctx, const nativeIdentityLease& lease,
                                            std::optional<uint64_t> epoch) {
    {
        std::lock_guard lock(mu_);
        bool valid = !closed_;
        if (valid && epoch)
            valid = enabled_ && generation_ == *epoch && selected_ && sameLease(*selected_, lease);
        if (!valid) return fail("notification_binding_or_choice_changed", 409);
    }
    return lease.check(ctx);
}

Result<void> NativeHostNotifications::instance(const Context& ctx, const nativeIdentityLease& lease) {
    std::lock_guard serial(instanceMu_);
    bool exists = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("notification_runtime_closed", 409);
        exists = channel_ != nullptr;
    }
    TRY(guard(ctx, lease, std::nullopt));
    if (exists) return {};
    std::string id;
    TRY(lease.update(ctx, kNotificationDeliveryClientKey,
                     [&](std::optional<Object> record) -> Result<Object> {
                         if (!record) record = Object{{"id", Value(TRY(identityformat::RandomUUID()))}};
                         auto found = record->find("id");
                         if (found == record->end() || !found->second.isString() ||
                             !canonicalUUID(found->second.string()))
                             return fail("notification_runtime_configuration_invalid", 409);
                         id = found->second.string();
                         return *record;
                     }));
    auto channel = TRY(options_.CreateChannel());
    if (auto guarded = guard(ctx, lease, std::nullopt); !guarded) {
        (void)channel->Close(Context::background());
        return guarded;
    }
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            channel_ = channel;
            clientID_ = id;
            return {};
        }
    }
    (void)channel->Close(Context::background());
    return fail("notification_runtime_closed", 409);
}

Result<void> NativeHostNotifications::update(const Context& ctx, const nativeIdentityLease& lease,
                                             const std::function<Result<void>(Object&)>& change) {
    const std::string key = notificationJournalKey(lease.scope.Endpoint, lease.scope.Owner);
    const int64_t bound = now() - kPromptWindow;
    return lease.update(ctx, key, [&](std::optional<Object> record) -> Result<Object> {
        if (!record)
            record = Object{{"owner", Value(Object{{"subjectId", Value(lease.scope.Owner)},
                                                   {"endpoint", Value(lease.scope.Endpoint)}})},
                            {"prompts", Value(Array{})}};
        auto owner = record->find("owner");
        auto prompts = record->find("prompts");
        if (owner == record->end() || memberText(owner->second, "subjectId") != lease.scope.Owner ||
            memberText(owner->second, "endpoint") != lease.scope.Endpoint || prompts == record->end() ||
            !prompts->second.isArray())
            return fail("notification_journal_owner_invalid", 409);
        Array kept;
        for (auto& prompt : prompts->second.array()) {
            const Value* at = prompt.find("at");
            if (at && integer(*at) > bound) kept.push_back(std::move(prompt));
        }
        prompts->second = Value(std::move(kept));
        TRY(change(*record));
        return *record;
    });
}

Result<void> NativeHostNotifications::withdraw(const Context& ctx) {
    std::map<std::string, visibleReminder> taken;
    std::shared_ptr<HostNotificationChannel> channel;
    {
        std::lock_guard lock(mu_);
        taken.swap(visible_);
        channel = channel_;
    }
    Result<void> first;
    for (auto& [id, reminder] : taken) {
        reminder.context.cancel();
        if (!channel) continue;
        auto withdrawn = channel->Withdraw(ctx, id);
        if (!withdrawn && first) first = std::move(withdrawn);
    }
    return first;
}

Result<Value> NativeHostNotifications::EnableReviewed(const Context& ctx, const nativeIdentityLease& lease,
                                                      const std::optional<ChoiceScope>& scope, uint64_t expected) {
    if (!scope || !(*scope == lease.scope)) return fail("notification_binding_or_choice_changed", 409);
    uint64_t g = 0;
    std::optional<Context> oldTimer;
    {
        std::lock_guard lock(mu_);
        if (closed_ || generation_ != expected) return fail("notification_choice_changed", 409);
        g = ++generation_;
        enabled_ = false;
        selected_.reset();
        oldTimer.swap(timer_);
    }
    if (oldTimer) oldTimer->cancel();
    TRY(instance(ctx, lease));
    TRY(withdraw(ctx));
    const int64_t at = now();
    TRY(update(ctx, lease, [&](Object& journal) -> Result<void> {
        std::lock_guard lock(mu_);
        if (closed_ || generation_ != g) return fail("notification_choice_changed", 409);
        journal.insert_or_assign("choice", Value(Object{{"enabled", Value(true)},
                                                        {"selectedAt", Value(static_cast<long long>(at))},
                                                        {"bindingId", Value(lease.connection.bindingID)}}));
        return {};
    }));
    TRY(guard(ctx, lease, std::nullopt));
    std::string kind;
    {
        std::lock_guard lock(mu_);
        if (closed_ || generation_ != g)
            return Value(Object{{"enabled", Value(false)}, {"superseded", Value(true)}, {"modelCalls", Value(0)},
                                {"humanReadChanged", Value(false)}, {"agentCursorChanged", Value(false)}});
        selected_ = lease;
        enabled_ = true;
        Context task = Context::background().child();
        timer_ = task;
        kind = channel_ ? channel_->Kind() : std::string();
        pollers_.emplace_back([self = shared_from_this(), task, g] { self->poll(task, g); });
    }
    return withFlags(Object{{"enabled", Value(true)},
                            {"channel", Value(kind)},
                            {"checkIntervalSeconds", Value(static_cast<long long>(options_.Interval.count()))},
                            {"modelCalls", Value(0)}});
}

Result<Value> NativeHostNotifications::PermissionReviewed(const Context& ctx, const nativeIdentityLease& lease,
                                                          const std::optional<ChoiceScope>& scope, uint64_t expected) {
    if (!scope || !(*scope == lease.scope)) return fail("notification_binding_or_choice_changed", 409);
    std::string key = TRY(identityformat::RandomUUID());
    Context request = ctx.child();
    {
        std::lock_guard lock(mu_);
        if (closed_ || generation_ != expected) return fail("notification_choice_changed", 409);
        permissionCancels_.emplace(key, request);
        ++permissionWait_;
    }
    const auto leave = [&] {
        request.cancel();
        std::lock_guard lock(mu_);
        permissionCancels_.erase(key);
        --permissionWait_;
        permissionDone_.notify_all();
    };
    auto channel = options_.CreateChannel();
    if (!channel) {
        leave();
        return std::unexpected(channel.error());
    }
    const auto stillCurrent = [&]() -> bool {
        {
            std::lock_guard lock(mu_);
            if (closed_ || generation_ != expected) return false;
        }
        return lease.check(request).has_value();
    };
    auto answer = (*channel)->Permission(request, stillCurrent);
    Result<Value> out = answer;
    if (answer) {
        if (!stillCurrent()) {
            out = fail("notification_binding_or_choice_changed", 409);
        } else if (answer->isObject()) {
            Object fixed = answer->object();
            fixed.insert_or_assign("reminderPreferenceChanged", Value(false));
            fixed.insert_or_assign("systemDisplayConfirmed", Value(false));
            fixed.insert_or_assign("modelCalls", Value(0));
            out = withFlags(std::move(fixed));
        }
    }
    request.cancel();
    (void)(*channel)->Close(Context::background());
    leave();
    return out;
}

Result<Value> NativeHostNotifications::DisableResult(const Context& ctx) {
    uint64_t a = 0;
    std::optional<nativeIdentityLease> former;
    std::optional<Context> timer;
    std::map<std::string, Context> permissions;
    {
        std::lock_guard lock(mu_);
        a = ++generation_;
        former.swap(selected_);
        enabled_ = false;
        timer.swap(timer_);
        permissions.swap(permissionCancels_);
    }
    if (timer) timer->cancel();
    for (auto& [key, request] : permissions) request.cancel();
    TRY(withdraw(ctx));
    if (former) {
        const int64_t at = now();
        TRY(update(ctx, *former, [&](Object& journal) -> Result<void> {
            std::lock_guard lock(mu_);
            if (generation_ == a)
                journal.insert_or_assign("choice",
                                         Value(Object{{"enabled", Value(false)},
                                                      {"selectedAt", Value(static_cast<long long>(at))},
                                                      {"bindingId", Value(former->connection.bindingID)}}));
            return {};
        }));
    }
    std::lock_guard lock(mu_);
    return withFlags(Object{{"enabled", Value(enabled_)},
                            {"superseded", Value(generation_ != a)},
                            {"systemRecall", Value("best-effort")}});
}

Result<void> NativeHostNotifications::Disable(const Context& ctx) {
    auto done = DisableResult(ctx);
    if (!done) return std::unexpected(done.error());
    return {};
}

Result<Value> NativeHostNotifications::Reconcile(const Context& ctx, const nativeIdentityLease& lease) {
    TRY(instance(ctx, lease));
    TRY(lease.readAny(ctx, notificationJournalKey(lease.scope.Endpoint, lease.scope.Owner)));
    TRY(guard(ctx, lease, std::nullopt));
    return withFlags(Object{{"state", Value("original-display-receipts-only")},
                            {"systemNotificationStarts", Value(0)}});
}

Result<Value> NativeHostNotifications::Status(const Context& ctx) {
    std::optional<nativeIdentityLease> selected;
    bool hasChannel = false;
    bool enabled = false;
    {
        std::lock_guard lock(mu_);
        selected = selected_;
        hasChannel = channel_ != nullptr;
        enabled = enabled_;
    }
    if (!hasChannel)
        return withFlags(Object{{"enabled", Value(false)},
                                {"activationRequiredAfterRestart", Value(true)},
                                {"prompts", Value(Array{})}});
    auto held = runtime_->identityLease(ctx, false);
    if (!held) return withFlags(Object{{"enabled", Value(false)}, {"prompts", Value(Array{})}});
    const nativeIdentityLease& lease = held->lease;
    auto journal = TRY(lease.read(ctx, notificationJournalKey(lease.scope.Endpoint, lease.scope.Owner)));
    Array prompts;
    if (journal) {
        auto stored = journal->find("prompts");
        if (stored != journal->end() && stored->second.isArray())
            for (const auto& prompt : stored->second.array()) {
                Array ids;
                bool acknowledged = true;
                if (const Value* claims = prompt.find("claims"); claims && claims->isArray())
                    for (const auto& claim : claims->array()) {
                        if (const Value* id = claim.find("id")) ids.push_back(*id);
                        const Value* ack = claim.find("acknowledged");
                        acknowledged = acknowledged && ack && *ack == Value(true);
                    }
                const auto copied = [&](std::string_view name) {
                    const Value* v = prompt.find(name);
                    return v ? *v : Value(nullptr);
                };
                prompts.push_back(Value(Object{{"promptId", copied("promptId")},
                                               {"state", copied("state")},
                                               {"at", copied("at")},
                                               {"displayEvidence", copied("displayEvidence")},
                                               {"notificationIds", Value(std::move(ids))},
                                               {"presentationAcknowledged", Value(acknowledged)}}));
            }
    }
    return withFlags(Object{{"enabled", Value(enabled && selected && sameLease(*selected, lease))},
                            {"activationRequiredAfterRestart", Value(true)},
                            {"prompts", Value(std::move(prompts))}});
}

Result<std::optional<Value>> NativeHostNotifications::claim(const Context& ctx, const nativeIdentityLease& lease,
                                                            const Value& request, uint64_t epoch) {
    TRY(guard(ctx, lease, epoch));
    Value answer = TRY(lease.call(ctx, "/v2/notifications/presentation/claim", request, false));
    TRY(guard(ctx, lease, epoch));
    const Value* id = answer.find("id");
    const Value* claimed = answer.find("claimed");
    if (!id || *id != *request.find("id") || !claimed || !claimed->isBool())
        return fail("notification_claim_invalid", 409);
    if (*claimed == Value(false)) return std::optional<Value>();
    const std::string* until = answer.findString("leaseUntil");
    const auto parsed = until ? rfc3339(*until) : std::nullopt;
    const Value* claimId = answer.find("claimId");
    if (!parsed || !claimId || *claimId != *request.find("claimId") || *parsed <= static_cast<double>(now()))
        return fail("notification_claim_invalid", 409);
    Object out = request.object();
    out.insert_or_assign("leaseUntil", Value(*until));
    return std::optional<Value>(Value(std::move(out)));
}

void NativeHostNotifications::Close() {
    runtime_->detachNotifications(this);
    std::optional<Context> timer;
    std::map<std::string, Context> permissions;
    std::shared_ptr<HostNotificationChannel> channel;
    std::shared_ptr<flight> running;
    std::vector<std::thread> pollers;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        ++generation_;
        enabled_ = false;
        timer.swap(timer_);
        permissions = permissionCancels_;
        channel = channel_;
        running = inFlight_;
        pollers.swap(pollers_);
    }
    if (timer) timer->cancel();
    for (auto& [key, request] : permissions) request.cancel();
    (void)withdraw(Context::background());
    {
        std::unique_lock lock(mu_);
        permissionDone_.wait(lock, [&] { return permissionWait_ == 0; });
    }
    if (running) {
        std::unique_lock lock(running->mu);
        running->cv.wait(lock, [&] { return running->done; });
    }
    for (auto& poller : pollers) {
        if (poller.get_id() == std::this_thread::get_id()) {
            poller.detach();
        } else if (poller.joinable()) {
            poller.join();
        }
    }
    if (channel) (void)channel->Close(Context::background());
}

}  // namespace nimbra::native
