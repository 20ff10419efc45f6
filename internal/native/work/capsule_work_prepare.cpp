// Preparation of one method operation: the exact payload built from one work
// and one result, checked by the capsule payload check, previewed by the
// service for a publication, and kept as a prepared record with a 30-minute
// expiry. Nothing is sent to the service's write paths here.
#include <set>

#include "capsules/payload.h"
#include "identityformat/sign.h"
#include "native/work/capsule_work.h"
#include "native/work/work_results.h"
#include "native/work/work_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr int64_t kPreparedLifeMs = 30 * 60 * 1000;
constexpr std::size_t kPermissionLimit = 64;

constexpr std::string_view kMethodMembers[] = {
    "title",        "problemPattern", "environment",       "solutionStrategy", "tools",   "skills",
    "mcpRefs",      "verificationMethod", "limitations", "capabilityId",     "applicableScope", "license",
};

const Value* present(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    return value != nullptr && !value->isNull() ? value : nullptr;
}

const Value& emptyObject() {
    static const Value none{Object{}};
    return none;
}

const Value& memberObject(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    return value != nullptr && value->isAnyObject() ? *value : emptyObject();
}

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

bool isTrue(const Value* value) { return value != nullptr && value->isBool() && value->asBool(); }

std::string textOf(const Value* value) { return value != nullptr && value->isString() ? value->string() : ""; }

bool nonEmptyText(const Value* value) { return value != nullptr && value->isString() && !value->string().empty(); }

Value reference(const Value& of) {
    OrderedObject out;
    for (std::string_view name : {"id", "version"})
        if (const Value* value = of.find(name)) out.set(std::string(name), *value);
    return Value(std::move(out));
}

Result<std::string> newId() { return identityformat::RandomUUID(); }

// Whether a permission's license names this work's source: the origin of the
// result, or the result itself.
bool citesSource(const Value& license, const Value& caseId, const Value& source, const Value& result) {
    const Value* sources = license.find("sources");
    if (sources == nullptr || !sources->isArray()) return false;
    for (const Value& cited : sources->array()) {
        if (!cited.isAnyObject() || !workEqual(cited.find("caseId"), &caseId)) continue;
        if (workEqual(cited.find("kind"), source.find("kind")) && workSame(cited, source)) return true;
        if (textIs(cited.find("kind"), "result") && workSame(cited, result)) return true;
    }
    return false;
}

}  // namespace

Result<Array> NativeCapsuleWork::permissions(const Context& ctx, const nativeIdentityLease& lease, const Value& input,
                                             const Value& license, const Value& source, const Value& result) const {
    const bool isPublic = textIs(input.find("visibility"), "Public");
    const Value* caseId = input.find("caseId");
    Array kept;
    std::set<std::string, std::less<>> seen;
    Object body{{"view", Value("granted")}, {"limit", Value(20)}};
    TRY(pages(ctx, lease, "/v2/capsules/permissions/query", std::move(body), [&](const Value& answer) -> Result<bool> {
        const Value* items = answer.find("items");
        if (items != nullptr && items->isArray()) {
            for (const Value& item : items->array()) {
                if (isTrue(item.find("revoked")) || isTrue(item.find("expired")) ||
                    !textIs(item.find("sourceStatus"), "current"))
                    continue;
                const Value& terms = memberObject(item, "payload");
                if (!workEqual(terms.find("license"), &license)) continue;
                if (isPublic && !isTrue(terms.find("allowPublic"))) continue;
                if (caseId == nullptr || !citesSource(terms, *caseId, source, result)) continue;
                const Value* id = item.find("permissionId");
                if (id == nullptr) continue;
                const std::string key = id->isString() ? id->string() : protocol::Encode(*id).value_or("");
                if (seen.insert(key).second) kept.push_back(*id);
            }
        }
        return kept.size() >= kPermissionLimit;
    }));
    if (kept.size() > kPermissionLimit) kept.resize(kPermissionLimit);
    return kept;
}

