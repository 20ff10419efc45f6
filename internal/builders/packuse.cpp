// The builder schema document, its normalising validator and the PackUse
// event writer.
#include "builders/packuse.h"

#include <mutex>
#include <set>

#include "jsonschema/schema.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view builderSchemaDocument;
}

namespace nimbra::builders {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

fault::Error invalid() { return fault::Error("invalid_builder_query", 400); }

// The decoded document, read once.
const Object* document() {
    static const std::optional<Object> table = []() -> std::optional<Object> {
        auto parsed = protocol::Parse(embedded::builderSchemaDocument, {.strict = true});
        if (!parsed || !parsed->isObject()) return std::nullopt;
        return parsed->object();
    }();
    return table ? &*table : nullptr;
}

// The branch of a oneOf or anyOf schema that a value takes: the first whose
// kind, type or action constant the value carries, else the first object
// branch, else the schema itself.
const Value& branch(const Value& schema, const Value& value) {
    for (std::string_view keyword : {"oneOf", "anyOf"}) {
        const Value* branches = schema.find(keyword);
        if (branches == nullptr || !branches->isArray()) continue;
        for (const Value& candidate : branches->array()) {
            const Value* properties = candidate.find("properties");
            if (properties == nullptr) continue;
            for (std::string_view member : {"kind", "type", "action"}) {
                const Value* property = properties->find(member);
                const Value* constant = property != nullptr ? property->find("const") : nullptr;
                const Value* given = value.isAnyObject() ? value.find(member) : nullptr;
                if (constant != nullptr && given != nullptr && *constant == *given) return candidate;
            }
        }
        for (const Value& candidate : branches->array())
            if (const std::string* type = candidate.findString("type"); type != nullptr && *type == "object")
                return candidate;
        return schema;
    }
    return schema;
}

bool trimmed(const Value& schema) {
    return schema.find("minLength") != nullptr && schema.find("format") == nullptr &&
           schema.find("pattern") == nullptr && schema.find("enum") == nullptr && schema.find("const") == nullptr;
}

void normalise(const Value& schema, Value& value, int depth) {
    if (depth > protocol::kMaxNestingDepth) return;
    if (value.isObject()) {
        const Value& chosen = branch(schema, value);
        const Value* properties = chosen.find("properties");
        if (properties == nullptr || !properties->isObject()) return;
        for (const auto& [name, property] : properties->object()) {
            Value* member = value.find(name);
            if (member == nullptr) {
                const Value* fallback = property.find("default");
                if (fallback == nullptr) continue;
                value.object()[name] = *fallback;
                member = &value.object()[name];
            }
            normalise(property, *member, depth + 1);
        }
    } else if (value.isArray()) {
        const Value* items = schema.find("items");
        if (items == nullptr) return;
        for (Value& element : value.array()) normalise(*items, element, depth + 1);
    } else if (value.isString() && trimmed(schema)) {
        value = Value(std::string(protocol::TrimScriptSpace(value.string())));
    }
}

// Whether the elements of a list named so are distinct: texts by their text,
// references by their compact JSON.
bool distinct(std::string_view name, const Value& list) {
    std::set<std::string> seen;
    for (const Value& element : list.array()) {
        std::string key;
        if (name == "evidenceRefs" || name == "verificationRefs") {
            auto text = protocol::Encode(element);
            if (!text) return false;
            key = std::move(*text);
        } else {
            key = element.isString() ? element.string() : std::string();
        }
        if (!seen.insert(std::move(key)).second) return false;
    }
    return true;
}

bool refined(const Value& value, int depth) {
    if (depth > protocol::kMaxNestingDepth) return false;
    if (value.isArray()) {
        for (const Value& element : value.array())
            if (!refined(element, depth + 1)) return false;
        return true;
    }
    if (!value.isObject()) return true;
    for (const auto& [name, member] : value.object()) {
        if (member.isArray() && (name == "evidenceRefs" || name == "verificationRefs" || name == "proofIds" ||
                                 name == "objectActions" || name == "missingCapabilities") &&
            !distinct(name, member))
            return false;
        if (!refined(member, depth + 1)) return false;
    }
    return true;
}

// An ordered copy of an object with the named members, each when present.
Value ordered(const Value& object, std::initializer_list<std::string_view> names) {
    if (!object.isObject()) return object;
    protocol::OrderedObject out;
    for (std::string_view name : names)
        if (const Value* member = object.find(name)) out.set(std::string(name), *member);
    return Value(std::move(out));
}

Value reference(const Value& value) { return value.isNull() ? value : ordered(value, {"id", "version"}); }

}  // namespace

Result<Value> Parse(std::string_view schema, std::string_view raw) {
    const Object* table = document();
    if (table == nullptr) return std::unexpected(invalid());
    auto entry = table->find(std::string(schema));
    if (entry == table->end()) return std::unexpected(invalid());
    auto value = protocol::Parse(raw, {.strict = true});
    if (!value) return std::unexpected(invalid());
    normalise(entry->second, *value, 0);
    if (schema == "builderQuerySchema" && value->isObject())
        if (const std::string* query = value->findString("query"))
            value->object()["query"] = Value(std::string(protocol::TrimScriptSpace(*query)));
    static std::mutex mu;
    static std::map<std::string, jsonschema::Schema, std::less<>> compiled;
    std::optional<jsonschema::Schema> checker;
    {
        std::lock_guard lock(mu);
        auto found = compiled.find(schema);
        if (found == compiled.end()) {
            auto made = jsonschema::Compile(entry->second);
            if (!made) return std::unexpected(made.error());
            found = compiled.emplace(std::string(schema), std::move(*made)).first;
        }
        checker = found->second;
    }
    if (!checker->validate(*value)) return std::unexpected(invalid());
    if (!refined(*value, 0)) return std::unexpected(invalid());
    return value;
}

Result<std::string> PackUseWire(const Value& input) {
    const std::string text = TRY(protocol::Encode(input));
    const Value event = TRY(Parse("packUseEventSchema", text));
    const std::string* kind = event.findString("kind");
    const bool revoke = kind != nullptr && *kind == "revoke";
    protocol::OrderedObject out;
    auto emit = [&](std::string_view name) {
        const Value* member = event.find(name);
        if (member == nullptr) return;
        Value written = *member;
        if (name == "pack") written = ordered(*member, {"builderId", "manifestId", "manifestHash"});
        else if (name == "attempt" || name == "configuration" || name == "result") written = reference(*member);
        else if (name == "follows" && !member->isNull()) written = ordered(*member, {"id", "kind"});
        else if ((name == "evidenceRefs" || name == "verificationRefs") && member->isArray()) {
            Array list;
            for (const Value& element : member->array()) list.push_back(reference(element));
            written = Value(std::move(list));
        }
        out.set(std::string(name), std::move(written));
    };
    if (revoke)
        for (std::string_view name : kPackUseRevokeOrder) emit(name);
    else
        for (std::string_view name : kPackUseRecordOrder) emit(name);
    return protocol::EncodeJSValue(Value(std::move(out)));
}

}  // namespace nimbra::builders
