// Schema helpers of the remote tool families: text-form patterns, defaults and
// the input check.
#include "native/remote/remote_schema.h"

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
    auto schemaObject = uploadObject(schema);
    if (!schemaObject) return;
    const Value& s = *schemaObject;
    if (value.isObject()) {
        for (const char* alternatives : {"anyOf", "oneOf"}) {
            const Value* list = s.find(alternatives);
            if (!list || !list->isArray()) continue;
            for (const auto& branch : list->array()) {
                auto b = uploadObject(branch);
                if (!b) continue;
                const std::string* type = b->findString("type");
                const Value* props = b->find("properties");
                if ((type && *type == "object") || (props && !props->isNull())) remoteDefaults(*b, value);
            }
        }
        auto properties = s.find("properties") ? uploadObject(*s.find("properties")) : std::nullopt;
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
    auto plain = asDoubles(value);
    if (!plain || !schema.validate(*plain)) return fail(std::string(code), 400);
    return {};
}

Result<void> remoteChatValidate(const Value& schema, const Value& value) {
    auto compiled = TRY(jsonschema::Compile(schema));
    return remoteValidate(compiled, value, "native_chat_input_invalid");
}

}  // namespace nimbra::native
