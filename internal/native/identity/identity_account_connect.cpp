// The account login through the website: begin, approval check, the review
// page hand-over and the claim that links the account.
#include "native/identity/identity_account_connect.h"

#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/interaction/interaction_browser.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kOperation = "nimbra_native_account_connect";
constexpr std::string_view kMessage = "请在澄屿官网登录并确认账户与本机 ID。确认后，此页面会显示接入结果。";

std::string scopeKey(const ChoiceScope& scope) {
    return scope.Owner + "\n" + scope.Endpoint + "\n" + scope.DeviceID + "\n" + std::to_string(scope.Revision);
}

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

Result<std::string> newSecret() {
    std::string raw = TRY(identityformat::RandomBytes(32));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string secret;
    secret.reserve(64);
    for (unsigned char c : raw) {
        secret += kHex[c >> 4];
        secret += kHex[c & 15];
    }
    std::fill(raw.begin(), raw.end(), '\0');
    return secret;
}

ConnectionCallOptions callOptions(const ChoiceScope& scope, bool unauthenticated) {
    ConnectionCallOptions options;
    options.Method = "POST";
    options.Unauthenticated = unauthenticated;
    options.ExpectedScope = scope;
    return options;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The begin answer's checks; any failure is a login mismatch.
bool beginValid(const Value& answer, const ChoiceScope& scope, int64_t now) {
    if (!answer.isObject()) return false;
    const std::string* url = answer.findString("authorizationUrl");
    const std::string* issuer = answer.findString("issuer");
    if (url == nullptr || issuer == nullptr) return false;
    auto address = nativeAccountParseAddress(*url);
    auto issuerAddress = nativeAccountParseAddress(*issuer);
    if (!address || !issuerAddress || address->scheme != issuerAddress->scheme || address->scheme != "https" ||
        address->host.empty() || address->host != issuerAddress->host || address->userInfo || address->fragment)
        return false;
    if (!nativeAccountProvider(answer, scope.Endpoint, true) || !identityformat::controlUUID(*answer.find("loginId")))
        return false;
    const Value* authorization = answer.find("nimbraAuthorization");
    if (!textIs(answer.find("subjectId"), scope.Owner) || !textIs(answer.find("bindingId"), "") ||
        !textIs(answer.find("endpoint"), scope.Endpoint) || !authorization->isBool() || authorization->asBool())
        return false;
    const Value* expires = answer.find("expiresAt");
    if (!connectionSafeInteger(*expires)) return false;
    const auto at = static_cast<int64_t>(identityformat::integer(*expires));
    if (at <= now || at > now + 330) return false;
    return nativeAccountAuthorization(answer, false);
}

}  // namespace

Result<nativeAccountLogin> nativeAccountConnect::login(const Context& ctx, const ChoiceScope& scope) {
    std::lock_guard lock(mu_);
    const auto now = runtime_->connection().now();
    std::erase_if(pending_, [&](const auto& entry) { return !(entry.second.until > now); });
    const std::string key = scopeKey(scope);
    if (auto found = pending_.find(key); found != pending_.end()) return found->second;

    std::string secret = TRY(newSecret());
    auto answer = runtime_->Call(ctx, "/v1/identity/native-begin",
                                 Value(Object{{"subjectId", scope.Owner}, {"proof", identityformat::Digest(secret)}}),
                                 callOptions(scope, true));
    if (!answer) return std::unexpected(std::move(answer).error());
    if (!beginValid(*answer, scope, unixSeconds(now))) return fail("native_account_link_login_mismatch", 409);
    const auto address = nativeAccountParseAddress(*answer->findString("authorizationUrl"));
    nativeAccountLogin made{
        .id = *answer->findString("loginId"),
        .secret = std::move(secret),
        .loginURL = address->serialized,
        .until = std::chrono::system_clock::time_point(
            std::chrono::seconds(static_cast<int64_t>(identityformat::integer(*answer->find("expiresAt"))))),
    };
    pending_.insert_or_assign(key, made);
    return made;
}

Result<bool> nativeAccountConnect::approved(const Context& ctx, const nativeAccountLogin& login,
                                            const ChoiceScope& scope) {
    auto answer =
        TRY(runtime_->Call(ctx, "/v1/identity/native-status", Value(Object{{"id", login.id}, {"secret", login.secret}}),
                           callOptions(scope, true)));
    if (!answer.isObject() || !textIs(answer.find("id"), login.id) || !textIs(answer.find("subjectId"), scope.Owner))
        return fail("native_account_link_status_mismatch", 409);
    const std::string* state = answer.findString("state");
    const std::string shown = state ? *state : std::string();
    if (shown == "awaiting-login" || shown == "exchanging" || shown == "awaiting-native-approval") return false;
    if (shown == "native-approved" || shown == "awaiting-local-signature") return true;
    return fail("native_account_login_required", 409);
}

