// Compiling a schema document: every keyword checked, identifiers collected,
// references resolved within the document, and in-place reference cycles refused.
#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>

#include "jsonschema/ecma_regex.h"
#include "jsonschema/node.h"
#include "jsonschema/uri.h"
#include "jsonschema/value_key.h"

namespace nimbra::jsonschema {

namespace {

using protocol::Value;

// Schema nesting the compiler follows; the JSON reader's own limit keeps real
// documents far below it.
constexpr int kMaxSchemaDepth = 256;
// Base URI of a document whose root has no $id.
constexpr std::string_view kDefaultBase = "nimbra-schema:/root.json";

const protocol::Object* members(const Value& v) {
    if (v.isObject()) return &v.object();
    if (v.isOrdered()) return &v.ordered().values();
    return nullptr;
}

bool isDialect(std::string_view uri) {
    return uri == "https://json-schema.org/draft/2020-12/schema" || uri == "https://json-schema.org/draft/2020-12/schema#";
}

bool validAnchor(std::string_view a) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (a.empty() || !letter(a[0])) return false;
    for (char c : a.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    return true;
}

std::optional<uint8_t> typeBit(std::string_view name) {
    if (name == "null") return kTypeNull;
    if (name == "boolean") return kTypeBoolean;
    if (name == "object") return kTypeObject;
    if (name == "array") return kTypeArray;
    if (name == "number") return kTypeNumber;
    if (name == "integer") return kTypeInteger;
    if (name == "string") return kTypeString;
    return std::nullopt;
}

class Compiler {
public:
    explicit Compiler(Compiled& out) : out_(out) {}

    Result<const Node*> compile(const Value& document) {
        resources_.emplace(std::string(kDefaultBase), "");
        const Node* root = TRY(walk(document, "", std::string(kDefaultBase), 0));
        TRY(resolveRefs());
        TRY(refuseInPlaceCycles());
        return root;
    }

private:
    struct PendingRef {
        Node* node;
        std::string target;
    };

    static fault::Error error(std::string_view location, const std::string& message) {
        return fault::Error::plain("json schema at \"" + std::string(location) + "\": " + message);
    }

    Result<Node*> walk(const Value& value, const std::string& pointer, const std::string& parentBase, int depth) {
        if (depth > kMaxSchemaDepth) return error(pointer, "schema nested too deeply");
        if (value.isRaw()) {
            auto parsed = protocol::Parse(value.raw().text);
            if (!parsed) return error(pointer, parsed.error().text());
            return walk(*parsed, pointer, parentBase, depth);
        }
        Node& n = out_.nodes.emplace_back();
        n.id = out_.nodes.size() - 1;
        n.location = pointer;
        byPointer_.emplace(pointer, &n);
        if (value.isBool()) {
            n.boolean = value.asBool() ? Node::Boolean::True : Node::Boolean::False;
            return &n;
        }
        const protocol::Object* obj = members(value);
        if (obj == nullptr) return error(pointer, "a schema must be an object or a boolean");

        std::string base = parentBase;
        if (auto it = obj->find("$id"); it != obj->end()) {
            if (!it->second.isString()) return error(pointer, "$id must be a string");
            auto [resource, fragment] = SplitFragment(ResolveUri(base, it->second.string()));
            if (fragment && !fragment->empty()) return error(pointer, "$id must not carry a fragment");
            if (!resources_.emplace(resource, pointer).second) return error(pointer, "duplicate $id " + resource);
            base = resource;
        }
        if (auto it = obj->find("$anchor"); it != obj->end()) {
            if (!it->second.isString() || !validAnchor(it->second.string()))
                return error(pointer, "$anchor must be a plain name");
            if (!anchors_.emplace(base + "#" + it->second.string(), pointer).second)
                return error(pointer, "duplicate $anchor " + it->second.string());
        }
        for (const auto& [key, member] : *obj) TRY(keyword(n, key, member, pointer, base, depth));
        return &n;
    }

