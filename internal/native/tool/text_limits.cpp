// The sentence of a text member's limit, added to the published schemas.
#include "native/tool/text_limits.h"

#include <string>
#include <vector>

namespace nimbra::native {

namespace {

using protocol::Value;

constexpr int kMaxDepth = 32;

Value* member(Value& value, std::string_view name) {
    return value.isObject() || value.isOrdered() ? value.find(name) : nullptr;
}

void setDescription(Value& value, std::string text) {
    if (value.isObject())
        value.object().insert_or_assign("description", Value(std::move(text)));
    else if (value.isOrdered())
        value.ordered().set("description", Value(std::move(text)));
}

void describe(Value& schema, jsonschema::LengthUnit unit, int depth) {
    if (depth > kMaxDepth || !(schema.isObject() || schema.isOrdered())) return;
    if (const Value* most = member(schema, "maxLength"); most != nullptr && most->isNumber()) {
        const std::string limit = most->number().text;
        std::string sentence = unit == jsonschema::LengthUnit::Utf16Units
                                   ? "At most " + limit + " UTF-16 code units."
                                   : "At most " + limit + " characters (Unicode code points).";
        const Value* given = member(schema, "description");
        std::string text = given != nullptr && given->isString() ? given->string() : std::string();
        if (text.find(sentence) == std::string::npos)
            setDescription(schema, text.empty() ? sentence : text + " " + sentence);
    }
    // Every place a schema holds schemas: members by name, lists, one schema.
    for (std::string_view named : {"properties", "patternProperties", "$defs", "definitions"})
        if (Value* map = member(schema, named)) {
            if (map->isObject())
                for (auto& [name, inner] : map->object()) describe(inner, unit, depth + 1);
            else if (map->isOrdered())
                for (const std::string& name : std::vector<std::string>(map->ordered().insertionOrder()))
                    if (Value* inner = map->find(name)) describe(*inner, unit, depth + 1);
        }
    for (std::string_view listed : {"anyOf", "oneOf", "allOf", "prefixItems"})
        if (Value* list = member(schema, listed); list != nullptr && list->isArray())
            for (Value& inner : list->array()) describe(inner, unit, depth + 1);
    for (std::string_view single : {"items", "additionalProperties", "not", "if", "then", "else", "contains"})
        if (Value* inner = member(schema, single)) describe(*inner, unit, depth + 1);
}

}  // namespace

void describeTextLimits(Value& schema, jsonschema::LengthUnit unit) { describe(schema, unit, 0); }

jsonschema::LengthUnit textLimitUnit(std::string_view invalidCode) {
    return invalidCode == "local_work_input_invalid" || invalidCode == "local_archive_input_invalid"
               ? jsonschema::LengthUnit::Utf16Units
               : jsonschema::LengthUnit::CodePoints;
}

}  // namespace nimbra::native
