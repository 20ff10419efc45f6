// Connection status from nimbra-connection-profile.json or the local state,
// the identity number's description and the official website's address.
#include "native/integration/integration_connection.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "jstext/jstext.h"
#include "native/initialization/integration_snapshot.h"
#include "native/integration/integration_url.h"
#include "native/integration/integration_values.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view connectionContract;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void trimMember(Value& object, std::string_view name) {
    if (Value* member = object.find(name)) *member = integrationTrim(*member);
}

// Trims the profile's names in place; false when a list holds a non-object.
bool trimProfile(Value& profile) {
    for (std::string_view list : {"targets", "scopes", "audit"}) {
        Value* items = profile.find(list);
        if (items == nullptr || !items->isArray()) continue;
        for (Value& item : items->array()) {
            if (!item.isObject()) return false;
            if (list == "targets") trimMember(item, "id");
            if (list == "audit") trimMember(item, "scopeId");
            if (list != "scopes") continue;
            for (std::string_view name : {"id", "targetId", "recipient", "purpose"}) trimMember(item, name);
            if (Value* fields = item.find("visibleFields"); fields != nullptr && fields->isArray())
                for (Value& field : fields->array()) field = integrationTrim(field);
        }
    }
    return true;
}

std::string textOf(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text != nullptr ? *text : std::string();
}

// The checks the schema cannot make: real calendar days, unique ids, one
// official target, plain HTTPS endpoints, scopes naming known targets.
bool profileRules(const Value& profile) {
    auto utcOk = [](const Value* value) {
        return value == nullptr || value->isNull() ||
               (value->isString() && parseDateTime(value->string(), true).has_value());
    };
    std::set<std::string> targets;
    int official = 0;
    for (const Value& target : profile.find("targets")->array()) {
        if (!targets.insert(textOf(target, "id")).second) return false;
        if (textOf(target, "kind") == "official" && ++official > 1) return false;
        if (!integrationHTTPS(textOf(target, "endpoint"), true)) return false;
    }
    std::set<std::string> scopes;
    for (const Value& scope : profile.find("scopes")->array()) {
        if (!scopes.insert(textOf(scope, "id")).second) return false;
        if (!targets.contains(textOf(scope, "targetId"))) return false;
        if (!utcOk(scope.find("expiresAt")) || !utcOk(scope.find("revokedAt"))) return false;
    }
    for (const Value& entry : profile.find("audit")->array())
        if (!utcOk(entry.find("at"))) return false;
    return true;
}

Result<void> checkProfile(Value& profile, const Value& schema) {
    if (!profile.isObject() || !trimProfile(profile)) return fail("local_connection_profile_invalid", 409);
    remoteDefaults(schema, profile);
    if (!remoteChatValidate(schema, profile) || !profileRules(profile))
        return fail("local_connection_profile_invalid", 409);
    return {};
}

Value statusOf(const LocalSnapshot& snapshot, std::optional<Value> profile, const Value& contract) {
    Value answer = *contract.find("empty");
    Object& out = answer.object();
    const Value* integration = snapshot.state.find("integration");
    const Value* applied =
        integration != nullptr && integration->isObject() ? integration->find("capabilityProfile") : nullptr;
    out["appliedCapabilityProfile"] = applied != nullptr ? *applied : Value(nullptr);
    std::set<std::string> enabled;
    if (integration != nullptr && integration->isObject())
        if (const Value* modules = integration->find("modules"); modules != nullptr && modules->isArray())
            for (const Value& module : modules->array())
                if (module.isObject()) enabled.insert(textOf(module, "id"));
    Array enabledIds;
    for (const Value& id : out["includedModuleIds"].array())
        if (id.isString() && enabled.contains(id.string())) enabledIds.push_back(id);
    out["enabledModuleIds"] = Value(std::move(enabledIds));
    if (profile) {
        out["selectionState"] = Value("local-intent-saved");
        out["audit"] = *profile->find("audit");
        Array targets;
        for (const Value& target : profile->find("targets")->array()) {
            Value copy = target;
            copy.object()["state"] = Value("configured-unverified");
            copy.object()["manifest"] = Value(Object{{"state", Value("not-fetched")}});
            copy.object()["binding"] = Value(Object{{"state", Value("not-bound")}});
            targets.push_back(std::move(copy));
        }
        if (!targets.empty()) out["message"] = Value("已保存本地端点配置；未验证、未连接。");
        out["targets"] = Value(std::move(targets));
        Array scopes;
        const auto now = std::chrono::system_clock::now();
        for (const Value& scope : profile->find("scopes")->array()) {
            Value copy = scope;
            const Value* revoked = scope.find("revokedAt");
            const Value* expires = scope.find("expiresAt");
            std::string state = "proposed";
            if (revoked != nullptr && revoked->isString() && !revoked->string().empty())
                state = "revoked";
            else if (integrationExpired(expires != nullptr ? *expires : Value(), now))
                state = "expired";
            copy.object()["state"] = Value(state);
            copy.object()["authorized"] = Value(false);
            scopes.push_back(std::move(copy));
        }
        out["scopes"] = Value(std::move(scopes));
    }
    if (snapshot.recoveryRequired.value_or(false)) {
        out["state"] = Value("recovery-required");
        out["recoveryRequired"] = Value(true);
    }
    return answer;
}