    Result<void> keyword(Node& n, const std::string& key, const Value& v, const std::string& pointer,
                         const std::string& base, int depth) {
        const std::string at = pointer + "/" + escapeToken(key);
        auto bad = [&](const std::string& what) { return std::unexpected(error(at, key + " must be " + what)); };
        auto schema = [&](const Value& sub, const std::string& subPointer) { return walk(sub, subPointer, base, depth + 1); };
        auto schemaMap = [&]() -> Result<std::vector<std::pair<std::string, const Node*>>> {
            const protocol::Object* map = members(v);
            if (map == nullptr) return std::unexpected(error(at, key + " must be an object of schemas"));
            std::vector<std::pair<std::string, const Node*>> out;
            for (const auto& [name, sub] : *map) out.emplace_back(name, TRY(schema(sub, at + "/" + escapeToken(name))));
            return out;
        };
        auto schemaList = [&]() -> Result<std::vector<const Node*>> {
            if (!v.isArray() || v.array().empty()) return std::unexpected(error(at, key + " must be a non-empty array of schemas"));
            std::vector<const Node*> out;
            for (std::size_t i = 0; i < v.array().size(); ++i)
                out.push_back(TRY(schema(v.array()[i], at + "/" + std::to_string(i))));
            return out;
        };
        auto number = [&]() -> Result<Decimal> {
            std::optional<Decimal> d = v.isNumber() ? Decimal::parse(v.number().text) : std::nullopt;
            if (!d) return bad("a number");
            return *d;
        };
        auto count = [&]() -> Result<uint64_t> {
            std::optional<Decimal> d = v.isNumber() ? Decimal::parse(v.number().text) : std::nullopt;
            std::optional<uint64_t> c = d ? d->toCount() : std::nullopt;
            if (!c) return bad("a non-negative integer");
            return *c;
        };
        auto names = [&](const Value& list, const std::string& where) -> Result<std::vector<std::string>> {
            std::vector<std::string> out;
            if (!list.isArray()) return std::unexpected(error(where, "must be an array of unique strings"));
            for (const auto& item : list.array()) {
                if (!item.isString() || std::find(out.begin(), out.end(), item.string()) != out.end())
                    return std::unexpected(error(where, "must be an array of unique strings"));
                out.push_back(item.string());
            }
            return out;
        };
        auto valueKey = [&](const Value& item) -> Result<std::string> {
            std::string k;
            if (!AppendValueKey(k, item)) return std::unexpected(error(at, "holds a value that cannot be compared"));
            return k;
        };
        auto pattern = [&](std::string_view source, const std::string& where) -> Result<PatternSchema> {
            auto re = CompilePattern(source);
            if (!re) return std::unexpected(error(where, re.error().text()));
            return PatternSchema{std::string(source), std::move(*re), nullptr};
        };

        // Identifiers were taken before the members were visited.
        if (key == "$id" || key == "$anchor") return {};
        if (key == "$schema") {
            if (!v.isString() || !isDialect(v.string())) return bad("the draft 2020-12 meta-schema URI");
            return {};
        }
        if (key == "$ref") {
            if (!v.isString()) return bad("a string");
            refs_.push_back({&n, ResolveUri(base, v.string())});
            return {};
        }
        if (key == "$defs") {
            TRY(schemaMap());
            return {};
        }
        if (key == "type") {
            if (v.isString()) {
                auto bit = typeBit(v.string());
                if (!bit) return bad("a type name");
                n.types = *bit;
                return {};
            }
            if (!v.isArray() || v.array().empty()) return bad("a type name or a non-empty array of them");
            for (const auto& item : v.array()) {
                auto bit = item.isString() ? typeBit(item.string()) : std::nullopt;
                if (!bit || (n.types & *bit) != 0) return bad("an array of distinct type names");
                n.types |= *bit;
            }
            return {};
        }
        if (key == "const") {
            n.constKey = TRY(valueKey(v));
            return {};
        }
        if (key == "enum") {
            if (!v.isArray()) return bad("an array");
            n.enumKeys.emplace();
            for (const auto& item : v.array()) n.enumKeys->insert(TRY(valueKey(item)));
            return {};
        }
        if (key == "allOf") {
            n.allOf = TRY(schemaList());
            return {};
        }
        if (key == "anyOf") {
            n.anyOf = TRY(schemaList());
            return {};
        }
        if (key == "oneOf") {
            n.oneOf = TRY(schemaList());
            return {};
        }
        if (key == "not") {
            n.notSchema = TRY(schema(v, at));
            return {};
        }
        if (key == "if") {
            n.ifSchema = TRY(schema(v, at));
            return {};
        }
        if (key == "then") {
            n.thenSchema = TRY(schema(v, at));
            return {};
        }
        if (key == "else") {
            n.elseSchema = TRY(schema(v, at));
            return {};
        }
        if (key == "dependentSchemas") {
            n.dependentSchemas = TRY(schemaMap());
            return {};
        }
        if (key == "properties") {
            for (auto& [name, sub] : TRY(schemaMap())) n.properties.emplace(name, sub);
            return {};
        }
        if (key == "patternProperties") {
            const protocol::Object* map = members(v);
            if (map == nullptr) return bad("an object of schemas");
            for (const auto& [source, sub] : *map) {
                std::string where = at + "/" + escapeToken(source);
                PatternSchema p = TRY(pattern(source, where));
                p.schema = TRY(schema(sub, where));
                n.patternProperties.push_back(std::move(p));
            }
            return {};
        }
        if (key == "additionalProperties") {
            n.additionalProperties = TRY(schema(v, at));
            return {};
        }
        if (key == "propertyNames") {
            n.propertyNames = TRY(schema(v, at));
            return {};
        }
        if (key == "unevaluatedProperties") {
            n.unevaluatedProperties = TRY(schema(v, at));
            return {};
        }
        if (key == "required") {
            n.required = TRY(names(v, at));
            return {};
        }
        if (key == "dependentRequired") {
            const protocol::Object* map = members(v);
            if (map == nullptr) return bad("an object of string arrays");
            for (const auto& [name, list] : *map)
                n.dependentRequired.emplace_back(name, TRY(names(list, at + "/" + escapeToken(name))));
            return {};
        }
        if (key == "minProperties") {
            n.minProperties = TRY(count());
            return {};
        }
        if (key == "maxProperties") {
            n.maxProperties = TRY(count());
            return {};
        }
        if (key == "prefixItems") {
            n.prefixItems = TRY(schemaList());
            return {};
        }
        if (key == "items") {
            if (v.isArray()) return bad("a schema (the array form is prefixItems)");
            n.items = TRY(schema(v, at));
            return {};
        }
        if (key == "contains") {
            n.contains = TRY(schema(v, at));
            return {};
        }
        if (key == "unevaluatedItems") {
            n.unevaluatedItems = TRY(schema(v, at));
            return {};
        }
        if (key == "minContains") {
            n.minContains = TRY(count());
            return {};
        }
        if (key == "maxContains") {
            n.maxContains = TRY(count());
            return {};
        }
        if (key == "minItems") {
            n.minItems = TRY(count());
            return {};
        }
        if (key == "maxItems") {
            n.maxItems = TRY(count());
            return {};
        }
        if (key == "uniqueItems") {
            if (!v.isBool()) return bad("a boolean");
            n.uniqueItems = v.asBool();
            return {};
        }
        if (key == "minLength") {
            n.minLength = TRY(count());
            return {};
        }
        if (key == "maxLength") {
            n.maxLength = TRY(count());
            return {};
        }
        if (key == "pattern") {
            if (!v.isString()) return bad("a string");
            n.pattern = TRY(pattern(v.string(), at));
            return {};
        }
        if (key == "minimum") {
            n.minimum = TRY(number());
            return {};
        }
        if (key == "maximum") {
            n.maximum = TRY(number());
            return {};
        }
        if (key == "exclusiveMinimum") {
            n.exclusiveMinimum = TRY(number());
            return {};
        }
        if (key == "exclusiveMaximum") {
            n.exclusiveMaximum = TRY(number());
            return {};
        }
        if (key == "multipleOf") {
            n.multipleOf = Divisor::make(TRY(number()));
            if (!n.multipleOf) return bad("greater than zero");
            n.multipleOfText = v.number().text;
            return {};
        }
        // Annotations: checked for their form, otherwise without effect.
        if (key == "title" || key == "description" || key == "$comment" || key == "format" ||
            key == "contentMediaType" || key == "contentEncoding") {
            if (!v.isString()) return bad("a string");
            return {};
        }
        if (key == "deprecated" || key == "readOnly" || key == "writeOnly") {
            if (!v.isBool()) return bad("a boolean");
            return {};
        }
        if (key == "examples") {
            if (!v.isArray()) return bad("an array");
            return {};
        }
        if (key == "contentSchema") {
            if (!v.isBool() && members(v) == nullptr) return bad("a schema");
            return {};
        }
        if (key == "default") return {};
        return std::unexpected(error(at, "unknown keyword \"" + key + "\""));
    }

