// The member lists of the capsule queries and their one check.
#include "capsules/query.h"

#include "capsules/blocks.h"
#include "capsules/payload.h"
#include "protocol/ordered.h"

namespace nimbra::capsules {

using protocol::Value;

namespace {

field required(std::string name, validator parse) { return field{std::move(name), std::move(parse), false, {}}; }
field optional(std::string name, validator parse) { return field{std::move(name), std::move(parse), true, {}}; }
field defaulted(std::string name, validator parse, Value fallback) {
    return field{std::move(name), std::move(parse), true, std::move(fallback)};
}

struct kindRule {
    std::vector<field> fields;
    std::string_view code;
};

// The members of one kind, in order, and the code its refusals carry.
std::optional<kindRule> rule(std::string_view kind) {
    if (kind == "read") return kindRule{{required("capsuleId", idValue()), optional("versionId", idValue())}, kInvalidQuery};
    if (kind == "uses")
        return kindRule{{optional("capsuleId", idValue()), optional("versionId", idValue()),
                         optional("caseId", idValue()), optional("after", idValue()),
                         defaulted("limit", integer(1, 20), Value(8))},
                        kInvalidQuery};
    if (kind == "query")
        return kindRule{{defaulted("query", stringValue(true, 0, 200), Value("")),
                         optional("capabilityId", pattern(capabilityPattern())),
                         optional("authorId", subjectValue()), optional("after", idValue()),
                         defaulted("limit", integer(1, 20), Value(8))},
                        kInvalidQuery};
    if (kind == "preview")
        return kindRule{{required("payload", eventVersion),
                         defaulted("visibility", enumeration({"Private", "Public"}), Value("Public"))},
                        kInvalidPayload};
    if (kind == "receipt")
        return kindRule{{required("type", enumeration({"publication", "use", "permission"})),
                         required("operationId", idValue()), required("payloadHash", pattern(hashPattern()))},
                        kInvalidReceipt};
    if (kind == "versions")
        return kindRule{{required("capsuleId", idValue()), optional("after", idValue()),
                         defaulted("limit", integer(1, 50), Value(20))},
                        kInvalidQuery};
    if (kind == "permissions")
        return kindRule{{defaulted("view", enumeration({"owned", "granted"}), Value("owned")),
                         optional("after", idValue()), defaulted("limit", integer(1, 50), Value(20))},
                        kInvalidQuery};
    if (kind == "permission-read") return kindRule{{required("permissionId", idValue())}, kInvalidQuery};
    return std::nullopt;
}

bool givenText(const Value& record, std::string_view member) {
    const Value* value = record.find(member);
    return value && ((value->isString() && !value->string().empty()) || (value->isUnits() && !value->units().empty()));
}

}  // namespace

Result<Value> parseInput(std::string_view raw, std::string_view kind) {
    auto decoded = protocol::DecodeOrdered(raw);
    if (!decoded) return fail(std::string(kInvalidQuery), 400);
    auto selected = rule(kind);
    if (!selected) return fail(std::string(kInvalidQuery), 400);
    auto record = shape(std::move(selected->fields))(*decoded);
    if (!record) return fail(std::string(selected->code), 400);
    if (kind == "uses" && !givenText(*record, "capsuleId") && !givenText(*record, "caseId"))
        return fail(std::string(kInvalidQuery), 400);
    protocol::Object members;
    for (const auto& name : record->ordered().insertionOrder()) members[name] = *record->ordered().find(name);
    return Value(std::move(members));
}

Result<Value> ParseRequestV2(std::string_view kind, std::string_view raw) {
    if (kind == "uses-query") kind = "uses";
    if (kind == "permissions-query") kind = "permissions";
    return parseInput(raw, kind);
}

}  // namespace nimbra::capsules
