// The payload records, built from the validator library, and the entry point
// that sizes, decodes, checks and re-encodes one payload.
#include "capsules/payload.h"

#include "protocol/ordered.h"

namespace nimbra::capsules {

using protocol::Value;

namespace {

validator trimmed(std::size_t min, std::size_t max) { return stringValue(true, min, max); }
validator fn(std::optional<Value> (*f)(const Value&)) { return f; }
field required(std::string name, validator parse) { return field{std::move(name), std::move(parse), false, {}}; }
field optional(std::string name, validator parse) { return field{std::move(name), std::move(parse), true, {}}; }
field defaulted(std::string name, validator parse, Value fallback) {
    return field{std::move(name), std::move(parse), true, std::move(fallback)};
}

// The payload's kind member when it is text; empty otherwise.
std::string_view kindOf(const Value& value) {
    const Value* members = obj(value);
    const Value* kind = members ? members->find("kind") : nullptr;
    return kind && kind->isString() ? std::string_view(kind->string()) : std::string_view();
}

bool wellFormedUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        if (protocol::decodeUtf8(text, i) == U'\uFFFD' && i - at == 1) return false;
    }
    return true;
}

validator versionRefs(std::size_t min) { return array(min, 16, refValue()); }

Result<std::string> refused() { return std::unexpected(fault::Error(std::string(kInvalidPayload), 400)); }

}  // namespace

validator environment(bool trim) {
    return shape({required("name", stringValue(trim, 1, 160)), required("version", stringValue(trim, 1, 80))});
}

std::optional<Value> sourceValue(const Value& value) {
    // The two member lists are fixed, so they are built once rather than per
    // reference: a version event carries up to 96 of them.
    static const auto build = [](bool withCase) {
        std::vector<field> fields = {
            required("kind", enumeration({"case-root", "attempt", "intervention", "result", "evidence", "verification",
                                          "configuration", "selected-message", "outcome-material"})),
            required("id", idValue()),
            required("version", integer(1, kSafeMax)),
        };
        if (withCase) fields.push_back(required("caseId", idValue()));
        return shape(std::move(fields));
    };
    static const validator withCase = build(true), withoutCase = build(false);
    std::string_view kind = kindOf(value);
    return (kind == "configuration" || kind == "selected-message" ? withoutCase : withCase)(value);
}

std::vector<field> versionFields() {
    auto shortTexts = array(0, 16, trimmed(1, 160));
    return {
        required("id", idValue()),
        required("capsuleId", idValue()),
        required("kind", literal(Value("version"))),
        required("expectedRevision", integer(0, kSafeMax)),
        required("version", integer(1, 100)),
        required("title", trimmed(1, 160)),
        required("problemPattern", trimmed(1, 1200)),
        required("environment", environment(true)),
        required("solutionStrategy", trimmed(1, 4000)),
        required("tools", shortTexts),
        required("skills", shortTexts),
        required("mcpRefs", shortTexts),
        required("verificationMethod", trimmed(1, 1200)),
        required("limitations", array(1, 8, trimmed(1, 1200))),
        required("capabilityId", pattern(capabilityPattern())),
        required("applicableScope", trimmed(1, 1200)),
        required("license", trimmed(1, 80)),
        required("contributors", array(0, 16, subjectValue())),
        required("sourceResolution", shape({
                                         required("caseId", idValue()),
                                         required("resultId", idValue()),
                                         required("resultVersion", integer(1, kSafeMax)),
                                         defaulted("proofIds", array(0, 16, idValue()), Value(protocol::Array{})),
                                         defaulted("verificationRefs", versionRefs(0), Value(protocol::Array{})),
                                     })),
        required("redactionConfirmed", literal(Value(true))),
        required("schemaVersion", integer(2, 2)),
        required("publicationClass", literal(Value("formal-source-success"))),
        required("synthetic", fn(boolean)),
        required("sourceRefs", array(0, 64, fn(sourceValue))),
        required("permissionRefs", array(0, 64, idValue())),
        required("attributionRefs",
                 array(0, 32, shape({required("subjectId", subjectValue()), required("source", fn(sourceValue))}))),
        defaulted("externalReferences",
                  array(0, 16, shape({
                                   required("url", fn(urlValue)),
                                   required("description", trimmed(1, 1600)),
                                   required("license", nullable(stringValue(false, 0, 160))),
                                   required("inclusion", literal(Value("reference-only; no-imported-body"))),
                               })),
                  Value(protocol::Array{})),
    };
}

