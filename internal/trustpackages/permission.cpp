// The source permission record and the request bodies of the source and
// permission interface.
#include "protocol/members.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

constexpr std::string_view kDeclaration =
    "I authorize the exact authored record; no third-party source bodies are included";

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool isFalse(const Value* value) { return value != nullptr && value->isBool() && !value->asBool(); }

bool hashOrNull(const Value* value) { return value != nullptr && (value->isNull() || matches(value, hashPattern())); }

bool uuid(const Value* value) { return matches(value, uuidPattern()); }
bool subject(const Value* value) { return matches(value, subjectPattern()); }

bool selection(const Value& item) {
    if (!protocol::HasMembers(item, {"ref", "mode"}, {"permissionId"}) || !item.isObject()) return false;
    const Value* mode = member(item, "mode");
    const Value* permissionId = member(item, "permissionId");
    return sourceRef(member(item, "ref")) && (textIs(mode, "reference") || textIs(mode, "copy")) &&
           (permissionId == nullptr || uuid(permissionId));
}

bool validBody(std::string_view action, const Value& body) {
    using protocol::HasExactMembers;
    if (action == "sources") {
        if (!HasExactMembers(body, {"selections", "audience", "expiresAt"})) return false;
        const Value* selections = member(body, "selections");
        if (!selections->isArray() || selections->array().size() > 50) return false;
        for (const auto& item : selections->array())
            if (!selection(item)) return false;
        return audience(member(body, "audience")) && integer(member(body, "expiresAt"), 1);
    }
    if (action == "preview")
        return HasExactMembers(body, {"id", "operationId", "source", "grantee", "audience", "expiresAt"}) &&
               uuid(member(body, "id")) && uuid(member(body, "operationId")) && sourceRef(member(body, "source")) &&
               subject(member(body, "grantee")) && audience(member(body, "audience")) &&
               integer(member(body, "expiresAt"), 0);
    if (action == "revoke-preview")
        return HasExactMembers(body, {"id", "operationId"}) && uuid(member(body, "id")) &&
               uuid(member(body, "operationId"));
    if (action == "submit") {
        const Value* text = member(body, "signed");
        return HasExactMembers(body, {"signed"}) && text->isString() && boundedText(text, 0, 30'000);
    }
    if (action == "receipt" || action == "status") return HasExactMembers(body, {"id"}) && uuid(member(body, "id"));
    if (action == "query") {
        if (!protocol::HasOnlyMembers(body, {"after", "role"})) return false;
        const Value* after = member(body, "after");
        const Value* role = member(body, "role");
        return (after == nullptr || after->isNull() || uuid(after)) &&
               (role == nullptr || textIs(role, "author") || textIs(role, "grantee"));
    }
    return false;
}

}  // namespace

Result<Value> ParsePermission(const Value& record) {
    auto bad = [] { return refuse(kInvalidInput); };
    if (!protocol::HasExactMembers(
            record, {"version", "type", "id", "operationId", "subjectId", "bindingId", "endpoint", "kind", "grantee",
                     "source", "sourceHash", "originalSignatureHash", "audience", "purpose", "permission",
                     "trainingAllowed", "onlineAccessGranted", "sourceAuthorDeclaration", "keyId", "epoch",
                     "chainHead", "issuedAt", "expiresAt"}))
        return bad();
    const Value* version = member(record, "version");
    if (!integer(version, 1) || readInt(version) != 1 ||
        !textIs(member(record, "type"), "nimbra-trust-source-permission"))
        return bad();
    const Value* kind = member(record, "kind");
    if (!(textIs(kind, "grant") || textIs(kind, "revoke")) || !subject(member(record, "subjectId")) ||
        !subject(member(record, "grantee")))
        return bad();
    if (!origin(member(record, "endpoint")) || !sourceRef(member(record, "source")) ||
        !audience(member(record, "audience")))
        return bad();
    if (!textIs(member(record, "purpose"), "trust-package-only") ||
        !textIs(member(record, "permission"), "copy-exact-authored-record") ||
        !isFalse(member(record, "trainingAllowed")) || !isFalse(member(record, "onlineAccessGranted")) ||
        !textIs(member(record, "sourceAuthorDeclaration"), kDeclaration))
        return bad();
    const Value* issuedAt = member(record, "issuedAt");
    const Value* expiresAt = member(record, "expiresAt");
    if (!integer(member(record, "epoch"), 0) || !integer(issuedAt, 0) || !integer(expiresAt, 0)) return bad();
    if (readInt(issuedAt) >= readInt(expiresAt) || readInt(expiresAt) - readInt(issuedAt) > kMaxSpanSeconds)
        return bad();
    if (!uuid(member(record, "id")) || !uuid(member(record, "operationId")) || !uuid(member(record, "bindingId")) ||
        !matches(member(record, "sourceHash"), hashPattern()) || !matches(member(record, "keyId"), hashPattern()) ||
        !hashOrNull(member(record, "originalSignatureHash")) || !hashOrNull(member(record, "chainHead")))
        return bad();
    return record;
}

Result<Value> Parse(std::string_view action, const Value& body) {
    if (!body.isObject() || !validBody(action, body)) return refuse(kInvalidInput);
    Value copy = body;
    if (action == "query") {
        copy.object().try_emplace("after", Value());
        copy.object().try_emplace("role", Value("author"));
    }
    return copy;
}

}  // namespace nimbra::trustpackages
