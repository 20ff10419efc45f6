// Schema defaults and validation for tool arguments of the remote families.
#include "native/remote/remote_chat.h"

#include "jsonschema/schema.h"
#include "native/upload/upload_privacy.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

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

Result<void> remoteChatValidate(const Value& schema, const Value& value) {
    auto compiled = jsonschema::Compile(schema);
    if (!compiled) return fail("native_chat_input_invalid", 400);
    auto plain = asDoubles(value);
    if (!plain) return fail("native_chat_input_invalid", 400);
    if (!compiled->validate(*plain)) return fail("native_chat_input_invalid", 400);
    return {};
}

}  // namespace nimbra::native
