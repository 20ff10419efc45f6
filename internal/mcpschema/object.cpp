// Subschema walking and the merge of object alternatives into properties.
#include <algorithm>

#include "mcpschema/projection.h"

namespace nimbra::mcpschema {

using protocol::Array;
using protocol::Object;

void ForEachSubschema(Value& schema, const std::function<void(Value&)>& visit) {
    if (!schema.isObject()) return;
    Object& o = schema.object();
    for (const char* map : {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"}) {
        auto it = o.find(map);
        if (it == o.end() || !it->second.isObject()) continue;
        for (auto& [_, sub] : it->second.object())
            if (sub.isObject()) visit(sub);
    }
    for (const char* member :
         {"items", "additionalItems", "contains", "additionalProperties", "unevaluatedProperties", "propertyNames"}) {
        auto it = o.find(member);
        if (it == o.end()) continue;
        if (it->second.isObject()) {
            visit(it->second);
        } else if (it->second.isArray()) {
            for (auto& sub : it->second.array())
                if (sub.isObject()) visit(sub);
        }
    }
    for (const char* list : {"oneOf", "anyOf", "allOf", "prefixItems"}) {
        auto it = o.find(list);
        if (it == o.end() || !it->second.isArray()) continue;
        for (auto& sub : it->second.array())
            if (sub.isObject()) visit(sub);
    }
}

namespace {

bool isObjectAlternative(const Value& v) {
    if (!v.isObject()) return false;
    const std::string* type = v.findString("type");
    const Value* props = v.find("properties");
    return type && *type == "object" && props && props->isObject();
}

std::vector<std::string> requiredNames(const Value& schema) {
    std::vector<std::string> out;
    const Value* req = schema.find("required");
    if (req && req->isArray())
        for (const auto& r : req->array())
            if (r.isString()) out.push_back(r.string());
    return out;
}

// The text values a schema allows: its text const, else its non-empty enum when
// every value is a text.
std::optional<std::vector<std::string>> allowedTexts(const Value& schema) {
    if (!schema.isObject()) return std::nullopt;
    if (const Value* c = schema.find("const"); c && c->isString()) return std::vector<std::string>{c->string()};
    const Value* e = schema.find("enum");
    if (!e || !e->isArray() || e->array().empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : e->array()) {
        if (!v.isString()) return std::nullopt;
        out.push_back(v.string());
    }
    return out;
}

}  // namespace

void ProjectObjectFields(Value& schema) {
    ForEachSubschema(schema, ProjectObjectFields);
    if (!schema.isObject()) return;
    const std::string* type = schema.findString("type");
    if (!type || *type != "object") return;
    if (const Value* p = schema.find("properties"); p && !p->isNull()) return;

    const Value* alternatives = nullptr;
    for (const char* name : {"oneOf", "anyOf"}) {
        const Value* v = schema.find(name);
        if (v && v->isArray() && !v->array().empty()) {
            alternatives = v;
            break;
        }
    }
    if (!alternatives) return;

    std::vector<std::string> names;  // in order of first appearance
    std::vector<std::vector<const Value*>> perName;
    std::vector<std::string> required;
    bool first = true;
    for (const auto& alt : alternatives->array()) {
        if (!isObjectAlternative(alt)) return;
        // Properties in declaration order are not kept by the map; byte order is stable.
        for (const auto& [name, sub] : alt.find("properties")->object()) {
            auto at = std::find(names.begin(), names.end(), name);
            if (at == names.end()) {
                names.push_back(name);
                perName.emplace_back();
                at = names.end() - 1;
            }
            perName[static_cast<std::size_t>(at - names.begin())].push_back(&sub);
        }
        auto altRequired = requiredNames(alt);
        if (first) {
            required = altRequired;
            first = false;
        } else {
            std::erase_if(required, [&](const std::string& r) {
                return std::find(altRequired.begin(), altRequired.end(), r) == altRequired.end();
            });
        }
    }

    Object properties;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::vector<const Value*> distinct;
        for (const Value* s : perName[i]) {
            bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&](const Value* d) { return protocol::JSONEqual(*d, *s); });
            if (!seen) distinct.push_back(s);
        }
        if (distinct.size() == 1) {
            properties.insert_or_assign(names[i], *distinct[0]);
            continue;
        }
        std::vector<std::string> texts;
        bool allTexts = true;
        for (const Value* s : distinct) {
            auto allowed = allowedTexts(*s);
            if (!allowed) {
                allTexts = false;
                break;
            }
            for (auto& t : *allowed)
                if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
        }
        if (allTexts) {
            Array values;
            for (auto& t : texts) values.emplace_back(t);
            properties.insert_or_assign(names[i], Value(Object{{"type", "string"}, {"enum", std::move(values)}}));
        } else {
            Array any;
            for (const Value* s : distinct) any.push_back(*s);
            properties.insert_or_assign(names[i], Value(Object{{"anyOf", std::move(any)}}));
        }
    }
    Array req;
    for (auto& r : required) req.emplace_back(r);
    schema.object().insert_or_assign("properties", Value(std::move(properties)));
    schema.object().insert_or_assign("required", Value(std::move(req)));
}

void ProjectPublished(Value& schema) {
    ProjectObjectFields(schema);
    ProjectModel(schema);
}

}  // namespace nimbra::mcpschema
