// Trust previews: an exact, unsigned preview of a package, a companion or a
// permission operation, kept 300 seconds and performed once after the
// person's choice.
#include "identityformat/sign.h"
#include "native/trust/trust_host.h"
#include "protocol/number_of.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::size_t kPreviewLimit = 64;
constexpr int64_t kPreviewLifeMillis = 300'000;
constexpr std::string_view kRecoverTool = "nimbra_trust_native_recover";
constexpr std::string_view kPermissionType = "nimbra-trust-source-permission-v1+jws";

const Value* memberOf(const Value& object, std::string_view name) {
    return object.isObject() ? object.find(name) : nullptr;
}

Value copyOf(const Value& object, std::string_view name) {
    const Value* found = memberOf(object, name);
    return found ? *found : Value();
}

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

// The members are the same JSON values, or both absent.
bool sameMember(const Value& a, const Value& b, std::string_view name) {
    const Value* x = memberOf(a, name);
    const Value* y = memberOf(b, name);
    if (x == nullptr || y == nullptr) return x == y;
    return trustpackages::equalValue(x, y);
}

}  // namespace

int64_t NativeTrust::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->connection().now().time_since_epoch())
        .count();
}

int64_t NativeTrust::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_->connection().now().time_since_epoch()).count();
}

void NativeTrust::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    previews_.clear();
}

bool NativeTrust::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::pair<int64_t, int64_t> NativeTrust::pendingInteractions() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return {1, 0};
    if (closed_) return {0, 0};
    const int64_t now = nowMillis();
    int64_t count = 0, next = 0;
    for (const auto& [id, preview] : previews_) {
        const bool future = preview.expires > now;
        if (preview.state == "running" || (preview.state == "prepared" && future)) {
            ++count;
            if (future && (next == 0 || preview.expires < next)) next = preview.expires;
        }
    }
    return {count, next};
}

Result<Value> NativeTrust::preparePermission(const Context& ctx, nativeTrustLease& lease, const Value& input) {
    const bool grant = textIs(memberOf(input, "action"), "grant");
    const Value answer = TRY(lease.call(ctx, std::string("/v2/trust-package/permissions/") +
                                                 (grant ? "preview" : "revoke-preview"),
                                        copyOf(input, "input")));
    if (!textIs(memberOf(answer, "signatureType"), kPermissionType)) return fail("trust_signature_type_changed", 409);
    auto payload = TRY(trustParseText(memberOf(answer, "payloadJson")));
    if (!payload) return fail("invalid_trust_input", 422);
    TRY(trustpackages::ParsePermission(*payload));
    if (!textIs(memberOf(*payload, "subjectId"), lease.scope.Owner) || !lease.binding ||
        !textIs(memberOf(*payload, "bindingId"), lease.binding->BindingID) ||
        !textIs(memberOf(*payload, "endpoint"), runtime_->store().endpoint()) ||
        !textIs(memberOf(*payload, "keyId"), lease.keyID()) || protocol::TruncatedInteger(memberOf(*payload, "epoch")) != lease.epoch())
        return fail("trust_signer_context_changed", 409);
    return answer;
}