std::optional<Value> eventValue(const Value& value) {
    std::string_view kind = kindOf(value);
    if (kind == "version") {
        auto event = shape(versionFields())(value);
        if (!event) return std::nullopt;
        if (!unique(*event->find("contributors"))) return std::nullopt;
        if (!unique(*event->find("sourceResolution")->find("proofIds"))) return std::nullopt;
        return event;
    }
    std::vector<field> fields = {
        required("schemaVersion", integer(2, 2)),
        required("id", idValue()),
        required("capsuleId", idValue()),
        required("expectedRevision", integer(1, kSafeMax)),
        required("versionId", idValue()),
        required("summary", trimmed(1, 1600)),
        required("kind", enumeration({"deprecate", "security-issue", "resolve-security"})),
    };
    if (kind == "deprecate") fields.push_back(optional("replacementVersionId", idValue()));
    return shape(std::move(fields))(value);
}

std::optional<Value> eventVersion(const Value& value) {
    if (obj(value) == nullptr || kindOf(value) != "version") return std::nullopt;
    return eventValue(value);
}

std::optional<Value> useValue(const Value& value) {
    std::string_view kind = kindOf(value);
    const bool reference = kind == "reference", reverify = kind == "reverify";
    std::vector<field> fields = {
        required("schemaVersion", integer(2, 2)),
        required("id", idValue()),
        required("capsuleId", idValue()),
        required("versionId", idValue()),
        required("caseId", idValue()),
        required("attribution", subjectValue()),
        required("note", trimmed(1, 1600)),
        optional("taskId", idValue()),
        optional("participationId", idValue()),
    };
    if (!reference) {
        fields.push_back(optional("attemptRef", refValue()));
        fields.push_back(optional("originRef", shape({required("kind", enumeration({"attempt", "intervention"})),
                                                      required("id", idValue()),
                                                      required("version", integer(1, kSafeMax))})));
        fields.push_back(required("resultRef", refValue()));
        fields.push_back(optional("configurationRef", refValue()));
        fields.push_back(required("environment", environment(false)));
        fields.push_back(required("environmentDifference", trimmed(1, 1600)));
        fields.push_back(required("adoptedParts", array(1, 16, trimmed(1, 1600))));
        fields.push_back(
            required("outcome", enumeration({"succeeded", "partial", "failed", "inconclusive", "conflicting"})));
    }
    fields.push_back(required("kind", enumeration({"reference", "apply", "reverify"})));
    if (reverify) {
        fields.push_back(required("priorUseId", idValue()));
        fields.push_back(required("verificationRefs", versionRefs(1)));
    }
    auto use = shape(std::move(fields))(value);
    if (!use || reference) return use;

    const Value* origin = use->find("originRef");
    const Value* attempt = use->find("attemptRef");
    std::string_view originKind = origin ? std::string_view(origin->find("kind")->string()) : std::string_view();
    if (origin == nullptr && attempt == nullptr) return std::nullopt;
    if (originKind == "intervention" && attempt != nullptr) return std::nullopt;
    if (originKind == "attempt" && attempt != nullptr &&
        (attempt->find("id")->string() != origin->find("id")->string() ||
         number(*attempt, "version") != number(*origin, "version")))
        return std::nullopt;
    if (use->find("configurationRef") != nullptr && originKind != "intervention") return std::nullopt;
    return use;
}

std::optional<Value> permissionValue(const Value& value) {
    if (kindOf(value) == "revoke") {
        return shape({
            required("schemaVersion", integer(2, 2)),
            required("kind", literal(Value("revoke"))),
            required("id", idValue()),
            required("permissionId", idValue()),
            required("reason", trimmed(1, 1600)),
        })(value);
    }
    auto grant = shape({
        required("schemaVersion", integer(2, 2)),
        required("kind", literal(Value("grant"))),
        required("id", idValue()),
        required("sources", array(1, 64, fn(sourceValue))),
        required("grantees", array(1, 32, subjectValue())),
        required("license", trimmed(1, 80)),
        required("scope", trimmed(1, 1600)),
        required("basis", enumeration({"authored-content", "documented-covering-license"})),
        optional("licenseReference", trimmed(1, 1200)),
        required("attribution", trimmed(1, 1600)),
        required("allowPublic", fn(boolean)),
        optional("expiresAt", fn(dateTime)),
    })(value);
    if (grant && grant->find("basis")->string() == "documented-covering-license" &&
        grant->find("licenseReference") == nullptr)
        return std::nullopt;
    return grant;
}

Result<std::string> ParsePayloadV2(std::string_view kind, std::string_view payload) {
    std::optional<Value> (*check)(const Value&) = nullptr;
    if (kind == "event") check = eventValue;
    if (kind == "use") check = useValue;
    if (kind == "permission") check = permissionValue;
    if (check == nullptr || payload.size() > kPayloadLimit || !wellFormedUtf8(payload)) return refused();
    auto decoded = protocol::DecodeOrdered(payload);
    if (!decoded) return refused();
    auto record = check(*decoded);
    if (!record) return refused();
    auto text = protocol::EncodeJSValue(*record);
    if (!text) return refused();
    return std::move(*text);
}

}  // namespace nimbra::capsules