Result<OrderedObject> NativeCapsuleWork::publishPayload(const Context& ctx, const nativeIdentityLease& lease,
                                                        const Value& input, const Value& view) const {
    const std::string& owner = lease.scope.Owner;
    auto result = workResult(view, owner, "publish", memberObject(input, "resultRef"));
    if (!result) return fail("capsule_work_current_success_required", 409);
    Value source = capsuleWorkOriginRef(view, *result);
    source.ordered().set("caseId", *input.find("caseId"));
    const Value* synthetic = view.find("synthetic");
    if (synthetic == nullptr || !synthetic->isBool()) return fail("capsule_work_native_source_required", 409);

    Value management{Object{}};
    const Value* capsuleId = present(input, "capsuleId");
    if (capsuleId != nullptr) {
        const Value method = TRY(read(ctx, lease, "/v2/capsules/read", Value(Object{{"capsuleId", *capsuleId}})));
        if (!textIs(method.find("authorId"), owner) ||
            workInteger(memberObject(method, "version").find("schemaVersion")) != 2)
            return fail("capsule_work_author_required", 409);
        const Value versions = TRY(read(ctx, lease, "/v2/capsules/versions",
                                        Value(Object{{"capsuleId", *capsuleId}, {"limit", Value(1)}})));
        management = memberObject(versions, "management");
    }
    const Value& method = memberObject(input, "method");
    const Value* license = method.find("license");
    Array permitted = TRY(permissions(ctx, lease, input, license ? *license : Value(), source, *result));

    OrderedObject resolution;
    resolution.set("caseId", *input.find("caseId"));
    resolution.set("resultId", result->find("id") ? *result->find("id") : Value());
    resolution.set("resultVersion", result->find("version") ? *result->find("version") : Value());

    OrderedObject payload;
    payload.set("schemaVersion", Value(2));
    payload.set("id", Value(TRY(newId())));
    payload.set("capsuleId", capsuleId ? *capsuleId : Value(TRY(newId())));
    payload.set("kind", Value("version"));
    payload.set("expectedRevision", Value(workInteger(management.find("revision"))));
    payload.set("version", Value(workInteger(management.find("publishedVersionCount")) + 1));
    payload.set("publicationClass", Value("formal-source-success"));
    payload.set("synthetic", *synthetic);
    payload.set("contributors", Value(Array{}));
    payload.set("sourceResolution", Value(std::move(resolution)));
    payload.set("sourceRefs", Value(Array{std::move(source)}));
    payload.set("permissionRefs", Value(std::move(permitted)));
    payload.set("attributionRefs", Value(Array{}));
    payload.set("externalReferences", Value(Array{}));
    payload.set("redactionConfirmed", Value(true));
    for (std::string_view name : kMethodMembers)
        if (const Value* value = method.find(name)) payload.set(std::string(name), *value);
    return payload;
}