    Result<void> resolveRefs() {
        for (const PendingRef& ref : refs_) {
            const std::string at = ref.node->location + "/$ref";
            auto [resource, fragment] = SplitFragment(ref.target);
            auto res = resources_.find(resource);
            if (res == resources_.end())
                return std::unexpected(error(at, "\"" + ref.target + "\" is not in this document (nothing is loaded from outside)"));
            std::string pointer = res->second;
            if (fragment && !fragment->empty()) {
                auto decoded = PercentDecode(*fragment);
                if (!decoded) return std::unexpected(error(at, "malformed fragment in \"" + ref.target + "\""));
                if (decoded->starts_with('/')) {
                    pointer += *decoded;
                } else {
                    auto anchor = anchors_.find(resource + "#" + *decoded);
                    if (anchor == anchors_.end())
                        return std::unexpected(error(at, "no $anchor for \"" + ref.target + "\""));
                    pointer = anchor->second;
                }
            }
            auto target = byPointer_.find(pointer);
            if (target == byPointer_.end())
                return std::unexpected(error(at, "\"" + ref.target + "\" does not point at a schema"));
            ref.node->ref = target->second;
        }
        return {};
    }

    // Evaluation is a function of (schema, value); a cycle of schemas applied
    // to the same value would therefore never end once entered.
    Result<void> refuseInPlaceCycles() const {
        const std::size_t count = out_.nodes.size();
        std::vector<std::vector<std::size_t>> edges(count);
        for (const Node& n : out_.nodes) {
            auto add = [&](const Node* child) {
                if (child != nullptr) edges[n.id].push_back(child->id);
            };
            add(n.ref);
            for (const Node* c : n.allOf) add(c);
            for (const Node* c : n.anyOf) add(c);
            for (const Node* c : n.oneOf) add(c);
            add(n.notSchema);
            add(n.ifSchema);
            add(n.thenSchema);
            add(n.elseSchema);
            for (const auto& [_, c] : n.dependentSchemas) add(c);
        }
        enum : uint8_t { kWhite, kGrey, kBlack };
        std::vector<uint8_t> colour(count, kWhite);
        std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next edge
        for (std::size_t start = 0; start < count; ++start) {
            if (colour[start] != kWhite) continue;
            stack.emplace_back(start, 0);
            colour[start] = kGrey;
            while (!stack.empty()) {
                auto& [node, next] = stack.back();
                if (next == edges[node].size()) {
                    colour[node] = kBlack;
                    stack.pop_back();
                    continue;
                }
                std::size_t child = edges[node][next++];
                if (colour[child] == kGrey)
                    return std::unexpected(error(out_.nodes[child].location,
                                                 "schema applies itself to the same value in a cycle (through $ref)"));
                if (colour[child] == kWhite) {
                    colour[child] = kGrey;
                    stack.emplace_back(child, 0);
                }
            }
        }
        return {};
    }

    Compiled& out_;
    std::unordered_map<std::string, Node*> byPointer_;
    std::unordered_map<std::string, std::string> resources_;  // absolute URI -> pointer of the resource
    std::unordered_map<std::string, std::string> anchors_;    // URI#anchor -> pointer
    std::vector<PendingRef> refs_;
};

}  // namespace

std::string escapeToken(std::string_view token) {
    std::string out;
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

Result<Schema> Compile(const protocol::Value& schemaDocument, CompileOptions options) {
    auto compiled = std::make_shared<Compiled>();
    compiled->options = options;
    Compiler compiler(*compiled);
    const Node* root = TRY(compiler.compile(schemaDocument));
    return Schema(std::move(compiled), root);
}

}  // namespace nimbra::jsonschema