// Milliseconds since 1970 as YYYY-MM-DDTHH:MM:SS.mmmZ, "+" and six year
// digits beyond 9999 (past the range of the standard calendar types).
std::string millisText(int64_t millis) {
    int64_t days = millis / 86400000;
    int64_t rest = millis % 86400000;
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text,
                  year > 9999 ? "+%06lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ"
                              : "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                  static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
    return text;
}

bool xqid(std::string_view id) {
    if (id.size() != 32 || !id.starts_with("XQID1") || id[5] < '0' || id[5] > '5') return false;
    for (char c : id.substr(6))
        if (kCrockford.find(c) == std::string_view::npos) return false;
    return true;
}

}  // namespace

Value connectionContract() {
    auto contract = protocol::Parse(embedded::connectionContract);
    if (!contract || !contract->isObject() || contract->find("schema") == nullptr ||
        contract->find("empty") == nullptr || contract->find("origins") == nullptr) {
        // The document is part of the program; a build carrying a broken one must not run.
        std::fprintf(stderr, "the embedded connection contract is not valid\n");
        std::abort();
    }
    return std::move(*contract);
}

Result<Value> IntegrationConnectionStatus(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot;
    std::optional<Value> profile;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        snapshot = TRY(integrationSnapshotWithin(directory));
        std::optional<Value> saved;
        TRY(readJSON(joinPath(directory, kConnectionProfileFile), saved));
        if (saved && !saved->isNull()) {
            profile = std::move(saved);
        } else if (const Value* integration = snapshot.state.find("integration");
                   integration != nullptr && integration->isObject()) {
            const Value* stored = integration->find("connectionProfile");
            if (stored != nullptr && stored->isObject()) profile = *stored;
        }
        return {};
    }));
    const Value contract = connectionContract();
    if (profile) TRY(checkProfile(*profile, *contract.find("schema")));
    return statusOf(snapshot, std::move(profile), contract);
}

Value integrationDescribe(const Value& identity) {
    const std::string* id = identity.isObject() ? identity.findString("id") : nullptr;
    if (id == nullptr || !xqid(*id))
        return Value(Object{
            {"format", Value("legacy")},
            {"note", Value("This existing local Nimbra ID predates XQID-32 v1 and is preserved without silent "
                           "rewriting.")},
        });
    int64_t millis = 0;
    for (char c : id->substr(6, 10)) millis = millis * 32 + static_cast<int64_t>(kCrockford.find(c));
    const Value contract = connectionContract();
    const Value* origin =
        contract.find("origins") != nullptr ? contract.find("origins")->find(id->substr(5, 1)) : nullptr;
    return Value(Object{
        {"id", Value(*id)},
        {"format", Value("xqid-32-v1")},
        {"version", Value(id->substr(4, 1))},
        {"originCode", Value(id->substr(5, 1))},
        {"origin", origin != nullptr ? *origin : Value(nullptr)},
        {"issuedAtMs", Value(millis)},
        {"issuedAt", Value(millisText(millis))},
        {"genesisCommitment", Value(id->substr(16))},
        {"fieldLimits",
         Value(Array{Value("The origin is only an immutable issuance context, not a trust or Hub claim."),
                     Value("The timestamp is creation metadata, not activity or verification time."),
                     Value("The Genesis Commitment is opaque and must not be decoded as personal data or a "
                           "capability claim.")})},
    });
}

Value integrationOfficialWebsite() {
    const char* raw = std::getenv("NIMBRA_OFFICIAL_SITE_URL");
    Value trimmed = integrationTrim(Value(std::string(raw != nullptr ? raw : "")));
    std::optional<std::string> accepted;
    if (trimmed.isString() && !trimmed.string().empty() && integrationHTTPS(trimmed.string(), false))
        accepted = integrationParseURL(trimmed.string())->serialized;
    return Value(Object{
        {"platform", Value("linux")},
        {"supported", Value(false)},
        {"configured", Value(accepted.has_value())},
        {"url", accepted ? Value(*accepted) : Value(nullptr)},
        {"reason", accepted ? Value(nullptr)
                            : Value("NIMBRA_OFFICIAL_SITE_URL is not configured as a valid HTTPS URL. A local "
                                    "preview is never presented as the official website.")},
    });
}

Result<Value> integrationOpenWebsite(const Context&) {
    Value website = integrationOfficialWebsite();
    website.object()["opened"] = Value(false);
    // Opening is offered only where the platform supports it; this one never
    // launches anything.
    website.object()["state"] = Value("unsupported-platform");
    return website;
}

}  // namespace nimbra::native