Result<Value> NativeTrust::Prepare(const Context& ctx, const Value& input) {
    {
        std::lock_guard lock(mu_);
        const int64_t now = nowMillis();
        std::erase_if(previews_, [&](const auto& entry) { return entry.second.expires <= now; });
        if (previews_.size() >= kPreviewLimit) return fail("trust_preview_limit", 409);
    }
    auto lease = TRY(capture(ctx));
    const std::string action = textIs(memberOf(input, "action"), "package")      ? "package"
                               : textIs(memberOf(input, "action"), "vc-package") ? "vc-package"
                               : textIs(memberOf(input, "action"), "grant")      ? "grant"
                               : textIs(memberOf(input, "action"), "revoke")     ? "revoke"
                                                                                 : "";
    Value prepared;
    if (action == "grant" || action == "revoke") {
        prepared = TRY(preparePermission(ctx, *lease, input));
    } else if (action == "package") {
        const Value selections = copyOf(input, "selections");
        TRY(trustpackages::Parse("sources", Value(Object{{"selections", selections},
                                                          {"audience", copyOf(input, "audience")},
                                                          {"expiresAt", copyOf(input, "expiresAt")}})));
        Array sources;
        if (selections.isArray() && !selections.array().empty()) {
            const Value answer = TRY(lease->call(ctx, "/v2/trust-package/sources",
                                                 Value(Object{{"selections", selections},
                                                              {"audience", copyOf(input, "audience")},
                                                              {"expiresAt", copyOf(input, "expiresAt")}})));
            const Value items = copyOf(answer, "items");
            if (items.isArray())
                for (const Value& item : items.array()) {
                    if (!textIs(memberOf(item, "state"), "available"))
                        return Value(Object{{"state", "sources-unavailable"}, {"items", items}});
                    sources.push_back(copyOf(item, "snapshot"));
                }
        }
        prepared = TRY(trustpackages::Prepare(Value(Object{{"identity", lease->identity()},
                                                           {"keyId", lease->keyID()},
                                                           {"epoch", lease->epoch()},
                                                           {"audience", copyOf(input, "audience")},
                                                           {"issuedAt", now()},
                                                           {"expiresAt", copyOf(input, "expiresAt")},
                                                           {"claims", copyOf(input, "claims")},
                                                           {"sources", Value(std::move(sources))}}),
                                              now()));
    } else if (action == "vc-package") {
        prepared = TRY(trustpackages::PrepareVC(copyOf(input, "package"), now()));
        auto manifest = TRY(trustParseText(memberOf(copyOf(prepared, "package"), "manifestJson")));
        if (!manifest || !textIs(memberOf(*manifest, "subjectId"), lease->scope.Owner) ||
            !textIs(memberOf(*manifest, "keyId"), lease->keyID()) ||
            protocol::TruncatedInteger(memberOf(*manifest, "epoch")) != lease->epoch())
            return fail("trust_vc_signer_mismatch", 409);
    } else {
        return fail("native_remote_input_invalid", 400);
    }
    TRY(lease->current(ctx));
    auto shown = TRY(trustJSON(prepared));
    Value view = shown ? std::move(*shown) : Value(Object{});
    view.object().insert_or_assign("state", "ready");
    const std::string operationId = TRY(identityformat::RandomUUID());
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("native_trust_closed", 409);
        previews_.insert_or_assign(operationId, nativeTrustPreview{.lease = lease,
                                                                   .value = prepared,
                                                                   .action = action,
                                                                   .state = "prepared",
                                                                   .receipt = Value(),
                                                                   .expires = nowMillis() + kPreviewLifeMillis});
    }
    return Value(Object{{"operationId", operationId},
                        {"state", "prepared"},
                        {"preview", std::move(view)},
                        {"remoteSubmitted", false}});
}

Result<nativeTrustPreview> NativeTrust::preview(const Context& ctx, std::string_view operationId) {
    nativeTrustPreview found;
    {
        std::lock_guard lock(mu_);
        auto it = previews_.find(operationId);
        if (it != previews_.end() && it->second.expires <= nowMillis()) {
            previews_.erase(it);
            it = previews_.end();
        }
        if (it == previews_.end()) return fail("trust_preview_expired_or_identity_changed", 409);
        found = it->second;
    }
    TRY(found.lease->current(ctx));
    return found;
}

Result<Value> NativeTrust::Cancel(const Context& ctx, std::string_view operationId) {
    TRY(preview(ctx, operationId));
    std::lock_guard lock(mu_);
    auto it = previews_.find(operationId);
    if (it == previews_.end()) return fail("trust_preview_expired_or_identity_changed", 409);
    if (it->second.state == "prepared") {
        previews_.erase(it);
        return Value(Object{{"state", "canceled-before-signing"}, {"sideEffect", false}});
    }
    return Value(Object{{"state", it->second.state},
                        {"serverCancellationConfirmed", false},
                        {"retryWith", std::string(kRecoverTool)}});
}

