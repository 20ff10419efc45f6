// The inbox check: re-claim what is on screen, query the inbox, claim the new
// interruptive items for this device, record one prompt for the batch and
// show one fixed reminder; and the poll task that runs it on an interval.
#include <set>

#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/notifications/notification_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

bool isBool(const Value* value, bool want) {
    return value && value->isBool() && *value == Value(want);
}

const std::string* textOf(const Value& value, std::string_view name) {
    return value.findString(name);
}

Value flagged(Object object) {
    object.insert_or_assign("humanReadChanged", Value(false));
    object.insert_or_assign("agentCursorChanged", Value(false));
    return Value(std::move(object));
}

Value stateOnly(std::string_view state) {
    return flagged(Object{{"state", Value(state)}});
}

// Whether a re-claim answer shows the claim still held.
bool stillHeld(const Result<Value>& answer, const Value& claim) {
    if (!answer) return false;
    const Value* id = answer->find("id");
    const Value* want = claim.find("id");
    return id && want && *id == *want && !isBool(answer->find("quiet"), true) &&
           (isBool(answer->find("presented"), true) || isBool(answer->find("claimed"), true));
}

Value claimRequest(const Value& id, const Value& client, const Value& claimId) {
    return Value(Object{{"id", id}, {"deliveryClientId", client}, {"claimId", claimId}});
}

Value member(const Value& object, std::string_view name) {
    const Value* found = object.find(name);
    return found ? *found : Value(nullptr);
}

}  // namespace

bool hostNotificationEligible(const Value& item) {
    static const RE2 pattern(
        "^(moderation-report|moderation-event|target-governance|information-change|qualification-request|"
        "assistance|context|context-accept|capsule|incident|room-message|room-invite|task-v2|task-comment|"
        "comment-governance):[0-9a-f-]{36}$");
    static const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const std::string* id = textOf(item, "id");
    if (!id || !RE2::FullMatch(*id, pattern)) return false;
    const auto colon = id->find(':');
    if (id->find(':', colon + 1) != std::string::npos || !RE2::FullMatch(id->substr(colon + 1), uuid)) return false;
    return isBool(item.find("interruptiveEligible"), true) && isBool(item.find("quiet"), false) &&
           isBool(item.find("read"), false) && isBool(item.find("presented"), false);
}

Value notificationSafeObject(const Value& value) {
    static const char* const kTypes[] = {"capsule",       "qualification-request", "room",     "task",
                                         "information-watch", "project",         "target-governance", "moderation",
                                         "room-invitation", "builder",           "worker-pack", "hub",
                                         "assistance",    "incident",            "context",  "context-accept"};
    static const RE2 uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    const std::string* type = textOf(value, "type");
    const std::string* id = textOf(value, "id");
    if (!type || !id || !RE2::FullMatch(*id, uuid)) return Value(nullptr);
    for (const char* known : kTypes)
        if (*type == known) return Value(Object{{"type", Value(*type)}, {"id", Value(*id)}});
    return Value(nullptr);
}

Value notificationFallback(std::string_view reason, const std::vector<Value>& items) {
    Array listed;
    for (const auto& item : items) {
        const Value* id = item.find("id");
        const Value* object = item.find("object");
        listed.push_back(Value(Object{{"notificationId", id ? *id : Value(nullptr)},
                                      {"object", object ? notificationSafeObject(*object) : Value(nullptr)},
                                      {"navigation", Value("/app/notifications")}}));
    }
    return flagged(Object{{"state", Value("foreground-fallback")},
                          {"reason", Value(reason)},
                          {"systemDisplayConfirmed", Value(false)},
                          {"automaticRetry", Value(false)},
                          {"items", Value(std::move(listed))}});
}

Result<Value> NativeHostNotifications::Check(const Context& ctx) {
    std::shared_ptr<flight> mine;
    std::shared_ptr<flight> running;
    nativeIdentityLease lease;
    uint64_t epoch = 0;
    std::shared_ptr<HostNotificationChannel> channel;
    std::string clientID;
    std::map<std::string, visibleReminder> visible;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("notification_runtime_closed", 409);
        if (!enabled_ || !selected_) return stateOnly("disabled");
        if (inFlight_) {
            running = inFlight_;
        } else {
            epoch = generation_;
            lease = *selected_;
            channel = channel_;
            clientID = clientID_;
            mine = std::make_shared<flight>();
            inFlight_ = mine;
            visible = visible_;
        }
    }
    if (running) {
        const uint64_t wake = ctx.onCancel([running] {
            std::lock_guard inner(running->mu);
            running->cv.notify_all();
        });
        std::unique_lock lock(running->mu);
        running->cv.wait(lock, [&] { return running->done || ctx.cancelled(); });
        const bool done = running->done;
        Value result = running->result;
        lock.unlock();
        ctx.removeCallback(wake);
        if (!done) return fail("context_canceled", 499);
        return result;
    }
    Value result = finish(ctx, lease, epoch, pass(ctx, lease, epoch, channel, clientID, std::move(visible)));
    {
        std::lock_guard lock(mu_);
        inFlight_.reset();
    }
    {
        std::lock_guard lock(mine->mu);
        mine->result = result;
        mine->done = true;
    }
    mine->cv.notify_all();
    return result;
}