Result<OrderedObject> NativeCapsuleWork::usePayload(const Context& ctx, const nativeIdentityLease& lease,
                                                    const Value& input, const Value& view) const {
    const std::string& owner = lease.scope.Owner;
    const std::string action = textOf(input.find("action"));
    Object methodBody;
    for (std::string_view name : {"capsuleId", "versionId"})
        if (const Value* value = input.find(name)) methodBody.insert_or_assign(std::string(name), *value);
    const Value method = TRY(read(ctx, lease, "/v2/capsules/read", Value(std::move(methodBody))));

    OrderedObject payload;
    payload.set("schemaVersion", Value(2));
    payload.set("id", Value(TRY(newId())));
    payload.set("kind", Value(action));
    for (std::string_view name : {"capsuleId", "versionId", "caseId"})
        if (const Value* value = input.find(name)) payload.set(std::string(name), *value);
    if (const Value* author = method.find("authorId")) payload.set("attribution", *author);
    if (const Value* note = present(input, "note")) payload.set("note", *note);
    if (action == "reference") {
        if (const Value* task = present(input, "taskId")) payload.set("taskId", *task);
        return payload;
    }

    const Value& version = memberObject(method, "version");
    if (!isTrue(method.find("newApplicationAllowed")) || workInteger(version.find("schemaVersion")) != 2)
        return fail("capsule_not_applicable", 409);
    if (workEqual(memberObject(version, "sourceResolution").find("caseId"), input.find("caseId")))
        return fail("capsule_new_case_required", 409);
    auto result = workResult(view, owner, action, memberObject(input, "resultRef"));
    if (!result) return fail("capsule_work_current_result_required", 409);
    auto origin = workOrigin(view, *result);
    if (!origin || !textIs(origin->find("actorId"), owner)) return fail("capsule_application_author_required", 409);
    const Value originRef = capsuleWorkOriginRef(view, *result);

    Value application{Object{}};
    if (action == "reverify") application = TRY(original(ctx, lease, input, *result, originRef));
    const Value& prior = memberObject(application, "record");
    if (action == "apply") {
        const Value* parts = input.find("adoptedParts");
        if (!nonEmptyText(input.find("note")) || parts == nullptr || !parts->isArray() || parts->array().empty())
            return fail("capsule_actual_use_description_required", 409);
    }

    const Value* configuration = present(prior, "configurationRef");
    if (configuration == nullptr) configuration = present(input, "configurationRef");
    const auto unknownEnvironment = [] {
        OrderedObject out;
        out.set("name", Value("unknown"));
        out.set("version", Value("unknown"));
        return out;
    };
    Value environment(unknownEnvironment());
    if (textIs(originRef.find("kind"), "attempt")) {
        const Value& own = memberObject(*origin, "environment");
        if (nonEmptyText(own.find("name")) && nonEmptyText(own.find("version"))) environment = own;
    }
    if (configuration != nullptr) {
        bool cited = false;
        if (const Value* refs = origin->find("sourceRefs"); refs != nullptr && refs->isArray())
            for (const Value& ref : refs->array())
                if (ref.isAnyObject() && textIs(ref.find("kind"), "configuration") && workSame(ref, *configuration))
                    cited = true;
        if (!textIs(originRef.find("kind"), "intervention") || !cited)
            return fail("capsule_configuration_not_in_origin", 409);
        const Value answer = TRY(read(ctx, lease, "/v2/configurations/read", *configuration));
        const Value* record = answer.find("record");
        if (!isTrue(answer.find("contentAvailable")) || record == nullptr || !record->isAnyObject())
            return fail("capsule_configuration_source_unavailable", 409);
        OrderedObject conditioned = unknownEnvironment();
        const Value& stated = memberObject(memberObject(*record, "conditions"), "environment");
        for (std::string_view name : {"name", "version"})
            if (const Value* value = stated.find(name)) conditioned.set(std::string(name), *value);
        environment = Value(std::move(conditioned));
        payload.set("configurationRef", *configuration);
    }

    payload.set("originRef", originRef);
    payload.set("resultRef", reference(*result));
    if (!payload.contains("note"))
        if (const Value* note = present(prior, "note")) payload.set("note", *note);
    const Value& methodEnvironment = memberObject(version, "environment");
    if (const Value* difference = present(input, "environmentDifference"))
        payload.set("environmentDifference", *difference);
    else if (const Value* earlier = present(prior, "environmentDifference"))
        payload.set("environmentDifference", *earlier);
    else
        payload.set("environmentDifference",
                    Value("本次记录环境：" + textOf(environment.find("name")) + " " +
                          textOf(environment.find("version")) + "；方法适用环境：" +
                          textOf(methodEnvironment.find("name")) + " " + textOf(methodEnvironment.find("version")) +
                          "。兼容性未由这些记录独立确认。"));
    payload.set("environment", std::move(environment));
    if (const Value* parts = present(prior, "adoptedParts"))
        payload.set("adoptedParts", *parts);
    else if (const Value* own = present(input, "adoptedParts"))
        payload.set("adoptedParts", *own);
    if (const Value* outcome = result->find("reportedOutcome")) payload.set("outcome", *outcome);
    for (std::string_view name : {"taskId", "participationId"})
        if (const Value* value = present(*result, name)) payload.set(std::string(name), *value);

    if (action == "reverify") {
        const Value* refs = input.find("verificationRefs");
        if (refs == nullptr || !refs->isArray() || refs->array().empty())
            return fail("capsule_work_verification_required", 409);
        for (const Value& ref : refs->array()) {
            Object body{{"type", Value("verification")}};
            for (std::string_view name : {"id", "version"})
                if (const Value* value = ref.find(name)) body.insert_or_assign(std::string(name), *value);
            const Value answer = TRY(read(ctx, lease, "/v2/verification-records/read", Value(std::move(body))));
            const Value* record = answer.find("record");
            const Value& target = record ? memberObject(*record, "target") : emptyObject();
            if (record == nullptr || !record->isAnyObject() || !textIs(target.find("type"), "result") ||
                !workSame(target, *result))
                return fail("capsule_verification_mismatch", 409);
        }
        if (const Value* eventId = application.find("eventId")) payload.set("priorUseId", *eventId);
        payload.set("verificationRefs", *refs);
    }
    return payload;
}

