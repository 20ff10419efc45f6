// Account linking, read side: the lease of each operation, the five reads
// under "/v1/identity/" with their document checks, and link and unlink
// previews.
#include "native/identity/identity_accounts.h"

#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "jstext/jstext.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::size_t kActivePreviews = 32;
constexpr int64_t kPreviewLifeMillis = 300'000;

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool loginState(const Value* state) {
    static constexpr std::string_view kStates[] = {
        "preparing", "awaiting-login", "exchanging", "awaiting-local-signature",
        "linked",    "revoked",        "failed",     "canceled"};
    return state != nullptr && state->isString() &&
           std::find(std::begin(kStates), std::end(kStates), state->string()) != std::end(kStates);
}

Result<void> checkProviders(const Value& answer, const nativeAccountGround& ground) {
    auto mismatch = [] { return fail("native_account_link_provider_mismatch", 409); };
    if (!answer.isObject() || answer.object().size() != 3 || !textIs(answer.find("endpoint"), ground.endpoint))
        return mismatch();
    const Value* providers = answer.find("providers");
    const Value* authorization = answer.find("nimbraAuthorization");
    if (providers == nullptr || !providers->isArray() || providers->array().size() > 8 || authorization == nullptr ||
        !authorization->isBool() || authorization->asBool())
        return mismatch();
    for (const Value& provider : providers->array())
        if (!nativeAccountProvider(provider, ground.endpoint, false)) return mismatch();
    return {};
}

Result<void> checkBegin(const Value& answer, const nativeAccountGround& ground, std::string_view providerId,
                        int64_t now) {
    auto mismatch = [] { return fail("native_account_link_login_mismatch", 409); };
    if (!nativeAccountProvider(answer, ground.endpoint, true) || !textIs(answer.find("id"), providerId))
        return mismatch();
    const Value* expires = answer.find("expiresAt");
    const Value* authorization = answer.find("nimbraAuthorization");
    if (!identityformat::controlUUID(*answer.find("loginId")) || !connectionSafeInteger(*expires) ||
        !textIs(answer.find("subjectId"), ground.owner) || !textIs(answer.find("bindingId"), ground.bindingId) ||
        !textIs(answer.find("endpoint"), ground.endpoint) || !authorization->isBool() || authorization->asBool())
        return mismatch();
    const auto at = static_cast<int64_t>(identityformat::integer(*expires));
    if (at <= now || at > now + 330) return mismatch();
    if (!nativeAccountAuthorization(answer, true)) return mismatch();
    return {};
}

}  // namespace

nativeAccountGround nativeAccountGroundOf(const nativeIdentityLease& lease) {
    return nativeAccountGround{lease.scope.Owner, lease.connection.bindingID, lease.scope.Endpoint};
}

int64_t NativeIdentityAccounts::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->connection().now().time_since_epoch())
        .count();
}

int64_t NativeIdentityAccounts::nowSeconds() const {
    return nowMillis() / 1000;
}

std::string NativeIdentityAccounts::key(const nativeIdentityLease& lease, std::string_view id,
                                        std::string_view action) const {
    return "native-account-link:" + runtime_->config().endpoint + ":" + lease.scope.Owner + ":" + std::string(id) +
           ":" + std::string(action);
}

std::string NativeIdentityAccounts::index(const nativeIdentityLease& lease) const {
    return "native-account-link-index:" + runtime_->config().endpoint + ":" + lease.scope.Owner;
}

Result<identityLeaseHandle> NativeIdentityAccounts::lease(const Context& ctx) {
    auto handle = TRY(runtime_->identityLease(ctx, true));
    auto snapshot = TRY(runtime_->connection().Snapshot(handle.operation.context()));
    if (!snapshot || std::find(snapshot->Scopes.begin(), snapshot->Scopes.end(), "binding") == snapshot->Scopes.end())
        return fail("native_account_current_binding_required", 409);
    return handle;
}

Result<Value> NativeIdentityAccounts::Read(const Context& ctx, const NativeIdentityAccountRead& input) {
    auto held = TRY(lease(ctx));
    return read(held.operation.context(), held.lease, input);
}

Result<Value> NativeIdentityAccounts::read(const Context& ctx, const nativeIdentityLease& lease,
                                           const NativeIdentityAccountRead& input) {
    auto invalid = [] { return fail("native_account_link_input_invalid", 409); };
    const std::string& action = input.Action;
    Object request;
    if (action == "providers") {
    } else if (action == "begin") {
        if (!nativeAccountProviderID(Value(input.ProviderID))) return invalid();
        request.insert_or_assign("providerId", Value(input.ProviderID));
    } else if (action == "status" || action == "cancel") {
        if (!identityformat::controlUUID(Value(input.ID))) return invalid();
        request.insert_or_assign("id", Value(input.ID));
    } else if (action == "query") {
        if ((!input.ID.empty() && !identityformat::controlUUID(Value(input.ID))) ||
            (!input.After.empty() && !identityformat::controlUUID(Value(input.After))) || input.Limit < 0 ||
            input.Limit > 100)
            return invalid();
        if (!input.ID.empty()) request.insert_or_assign("id", Value(input.ID));
        if (!input.After.empty()) request.insert_or_assign("after", Value(input.After));
        request.insert_or_assign("limit", Value(input.Limit == 0 ? 20 : input.Limit));
    } else {
        return invalid();
    }
    auto answer = TRY(lease.call(ctx, "/v1/identity/" + action, Value(std::move(request)), false));
    const nativeAccountGround ground = nativeAccountGroundOf(lease);
    if (action == "providers") {
        TRY(checkProviders(answer, ground));
    } else if (action == "begin") {
        TRY(checkBegin(answer, ground, input.ProviderID, nowSeconds()));
    } else if (action == "query") {
        TRY(nativeAccountPage(answer, ground));
    } else if (!answer.isObject() || !textIs(answer.find("id"), input.ID) || !loginState(answer.find("state"))) {
        return fail("native_account_link_status_mismatch", 409);
    }
    return answer;
}