Value NativeHostNotifications::finish(const Context& ctx, const nativeIdentityLease& lease, uint64_t epoch,
                                      Result<Value> outcome) {
    if (outcome) return std::move(*outcome);
    if (!lease.check(ctx)) {
        (void)withdraw(Context::background());
        return flagged(Object{{"state", Value("binding-changed")}, {"privateContentWithheld", Value(true)}});
    }
    if (!guard(ctx, lease, epoch)) return stateOnly("disabled");
    return notificationFallback("current_notification_unavailable", {});
}

Result<Value> NativeHostNotifications::pass(const Context& ctx, const nativeIdentityLease& lease, uint64_t epoch,
                                            const std::shared_ptr<HostNotificationChannel>& channel,
                                            const std::string& clientID,
                                            std::map<std::string, visibleReminder> visible) {
    TRY(guard(ctx, lease, epoch));
    if (!channel) return fail("notification_runtime_closed", 409);
    // Keep the reminders on screen honest.
    for (auto& [promptId, reminder] : visible) {
        bool current = true;
        if (const Value* claims = reminder.prompt.find("claims"); claims && claims->isArray())
            for (const auto& held : claims->array()) {
                TRY(guard(ctx, lease, epoch));
                auto answer = lease.call(ctx, "/v2/notifications/presentation/claim",
                                         claimRequest(member(held, "id"), member(held, "deliveryClientId"),
                                                      member(held, "claimId")),
                                         false);
                if (!stillHeld(answer, held)) current = false;
            }
        if (current) continue;
        reminder.context.cancel();
        (void)channel->Withdraw(ctx, promptId);
        {
            std::lock_guard lock(mu_);
            visible_.erase(promptId);
        }
        TRY(guard(ctx, lease, epoch));
    }

    Value capabilities = TRY(channel->Capabilities(ctx));
    TRY(guard(ctx, lease, epoch));
    Value inbox = TRY(lease.call(ctx, "/v2/notifications/query",
                                 Value(Object{{"limit", Value(20)}, {"unreadOnly", Value(true)}}), false));
    TRY(guard(ctx, lease, epoch));
    const Value* items = inbox.find("items");
    if (!items || !items->isArray() || items->array().size() > 20)
        return notificationFallback("notification_query_invalid", {});

    std::vector<Value> eligible;
    for (const auto& item : items->array())
        if (hostNotificationEligible(item)) eligible.push_back(item);
    auto journal =
        TRY(lease.read(ctx, notificationJournalKey(lease.scope.Endpoint, lease.scope.Owner)));
    std::set<std::string> known;
    const auto collect = [&known](const Value* prompts) {
        if (!prompts || !prompts->isArray()) return;
        for (const auto& prompt : prompts->array())
            if (const Value* claims = prompt.find("claims"); claims && claims->isArray())
                for (const auto& claimed : claims->array())
                    if (const std::string* id = claimed.findString("id")) known.insert(*id);
    };
    if (journal) {
        auto prompts = journal->find("prompts");
        if (prompts != journal->end()) collect(&prompts->second);
    }
    std::vector<Value> fresh;
    for (const auto& item : eligible)
        if (!known.contains(*item.findString("id"))) fresh.push_back(item);
    if (fresh.empty())
        return flagged(Object{{"state", Value("no-new-items")},
                              {"checked", Value(static_cast<long long>(eligible.size()))}});
    if (!isBool(capabilities.find("available"), true)) {
        const std::string* reason = capabilities.findString("reason");
        return notificationFallback(reason && !reason->empty() ? *reason : "host_notification_unavailable", fresh);
    }

    std::vector<Value> first;
    for (const auto& item : fresh) {
        auto got = TRY(claim(ctx, lease, claimRequest(*item.find("id"), Value(clientID), Value(TRY(identityformat::RandomUUID()))),
                             epoch));
        if (got) first.push_back(std::move(*got));
    }
    if (first.empty()) return stateOnly("claimed-by-another-or-quiet");
    Array confirmed;
    for (const auto& kept : first) {
        auto got = TRY(claim(ctx, lease, claimRequest(*kept.find("id"), Value(clientID), *kept.find("claimId")), epoch));
        if (!got) continue;
        got->object().insert_or_assign("acknowledged", Value(false));
        confirmed.push_back(std::move(*got));
    }
    if (confirmed.empty()) return stateOnly("source-or-preference-changed");

    const std::string promptId = TRY(identityformat::RandomUUID());
    Value prompt(Object{{"displayEvidence", Value(nullptr)},
                        {"promptId", Value(promptId)},
                        {"at", Value(static_cast<long long>(now()))},
                        {"claims", Value(std::move(confirmed))},
                        {"state", Value("dispatching")}});
    TRY(update(ctx, lease, [&](Object& stored) -> Result<void> {
        {
            std::lock_guard lock(mu_);
            if (closed_ || !enabled_ || generation_ != epoch)
                return fail("notification_binding_or_choice_changed", 409);
        }
        std::set<std::string> held;
        Array& prompts = stored["prompts"].array();
        for (const auto& earlier : prompts)
            if (const Value* claims = earlier.find("claims"); claims && claims->isArray())
                for (const auto& c : claims->array())
                    if (const std::string* id = c.findString("id")) held.insert(*id);
        Array remaining;
        for (const auto& c : prompt.find("claims")->array())
            if (!held.contains(*c.findString("id"))) remaining.push_back(c);
        prompt.object().insert_or_assign("claims", Value(std::move(remaining)));
        if (prompt.find("claims")->array().empty()) return {};
        if (prompts.size() >= 256) return fail("notification_journal_capacity", 409);
        prompts.push_back(prompt);
        return {};
    }));
    const Array& claims = prompt.find("claims")->array();
    if (claims.empty()) return stateOnly("original-attempt-retained");

    TRY(guard(ctx, lease, epoch));
    // The reminder outlives the request, but not the runtime's lifecycle.
    auto lifecycle = std::make_shared<runtimeOperation>(TRY(runtime_->operation(Context::background(), false)));
    Context promptCtx = lifecycle->context();
    {
        std::lock_guard lock(mu_);
        if (closed_ || !enabled_ || generation_ != epoch) {
            lifecycle->release();
            return fail("notification_binding_or_choice_changed", 409);
        }
        visible_.insert_or_assign(promptId, visibleReminder{prompt, promptCtx, lifecycle});
    }
    std::weak_ptr<NativeHostNotifications> weak = weak_from_this();
    HostNotificationShow show;
    show.PromptID = promptId;
    show.EventCount = static_cast<int64_t>(claims.size());
    show.IsCurrent = [weak, lease, epoch, promptCtx] {
        auto self = weak.lock();
        return self && self->guard(promptCtx, lease, epoch).has_value();
    };
    show.OnClosed = [weak, promptId, lifecycle] {
        lifecycle->release();
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mu_);
            self->visible_.erase(promptId);
        }
    };
    auto shown = channel->Show(promptCtx, show);
    Value answer = shown ? *shown
                         : flagged(Object{{"state", Value("unknown")},
                                          {"reason", Value("notification_display_unconfirmed")},
                                          {"displayed", Value(false)}});
    const bool unavailableAnswer = textOf(answer, "state") && *textOf(answer, "state") == "unavailable";
    TRY(update(ctx, lease, [&](Object& stored) -> Result<void> {
        for (auto& earlier : stored["prompts"].array()) {
            const std::string* id = earlier.findString("promptId");
            if (!id || *id != promptId || !earlier.isObject()) continue;
            earlier.object().insert_or_assign("displayEvidence", Value(nullptr));
            earlier.object().insert_or_assign("state", Value(unavailableAnswer ? "unavailable" : "unknown"));
        }
        return {};
    }));
    TRY(guard(ctx, lease, std::nullopt));

    std::set<std::string> back;
    if (guard(promptCtx, lease, epoch)) {
        for (const auto& c : claims) {
            auto again = claim(ctx, lease, claimRequest(*c.find("id"), Value(clientID), *c.find("claimId")), epoch);
            if (again && *again) back.insert(*c.findString("id"));
        }
    }
    const auto drop = [&] {
        promptCtx.cancel();
        std::lock_guard lock(mu_);
        visible_.erase(promptId);
    };
    if (back.size() < claims.size()) {
        drop();
        (void)channel->Withdraw(Context::background(), promptId);
    }
    const std::string* answered = textOf(answer, "promptId");
    if (!isBool(answer.find("systemAccepted"), true) || !answered || *answered != promptId) drop();
    std::vector<Value> listed;
    for (const auto& item : fresh)
        if (back.contains(*item.findString("id"))) listed.push_back(item);
    const std::string* reason = textOf(answer, "reason");
    return notificationFallback(reason && !reason->empty() ? *reason : "notification_display_unconfirmed", listed);
}

void NativeHostNotifications::poll(Context ctx, uint64_t epoch) {
    while (true) {
        if (options_.Wait(ctx, options_.Interval)) return;
        auto result = Check(ctx);
        const std::string* state = result ? result->findString("state") : nullptr;
        if (!result || (state && (*state == "binding-changed" || *state == "disabled"))) {
            // A check ended by a newer enable or disable leaves that choice alone.
            if (ctx.cancelled()) return;
            {
                std::lock_guard lock(mu_);
                if (generation_ != epoch) return;
            }
            (void)DisableResult(Context::background());
            return;
        }
        std::lock_guard lock(mu_);
        if (!enabled_ || generation_ != epoch) return;
    }
}

}  // namespace nimbra::native