Result<Value> nativeAccountConnect::review(const Context& ctx, BrowserChoices& browser,
                                           const ConnectionSettingsPlan& plan) {
    const ChoiceScope scope = TRY(choiceScope(ctx, runtime_->store()));
    if (scope.Owner != plan.NimbraID || scope.DeviceID != plan.DeviceID || scope.Revision != plan.Revision ||
        scope.Endpoint != plan.Endpoint)
        return fail("native_connection_selection_changed", 409);
    const nativeAccountLogin made = TRY(login(ctx, scope));

    std::weak_ptr<nativeAccountConnect> weak = weak_from_this();
    BrowserChoiceInput input{
        .Name = std::string(kOperation),
        .Input = Value(Object{{"nimbraId", scope.Owner}, {"loginId", made.id}, {"expiresAt", unixSeconds(made.until)}}),
        .Message = std::string(kMessage),
        .Scope = scope,
        .LoginURL = made.loginURL,
        .ExternalApproval = [weak, made, scope](const Context& c) -> Result<bool> {
            auto self = weak.lock();
            if (!self) return fail("native_review_closed", 409);
            return self->approved(c, made, scope);
        },
        .FirstUseSelectionDigest = plan.FirstUse ? plan.SelectionDigest : std::string(),
    };
    choiceAction run = [weak, made, scope, plan](const Context& c, ChoiceScope& chosen) -> Result<Value> {
        auto self = weak.lock();
        if (!self) return fail("native_review_closed", 409);
        return self->claim(c, chosen, scope, plan, made);
    };
    return browser.Review(ctx, std::move(run), std::move(input));
}

Result<Value> nativeAccountConnect::claim(const Context& ctx, const ChoiceScope& chosen, const ChoiceScope& reviewed,
                                          const ConnectionSettingsPlan& plan, const nativeAccountLogin& made) {
    auto changed = [] { return fail("native_connection_selection_changed", 409); };
    if (chosen != reviewed) return changed();
    if (TRY(runtime_->connection().selection(ctx)).Fingerprint != plan.SelectionDigest) return changed();

    auto status = TRY(runtime_->Status(ctx, RuntimeStatusOptions{.RestoreSelected = false, .SkipAccount = true}));
    const Value* connected = status.find("connected");
    const bool wasConnected = connected != nullptr && connected->isBool() && connected->asBool();
    if (!wasConnected) {
        TRY(runtime_->ConnectReviewed(ctx, reviewed, plan));
    } else {
        const Value* connection = status.find("connection");
        const Value* control = connection ? connection->find("control") : nullptr;
        if (connection == nullptr || !textIs(connection->find("subjectId"), reviewed.Owner) ||
            !textIs(connection->find("endpoint"), reviewed.Endpoint) || control == nullptr ||
            !textIs(control->find("deviceId"), reviewed.DeviceID))
            return changed();
    }
    const ChoiceScope current = TRY(choiceScope(ctx, runtime_->store()));
    if (current.Owner != reviewed.Owner || current.Endpoint != reviewed.Endpoint ||
        (wasConnected && current != reviewed))
        return changed();

    auto answer =
        TRY(runtime_->Call(ctx, "/v1/identity/native-claim", Value(Object{{"id", made.id}, {"secret", made.secret}}),
                           callOptions(current, false)));
    if (!answer.isObject() || !textIs(answer.find("id"), made.id))
        return fail("native_account_link_status_mismatch", 409);
    const Value* already = answer.find("alreadyLinked");
    if (already != nullptr && already->isBool() && already->asBool())
        return Value(Object{{"state", "linked"}, {"subjectId", current.Owner}});

    auto preview = TRY(accounts_->Prepare(ctx, "link", made.id));
    const std::string* previewId = preview.findString("previewId");
    auto result = TRY(accounts_->ExecuteReviewed(ctx, previewId ? *previewId : std::string(), current));
    if (textIs(result.find("state"), "linked")) return result;
    return Value(Object{{"state", "unknown"}, {"id", made.id}, {"originalOperationRetained", true}});
}

}  // namespace nimbra::native
