// Case drafts, disclosure plans, consent grants and local proof drafts in the
// local state document (nimbra-local-state.json), under the store's lock.
#include "native/integration/integration_drafts.h"

#include "native/values/record_values.h"
#include "native/initialization/initialization_identity.h"
#include "native/initialization/initialization_journal.h"
#include "native/initialization/integration_snapshot.h"
#include "native/integration/integration_values.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kCaseModule = "case-workspace";
constexpr std::string_view kConsentModule = "consent-controls";

Array& listOf(Object& state, std::string_view name) {
    Value& list = state[name];
    if (!list.isArray()) list = Value(Array{});
    return list.array();
}

std::string textOf(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

std::string memberText(const Value& object, std::string_view name) {
    return textOf(object.find(name));
}

Array newestFirst(const Value& state, std::string_view name, std::size_t limit) {
    Array out;
    const Value* list = state.find(name);
    if (list == nullptr || !list->isArray()) return out;
    const Array& items = list->array();
    for (std::size_t i = items.size(); i > 0 && out.size() < limit; --i) out.push_back(items[i - 1]);
    return out;
}

Value identityId(const Value& identity) {
    const Value* id = identity.find("id");
    return id != nullptr ? *id : Value(nullptr);
}

const Value kExclude =
    Value(Array{Value("secrets"), Value("env"), Value("tokens"), Value("credentials"), Value("unselected_source")});

}  // namespace

Result<Value> integrationMutation(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& expected,
                                  std::string_view module, const integrationChange& change) {
    Value result;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        LocalSnapshot snapshot = TRY(integrationSnapshotWithin(directory));
        TRY(integrationModules(snapshot, {module}));
        if (!snapshot.identity.isObject()) return fail("local_identity_required", 409);
        TRY(initializationMigrate(directory));
        Object& state = snapshot.state.object();
        result = TRY(change(state, snapshot.identity));
        return integrationWriteState(directory, state);
    }));
    return result;
}

Result<Value> IntegrationCase(const Context& ctx, const Store& store, const Value& input,
                              const std::optional<ChoiceScope>& expected) {
    const Value* title = input.find("title");
    const Value* summary = input.find("failureSummary");
    Value titleText = TRY(integrationText(title != nullptr ? *title : Value(), 120));
    Value summaryText = TRY(integrationText(summary != nullptr ? *summary : Value(), 1200));
    Array approaches;
    if (const Value* given = input.find("attemptedApproaches"); given != nullptr && given->isArray()) {
        for (const Value& item : given->array()) {
            if (approaches.size() == 8) break;
            Value trimmed = integrationTrim(item);
            auto units = integrationUnits(trimmed);
            if (!trimmed.isString() && !trimmed.isUnits()) continue;
            if (!units || units->empty()) continue;
            if (units->size() > 240) units->resize(240);
            approaches.push_back(integrationTextValue(std::move(*units)));
        }
    }
    return integrationMutation(ctx, store, expected, kCaseModule,
                               [&](Object& state, const Value& identity) -> Result<Value> {
                                   const std::string id = TRY(integrationID("case"));
                                   const std::string now = localNow();
                                   Value draft(Object{
                                       {"id", Value(id)},
                                       {"nimbraId", identityId(identity)},
                                       {"title", titleText},
                                       {"failureSummary", summaryText},
                                       {"attemptedApproaches", Value(approaches)},
                                       {"status", Value("draft")},
                                       {"createdAt", Value(now)},
                                       {"updatedAt", Value(now)},
                                       {"localOnly", Value(true)},
                                   });
                                   listOf(state, "cases").push_back(draft);
                                   TRY(initializationAudit(state, "case.draft_created", id, now,
                                                           Value(Object{{"nimbraId", identityId(identity)}})));
                                   return draft;
                               });
}

Result<Value> IntegrationDisclosure(const Context& ctx, const Store& store, const Value& input,
                                    const std::optional<ChoiceScope>& expected) {
    auto givenOr = [&](std::string_view name, std::string_view fallback) {
        const Value* value = input.find(name);
        if (value == nullptr) return Value(fallback);
        auto units = integrationUnits(*value);
        if (units && units->empty()) return Value(fallback);
        return *value;
    };
    Value recipient = TRY(integrationText(givenOr("recipient", "selected-future-resolver"), 100));
    Value purpose = TRY(integrationText(givenOr("purpose", "private AI Coding review"), 160));
    const int64_t hours = integrationDisclosureHours(input.find("expiresInHours"));
    Array include;
    const Value* given = input.find("include");
    if (given == nullptr || !given->isArray() || given->array().empty()) {
        include = Array{Value("failure_summary"), Value("attempt_metadata")};
    } else {
        for (const Value& item : given->array()) {
            if (!item.isString()) continue;
            const std::string& kind = item.string();
            if (kind != "failure_summary" && kind != "attempt_metadata" && kind != "verification_note") continue;
            if (std::find(include.begin(), include.end(), item) == include.end()) include.push_back(item);
        }
        if (include.empty()) return fail("local_integration_input_invalid", 409);
    }
    const std::string caseId = memberText(input, "caseId");
    return integrationMutation(ctx, store, expected, kConsentModule, [&](Object& state, const Value&) -> Result<Value> {
        TRY(integrationRequired(state, "cases", caseId));
        const std::string id = TRY(integrationID("disclosure"));
        const auto created = std::chrono::system_clock::now();
        const std::string now = formatLocalTime(created);
        Value plan(Object{
            {"id", Value(id)},
            {"caseId", Value(caseId)},
            {"recipient", recipient},
            {"purpose", purpose},
            {"include", Value(include)},
            {"exclude", kExclude},
            {"createdAt", Value(now)},
            {"expiresAt", Value(formatLocalTime(created + std::chrono::hours(hours)))},
            {"transport", Value("not-configured")},
            {"status", Value("preview")},
            {"localOnly", Value(true)},
            {"summary", Value("This preview does not send any Case content or create a public record.")},
        });
        listOf(state, "disclosurePlans").push_back(plan);
        TRY(initializationAudit(state, "disclosure.preview_created", id, now,
                                Value(Object{{"caseId", Value(caseId)}, {"recipient", recipient}})));
        return plan;
    });
}

