// Schema helpers of the tool families: text-form patterns, defaults and
// the input check.
#include "native/contract/contract_schema.h"

#include <algorithm>
#include <map>

#include "jsonschema/schema.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The pattern of each text form a contract schema names by its format.
const std::map<std::string, std::string_view, std::less<>>& remoteFormatPatterns() {
    static const std::map<std::string, std::string_view, std::less<>> patterns = {
        {"uuid", kRemoteUUIDPattern},
        {"date-time", kRemoteDateTimePattern},
    };
    return patterns;
}

// Formats that stay annotations with no text form: a URI is checked by the
// reader that uses it.
bool annotationFormat(std::string_view format) { return format == "uri"; }

// Members whose values are data, not schemas.
bool dataKeyword(std::string_view key) {
    return key == "enum" || key == "const" || key == "default" || key == "examples";
}

}  // namespace

Result<void> remoteSchemaPatterns(Value& schema) {
    if (schema.isArray()) {
        for (auto& element : schema.array()) TRY(remoteSchemaPatterns(element));
        return {};
    }
    if (!schema.isObject()) return {};
    if (const std::string* format = schema.findString("format"); format && !annotationFormat(*format)) {
        auto known = remoteFormatPatterns().find(*format);
        if (known == remoteFormatPatterns().end())
            return std::unexpected(fault::Error::plain("format without a pattern: " + *format));
        if (const std::string* pattern = schema.findString("pattern"); pattern && *pattern != known->second)
            return std::unexpected(fault::Error::plain("format " + *format + " beside another pattern"));
        schema.object().insert_or_assign("pattern", Value(std::string(known->second)));
    }
    for (auto& [key, member] : schema.object())
        if (!dataKeyword(key)) TRY(remoteSchemaPatterns(member));
    return {};
}

void remoteDefaults(const Value& schema, Value& value) {
    std::optional<Value> heldSchema;
    const Value* schemaObject = protocol::ObjectOrNoneIn(schema, heldSchema);
    if (!schemaObject) return;
    const Value& s = *schemaObject;
    if (value.isObject()) {
        for (const char* alternatives : {"anyOf", "oneOf"}) {
            const Value* list = s.find(alternatives);
            if (!list || !list->isArray()) continue;
            for (const auto& branch : list->array()) {
                std::optional<Value> heldBranch;
                const Value* b = protocol::ObjectOrNoneIn(branch, heldBranch);
                if (!b) continue;
                const std::string* type = b->findString("type");
                const Value* props = b->find("properties");
                if ((type && *type == "object") || (props && !props->isNull())) remoteDefaults(*b, value);
            }
        }
        std::optional<Value> heldProperties;
        const Value* properties =
            s.find("properties") ? protocol::ObjectOrNoneIn(*s.find("properties"), heldProperties) : nullptr;
        if (properties) {
            for (const auto& [name, propertySchema] : properties->object()) {
                Value* member = value.find(name);
                if (!member) {
                    const Value* def = propertySchema.isObject() ? propertySchema.find("default") : nullptr;
                    if (def) {
                        value.object().insert_or_assign(name, *def);
                        member = value.find(name);
                    }
                }
                if (member) remoteDefaults(propertySchema, *member);
            }
        }
        return;
    }
    if (value.isArray()) {
        const Value* items = s.find("items");
        if (!items) return;
        for (auto& element : value.array()) remoteDefaults(*items, element);
    }
}

namespace {

// Whether asDoubles would give anything but the value itself: a number not
// in its canonical form (or not readable as one), or a member of a kind the
// check reads only after it is read back.
bool changesAsDoubles(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Number: {
            auto text = protocol::CanonicalNumber(value.number().text);
            return !text || *text != value.number().text;
        }
        case Value::Kind::Array:
            return std::ranges::any_of(value.array(), [](const Value& v) { return changesAsDoubles(v); });
        case Value::Kind::Object:
            for (const auto& [k, v] : value.object())
                if (changesAsDoubles(v)) return true;
            return false;
        case Value::Kind::Ordered:
        case Value::Kind::Raw:
        case Value::Kind::Units:
            return true;
        default:
            return false;
    }
}

// The value with every number rewritten as the nearest double, as JSON readers
// that hold numbers as doubles see it.
Result<Value> asDoubles(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Number: {
            auto text = TRY(protocol::CanonicalNumber(value.number().text));
            return Value(protocol::Number{std::move(text)});
        }
        case Value::Kind::Array: {
            protocol::Array out;
            out.reserve(value.array().size());
            for (const auto& v : value.array()) out.push_back(TRY(asDoubles(v)));
            return Value(std::move(out));
        }
        case Value::Kind::Object: {
            protocol::Object out;
            out.reserve(value.object().size());
            for (const auto& [k, v] : value.object()) out.appendUnsorted(k) = TRY(asDoubles(v));
            out.finishUnsorted();
            return Value(std::move(out));
        }
        case Value::Kind::Ordered:
        case Value::Kind::Raw: {
            auto text = TRY(protocol::Encode(value));
            return asDoubles(TRY(protocol::Parse(text)));
        }
        case Value::Kind::Units: return Value(protocol::fromUtf16(value.units()));
        default: return value;
    }
}

}  // namespace

Result<void> remoteValidate(const jsonschema::Schema& schema, const Value& value, std::string_view code) {
    // Most inputs already read as doubles do: they are checked as they are.
    if (!changesAsDoubles(value)) {
        if (!schema.validate(value)) return fail(std::string(code), 400);
        return {};
    }
    auto plain = asDoubles(value);
    if (!plain || !schema.validate(*plain)) return fail(std::string(code), 400);
    return {};
}

Result<void> remoteChatValidate(const Value& schema, const Value& value) {
    auto compiled = TRY(jsonschema::Compile(schema));
    return remoteValidate(compiled, value, "native_chat_input_invalid");
}

}  // namespace nimbra::native