Result<Value> NativeIdentityAccounts::Prepare(const Context& ctx, std::string_view actionText,
                                              std::string_view idText) {
    const std::string action(actionText), id(idText);
    if ((action != "link" && action != "unlink") || !identityformat::controlUUID(Value(id)))
        return fail("native_account_link_input_invalid", 409);
    auto held = TRY(lease(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    const int64_t now = nowMillis();
    auto limitReached = [&] {
        std::size_t active = 0;
        for (const auto& [key, preview] : previews_)
            active += preview.state == "prepared" || preview.state == "running";
        return active >= kActivePreviews;
    };
    {
        std::lock_guard lock(mu_);
        for (auto it = previews_.begin(); it != previews_.end();) {
            const nativeAccountPreview& p = it->second;
            if (p.state != "running" && (p.expiresAt <= now || p.lease.scope != lease.scope ||
                                         p.lease.connection.bindingID != lease.connection.bindingID))
                it = previews_.erase(it);
            else
                ++it;
        }
        if (limitReached()) return fail("native_account_preview_limit", 409);
    }

    nativeAccountPreview preview{.lease = lease, .id = id, .action = action, .state = "prepared"};
    if (action == "link") {
        auto status = TRY(read(op, lease, NativeIdentityAccountRead{.Action = "status", .ID = id}));
        const std::string state = status.findString("state") ? *status.findString("state") : std::string();
        if (state != "awaiting-local-signature" && state != "linked") return fail("native_account_login_required", 409);
        auto mismatch = [] { return fail("native_account_link_preview_mismatch", 409); };
        const std::string* payload = status.findString("payloadJson");
        // Readers differ on which of two same-named members counts: a text
        // that names one twice is never shown or signed.
        if (payload == nullptr || jstext::HasRepeatedMember(*payload)) return mismatch();
        auto intent = connectionObject(*payload);
        const Value* served = status.find("intent");
        if (!intent || !nativeAccountIntent(*intent, nativeAccountGroundOf(lease), now / 1000) ||
            !textIs(intent->find("id"), id) || served == nullptr || !connectionEqual(*served, *intent))
            return mismatch();
        preview.payload = *payload;
        preview.target = std::move(*intent);
    } else {
        auto page = TRY(read(op, lease, NativeIdentityAccountRead{.Action = "query", .ID = id, .Limit = 1}));
        const Value* items = page.find("items");
        const Value* first = items && items->isArray() && !items->array().empty() ? &items->array().front() : nullptr;
        if (first == nullptr || !textIs(first->find("id"), id) || textIs(first->find("state"), "revoked"))
            return fail("native_account_link_unavailable", 409);
        preview.target = *first;
    }
    preview.content = Value(Object{{"action", action},
                                   {"endpoint", lease.scope.Endpoint},
                                   {"subjectId", lease.scope.Owner},
                                   {"target", preview.target},
                                   {"nimbraAuthorization", false}});
    preview.expiresAt = now + kPreviewLifeMillis;
    if (action == "link")
        preview.expiresAt = std::min(preview.expiresAt,
                                     static_cast<int64_t>(identityformat::integer(*preview.target.find("expiresAt"))) * 1000);
    const std::string previewId = TRY(identityformat::RandomUUID());
    Value shown = preview.content;
    const int64_t expiresAt = preview.expiresAt;
    {
        std::lock_guard lock(mu_);
        if (limitReached()) return fail("native_account_preview_limit", 409);
        previews_.insert_or_assign(previewId, std::move(preview));
    }
    return Value(Object{{"previewId", previewId},
                        {"id", id},
                        {"action", action},
                        {"state", "prepared"},
                        {"preview", std::move(shown)},
                        {"expiresAt", expiresAt},
                        {"remoteSubmitted", false}});
}

Result<Value> NativeIdentityAccounts::Preview(const Context& ctx, std::string_view previewId) {
    std::optional<nativeIdentityLease> lease;
    Value content;
    int64_t expiresAt = 0;
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(std::string(previewId));
        if (found == previews_.end() || !(nowMillis() < found->second.expiresAt))
            return fail("native_account_preview_unavailable", 409);
        lease = found->second.lease;
        content = found->second.content;
        expiresAt = found->second.expiresAt;
    }
    TRY(lease->check(ctx));
    return Value(
        Object{{"previewId", std::string(previewId)}, {"preview", std::move(content)}, {"expiresAt", expiresAt}});
}

int64_t NativeIdentityAccounts::pendingInteractions() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock) return 1;
    const int64_t now = nowMillis();
    int64_t count = 0;
    for (const auto& [id, preview] : previews_)
        count += preview.state == "running" || (preview.state == "prepared" && preview.expiresAt > now);
    return count;
}

}  // namespace nimbra::native