Result<Value> IntegrationConfirmProof(const Context& ctx, const Store& store, const Value& input,
                                      const std::optional<ChoiceScope>& expected) {
    const Value* note = input.find("verificationNote");
    Value noteText = TRY(integrationText(note != nullptr ? *note : Value(), 800));
    const std::string planId = memberText(input, "disclosurePlanId");
    const std::string caseId = memberText(input, "caseId");
    // Grant and proof are recorded in one write: a call that fails on any
    // check leaves neither a grant nor a confirmed plan behind.
    return integrationMutation(
        ctx, store, expected, kConsentModule, [&](Object& state, const Value& identity) -> Result<Value> {
            const auto now = std::chrono::system_clock::now();
            Value* plan = TRY(integrationRequired(state, "disclosurePlans", planId));
            const Value expiresAt = plan->find("expiresAt") != nullptr ? *plan->find("expiresAt") : Value();
            if (integrationExpired(expiresAt, now)) return fail("local_disclosure_expired", 409);
            Value* caseDraft = TRY(integrationRequired(state, "cases", caseId));
            if (memberText(*plan, "caseId") != caseId) return fail("local_consent_case_mismatch", 409);

            const std::string at = formatLocalTime(now);
            const std::string grantId = TRY(integrationID("grant"));
            const std::string proofId = TRY(integrationID("proof"));
            auto copied = [&](std::string_view name) {
                const Value* value = plan->find(name);
                return value != nullptr ? *value : Value(nullptr);
            };
            Value grant(Object{
                {"id", Value(grantId)},
                {"disclosurePlanId", Value(planId)},
                {"caseId", copied("caseId")},
                {"recipient", copied("recipient")},
                {"purpose", copied("purpose")},
                {"include", copied("include")},
                {"exclude", copied("exclude")},
                {"issuedAt", Value(at)},
                {"expiresAt", expiresAt},
                {"status", Value("active")},
                {"localOnly", Value(true)},
                {"note", Value("This is a local Consent Grant receipt. No data transfer has occurred.")},
            });
            Value proof(Object{
                {"id", Value(proofId)},
                {"caseId", Value(caseId)},
                {"nimbraId", identityId(identity)},
                {"consentGrantId", Value(grantId)},
                {"verificationNote", noteText},
                {"visibility", Value("local-only")},
                {"status", Value("draft")},
                {"createdAt", Value(at)},
                {"limitations", Value(Array{Value("No remote recipient received data."),
                                            Value("No third-party verification occurred."),
                                            Value("This draft is not public Evidence or a Track Record entry.")})},
            });
            plan->object()["status"] = Value("confirmed");
            caseDraft->object()["status"] = Value("local-proof-draft");
            caseDraft->object()["updatedAt"] = Value(at);
            listOf(state, "consentGrants").push_back(grant);
            listOf(state, "localProofDrafts").push_back(proof);
            TRY(initializationAudit(state, "consent.granted", grantId, at,
                                    Value(Object{{"disclosurePlanId", Value(planId)}, {"caseId", Value(caseId)}})));
            TRY(initializationAudit(state, "proof.local_draft_created", proofId, at,
                                    Value(Object{{"caseId", Value(caseId)}, {"consentGrantId", Value(grantId)}})));
            return Value(Object{{"consentGrant", std::move(grant)}, {"localProofDraft", std::move(proof)}});
        });
}

Result<Value> IntegrationRevoke(const Context& ctx, const Store& store, std::string_view grantId,
                                const std::optional<ChoiceScope>& expected) {
    const std::string id(grantId);
    return integrationMutation(ctx, store, expected, kConsentModule, [&](Object& state, const Value&) -> Result<Value> {
        Value* grant = TRY(integrationRequired(state, "consentGrants", id));
        if (memberText(*grant, "status") == "revoked") return *grant;
        const std::string now = localNow();
        grant->object()["status"] = Value("revoked");
        grant->object()["revokedAt"] = Value(now);
        Value answer = *grant;
        const Value* caseId = answer.find("caseId");
        TRY(initializationAudit(state, "consent.revoked", id, now,
                                Value(Object{{"caseId", caseId != nullptr ? *caseId : Value(nullptr)}})));
        return answer;
    });
}

Result<Value> IntegrationDrafts(const Context& ctx, const Store& store, int64_t limit) {
    LocalSnapshot snapshot = TRY(IntegrationSnapshot(ctx, store));
    TRY(integrationModules(snapshot, {kCaseModule}));
    const std::size_t n = limit == 0 ? 20 : static_cast<std::size_t>(std::clamp<int64_t>(limit, 1, 100));
    return Value(Object{
        {"nimbraId", snapshot.identity.isObject() ? snapshot.identity : Value(nullptr)},
        {"recoveryRequired", Value(snapshot.recoveryRequired.value_or(false))},
        {"cases", Value(newestFirst(snapshot.state, "cases", n))},
        {"disclosurePlans", Value(newestFirst(snapshot.state, "disclosurePlans", n))},
        {"consentGrants", Value(newestFirst(snapshot.state, "consentGrants", n))},
        {"localProofDrafts", Value(newestFirst(snapshot.state, "localProofDrafts", n))},
        {"auditEvents", Value(newestFirst(snapshot.state, "auditEvents", n))},
    });
}

}  // namespace nimbra::native