Result<Value> NativeCapsuleWork::prepare(const Context& ctx, const nativeIdentityLease& lease,
                                         const Value& input) const {
    const std::string action = textOf(input.find("action"));
    const std::string_view shortTitle = capsuleWorkTitle(action);
    if (shortTitle.empty()) return fail("native_remote_input_invalid", 400);
    const Value view = TRY(work(ctx, lease, input));
    const bool publish = action == "publish";
    OrderedObject payload = publish ? TRY(publishPayload(ctx, lease, input, view))
                                    : TRY(usePayload(ctx, lease, input, view));

    const std::string built = TRY(protocol::EncodeJS(Value(std::move(payload))));
    const std::string checked = TRY(capsules::ParsePayloadV2(publish ? "event" : "use", built));
    const std::string visibility = textOf(input.find("visibility"));
    if (publish) {
        Value ordered = TRY(protocol::DecodeOrdered(checked));
        const Value answer = TRY(read(ctx, lease, "/v2/capsules/preview", Value(Object{{"payload", std::move(ordered)}})));
        if (!isTrue(answer.find("readyForPublicPublication"))) {
            const Value* reason = answer.find("reason");
            const bool privateOnly = visibility == "Private" && textIs(reason, "capsule_publication_not_permitted");
            if (!privateOnly) {
                if (nonEmptyText(reason)) return fail(reason->string(), 409);
                return fail("capsule_work_source_unavailable", 409);
            }
        }
    }

    const std::string handle = TRY(newId());
    const std::string title =
        publish ? textOf(memberObject(input, "method").find("title")) : "当前方法的" + std::string(shortTitle);
    const int64_t now = nowMs();
    OrderedObject record;
    record.set("handle", Value(handle));
    record.set("subjectId", Value(lease.scope.Owner));
    record.set("owner", Value(capsuleWorkOwner(lease)));
    record.set("state", Value("prepared"));
    record.set("action", Value(action));
    record.set("payloadJson", Value(checked));
    record.set("payloadHash", Value(identityformat::Digest(checked)));
    record.set("consentRequestId", Value(TRY(newId())));
    record.set("visibility", input.find("visibility") ? *input.find("visibility") : Value("Private"));
    record.set("viewers", input.find("viewers") ? *input.find("viewers") : Value(Array{}));
    record.set("title", Value(title));
    record.set("expiresAt", Value(now + kPreparedLifeMs));
    const Value stored(std::move(record));
    TRY(save(ctx, lease, stored));
    TRY(remember(ctx, lease, handle));

    OrderedObject preview;
    for (std::string_view name :
         {"handle", "state", "action", "title", "payloadJson", "visibility", "viewers", "expiresAt"})
        preview.set(std::string(name), *stored.find(name));
    return Value(std::move(preview));
}

}  // namespace nimbra::native
