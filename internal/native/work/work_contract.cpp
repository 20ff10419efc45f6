// The work contract document and the input normalisation of the work tools.
#include "native/work/work_contract.h"

#include "jstext/jstext.h"
#include "native/connection/connection.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view workContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInputInvalid = "native_remote_input_invalid";
constexpr std::string_view kPrepare = "nimbra_capsule_work_prepare";

void trimMember(Value& object, std::string_view name) {
    if (Value* member = object.find(name)) *member = workTrimmed(*member);
}

void trimElements(Value& object, std::string_view name) {
    Value* list = object.find(name);
    if (list == nullptr || !list->isArray()) return;
    for (Value& element : list->array()) element = workTrimmed(element);
}

// The person-written texts of a prepare input; capabilityId is an identifier
// and stays as written.
void trimPrepare(Value& input) {
    trimMember(input, "note");
    trimMember(input, "environmentDifference");
    trimElements(input, "adoptedParts");
    Value* method = input.find("method");
    if (method == nullptr || !method->isObject()) return;
    for (std::string_view name :
         {"title", "problemPattern", "solutionStrategy", "verificationMethod", "applicableScope", "license"})
        trimMember(*method, name);
    if (Value* environment = method->find("environment"); environment && environment->isObject()) {
        trimMember(*environment, "name");
        trimMember(*environment, "version");
    }
    for (std::string_view name : {"tools", "skills", "mcpRefs", "limitations"}) trimElements(*method, name);
}

// The first oneOf branch whose action const, or enum, holds the input's action.
const Value* chosenBranch(const Value& schema, const Value& input) {
    const Value* branches = schema.find("oneOf");
    const Value* action = input.find("action");
    if (branches == nullptr || !branches->isArray() || action == nullptr) return nullptr;
    for (const Value& branch : branches->array()) {
        const Value* properties = branch.find("properties");
        const Value* rule = properties ? properties->find("action") : nullptr;
        if (rule == nullptr) continue;
        if (const Value* constant = rule->find("const"); constant && protocol::JSONEqual(*constant, *action))
            return &branch;
        if (const Value* options = rule->find("enum"); options && options->isArray())
            for (const Value& option : options->array())
                if (protocol::JSONEqual(option, *action)) return &branch;
    }
    return nullptr;
}

}  // namespace

const remoteContract& workContract() {
    static const remoteContract contract =
        remoteContract::load("work", embedded::workContractDocument, {"continuationRequest"});
    return contract;
}

Value workTrimmed(const Value& value) {
    if (value.isString()) {
        jstext::String text = jstext::From(value.string());
        return Value(protocol::fromUtf16(text.Trim().units()));
    }
    if (value.isUnits()) {
        jstext::String trimmed = jstext::String(value.units()).Trim();
        if (trimmed.HasUnpaired()) return Value(trimmed.units());
        return Value(protocol::fromUtf16(trimmed.units()));
    }
    return value;
}

Result<Value> workPurposeNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = workContract().find(tool);
    if (entry == nullptr) return fail(std::string(kInputInvalid), 400);
    const std::string text = TRY(protocol::Encode(input));
    Value copy = TRY(connectionObject(text));
    if (tool == kPrepare) {
        trimPrepare(copy);
        if (const Value* branch = chosenBranch(entry->schema, copy)) remoteDefaults(*branch, copy);
    } else {
        remoteDefaults(entry->schema, copy);
    }
    TRY(remoteValidate(entry->compiled, copy, kInputInvalid));
    return copy;
}

}  // namespace nimbra::native