Result<void> NativeTrust::checkSources(const Context& ctx, nativeTrustLease& lease, const Value& container, bool vc) {
    auto objects = TRY(trustParseText(memberOf(copyOf(container, "files"), "objects.json")));
    const Value sources = objects ? copyOf(*objects, "sources") : Value();
    if (!sources.isArray() || sources.array().empty()) return {};
    Array selections;
    for (const Value& source : sources.array()) {
        Object selection{{"ref", copyOf(source, "ref")}, {"mode", copyOf(source, "mode")}};
        const Value permission = copyOf(source, "permission");
        if (permission.isObject()) {
            const Value* signedText = memberOf(permission, "signed");
            auto [header, payload, text] =
                TRY(trustCompact(signedText && signedText->isString() ? signedText->string() : std::string()));
            selection.insert_or_assign("permissionId", copyOf(payload, "id"));
        }
        selections.emplace_back(std::move(selection));
    }
    const Value answer = TRY(lease.call(ctx, "/v2/trust-package/sources",
                                        Value(Object{{"selections", Value(std::move(selections))},
                                                     {"audience", copyOf(*objects, "audience")},
                                                     {"expiresAt", copyOf(*objects, "expiresAt")}})));
    const Value items = copyOf(answer, "items");
    if (!items.isArray() || items.array().size() != sources.array().size()) return fail("trust_source_changed", 409);
    for (std::size_t i = 0; i < items.array().size(); ++i) {
        const Value& item = items.array()[i];
        const Value& source = sources.array()[i];
        const Value snapshot = copyOf(item, "snapshot");
        if (!textIs(memberOf(item, "state"), "available") || !sameMember(source, snapshot, "sourceHash") ||
            !sameMember(source, snapshot, "sourceState") || (vc && !sameMember(source, snapshot, "authorId")))
            return fail("trust_source_changed", 409);
    }
    TRY(lease.current(ctx));
    return {};
}

Result<Value> NativeTrust::perform(const Context& ctx, nativeTrustLease& lease, const nativeTrustPreview& preview) {
    const Value& value = preview.value;
    if (preview.action == "package") {
        TRY(checkSources(ctx, lease, value, false));
        const Value* manifest = memberOf(value, "manifestJson");
        const std::string signature = TRY(lease.sign(
            ctx, manifest && manifest->isString() ? manifest->string() : std::string(), "nimbra-trust-package-v1+jws"));
        const Value container = TRY(trustpackages::Seal(value, signature, now()));
        TRY(lease.putKey(ctx, lease.recordKey("trust-package:last-export"),
                         Value(Object{{"packageId", copyOf(value, "packageId")},
                                      {"createdAt", now()},
                                      {"container", container}})));
        return writeExport(ctx, lease, container, std::nullopt);
    }
    if (preview.action == "vc-package") {
        TRY(checkSources(ctx, lease, copyOf(value, "package"), true));
        const std::string token = TRY(lease.signVC(ctx, value));
        const Value bundle = TRY(trustpackages::SealVC(value, token, now()));
        TRY(lease.putKey(ctx, lease.recordKey("trust-package:last-vc-export"),
                         Value(Object{{"subjectId", lease.scope.Owner},
                                      {"endpoint", runtime_->store().endpoint()},
                                      {"packageId", copyOf(value, "packageId")},
                                      {"createdAt", now()},
                                      {"bundle", bundle}})));
        return writeExport(ctx, lease, copyOf(bundle, "package"), bundle);
    }
    return executePermission(ctx, lease, value);
}

Result<Value> NativeTrust::ExecuteReviewed(const Context& ctx, std::string_view operationId,
                                           const std::optional<ChoiceScope>& expected) {
    const nativeTrustPreview found = TRY(preview(ctx, operationId));
    if (!expected || *expected != found.lease->scope) return fail("trust_identity_changed", 409);
    std::lock_guard lane(lane_);
    TRY(found.lease->current(ctx));
    {
        std::lock_guard lock(mu_);
        auto it = previews_.find(operationId);
        if (it == previews_.end()) return fail("trust_preview_expired_or_identity_changed", 409);
        if (it->second.state != "prepared")
            return Value(Object{{"operationId", std::string(operationId)},
                                {"state", it->second.state},
                                {"receipt", it->second.receipt},
                                {"retryWith", std::string(kRecoverTool)}});
        it->second.state = "running";
    }
    auto receipt = perform(ctx, *found.lease, found);
    if (receipt) {
        auto check = found.lease->current(ctx);
        if (!check) receipt = std::unexpected(std::move(check).error());
    }
    std::lock_guard lock(mu_);
    auto it = previews_.find(operationId);
    if (it != previews_.end()) {
        it->second.state = receipt ? "completed" : "original-operation-needs-reconciliation";
        if (receipt) it->second.receipt = *receipt;
    }
    return receipt;
}

}  // namespace nimbra::native
