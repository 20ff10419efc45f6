// The navigation input: its schema, its normalisation and the website path
// of the object it names.
#include <array>
#include <utility>

#include "native/navigation/navigation.h"
#include "native/contract/contract_schema.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "navigation_reference_invalid";

constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "object": {
      "oneOf": [
        {"type": "object", "properties": {"kind": {"enum": ["task", "room", "project"]}, "id": {"$ref": "#/$defs/uuid"}},
         "required": ["kind", "id"], "additionalProperties": false},
        {"type": "object",
         "properties": {"kind": {"const": "capsule"}, "id": {"$ref": "#/$defs/uuid"}, "versionId": {"$ref": "#/$defs/uuid"}},
         "required": ["kind", "id"], "additionalProperties": false},
        {"type": "object",
         "properties": {"kind": {"const": "post"}, "id": {"$ref": "#/$defs/uuid"}, "versionId": {"$ref": "#/$defs/uuid"}},
         "required": ["kind", "id"], "additionalProperties": false},
        {"type": "object",
         "properties": {"kind": {"const": "community"},
                        "topic": {"enum": ["technology", "arts", "learning", "life", "nimbra", "unclassified"]},
                        "query": {"type": "string", "minLength": 1, "maxLength": 160}},
         "required": ["kind"], "additionalProperties": false},
        {"type": "object", "properties": {"kind": {"const": "account"}, "section": {"enum": ["access", "association"]}},
         "required": ["kind"], "additionalProperties": false},
        {"type": "object",
         "properties": {"kind": {"enum": ["bookmarks", "match", "publish", "participate", "messages", "identity",
                                          "privacy", "search", "capsules", "summaries", "notifications"]}},
         "required": ["kind"], "additionalProperties": false}
      ]
    },
    "origin": {
      "type": "object",
      "properties": {"host": {"type": "string", "minLength": 1, "maxLength": 80},
                     "workRef": {"type": "string", "minLength": 1, "maxLength": 500}},
      "required": ["host", "workRef"],
      "additionalProperties": false
    }
  },
  "required": ["object"],
  "additionalProperties": false,
  "$defs": {
    "uuid": {"type": "string",
             "pattern": "^([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$"}
  }
})";

// Removes minLength and maxLength from every "query" property, at any depth.
void dropQueryBounds(Value& schema) {
    if (schema.isArray()) {
        for (Value& item : schema.array()) dropQueryBounds(item);
        return;
    }
    if (!schema.isObject()) return;
    if (Value* properties = schema.find("properties"); properties != nullptr && properties->isObject()) {
        if (Value* query = properties->find("query"); query != nullptr && query->isObject()) {
            query->object().erase("minLength");
            query->object().erase("maxLength");
        }
    }
    for (auto& [name, member] : schema.object()) dropQueryBounds(member);
}

const std::string* textMember(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text != nullptr && !text->empty() ? text : nullptr;
}

}  // namespace

const Value& navigationInputSchema() {
    static const Value schema = *protocol::Parse(kSchema);
    return schema;
}

Value navigationPublishedSchema() {
    Value schema = navigationInputSchema();
    dropQueryBounds(schema);
    return schema;
}

Result<Value> navigationNormalize(const Value& input) {
    auto text = protocol::Encode(input);
    auto copy = text ? protocol::Parse(*text) : Result<Value>(std::unexpected(text.error()));
    if (!copy || !copy->isObject()) return fail(std::string(kInvalid), 400);
    if (Value* object = copy->find("object"); object != nullptr && object->isObject()) {
        if (Value* query = object->find("query"); query != nullptr && query->isString())
            *query = Value(std::string(protocol::TrimScriptSpace(query->string())));
    }
    if (!remoteChatValidate(navigationInputSchema(), *copy)) return fail(std::string(kInvalid), 400);
    return copy;
}

std::string navigationFormEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

Result<std::string> navigationPath(const Value& object) {
    const std::string* kind = object.isObject() ? object.findString("kind") : nullptr;
    if (kind == nullptr) return fail(std::string(kInvalid), 400);
    if (*kind == "account") {
        const std::string* section = object.findString("section");
        if (section != nullptr && *section == "association") return std::string("/app/settings/identity?section=account");
        if (section != nullptr && *section == "access") return std::string("/app/account?section=access");
        return std::string("/app/account");
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> routes{{
        {"task", "tasks"},
        {"room", "rooms"},
        {"messages", "rooms"},
        {"project", "projects"},
        {"capsule", "capsules"},
        {"capsules", "capsules"},
        {"post", "community/posts"},
        {"community", "community"},
        {"bookmarks", "bookmarks"},
        {"match", "match"},
        {"publish", "publish"},
        {"participate", "participate"},
        {"identity", "settings/identity"},
        {"privacy", "settings/privacy"},
        {"search", "search"},
        {"summaries", "settings/summaries"},
        {"notifications", "notifications"},
    }};
    std::string path;
    for (const auto& [name, route] : routes)
        if (name == *kind) path = "/app/" + std::string(route);
    if (path.empty()) return fail(std::string(kInvalid), 400);
    if (const std::string* id = textMember(object, "id")) path += "/" + *id;
    if (const std::string* version = textMember(object, "versionId")) path += "/versions/" + *version;
    if (*kind == "community") {
        std::string query;
        if (const std::string* topic = textMember(object, "topic")) query = "topic=" + navigationFormEncode(*topic);
        if (const std::string* q = textMember(object, "query"))
            query += (query.empty() ? "q=" : "&q=") + navigationFormEncode(*q);
        if (!query.empty()) path += "?" + query;
    }
    return path;
}

}  // namespace nimbra::native
