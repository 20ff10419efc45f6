// The compiled form of a schema: one Node per schema object or boolean of the
// document, linked by plain pointers into storage the Schema owns.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jsonschema/decimal.h"
#include "jsonschema/schema.h"

namespace re2 {
class RE2;
}

namespace nimbra::jsonschema {

// Bits of the `type` keyword.
enum TypeBit : uint8_t {
    kTypeNull = 1,
    kTypeBoolean = 2,
    kTypeObject = 4,
    kTypeArray = 8,
    kTypeNumber = 16,
    kTypeInteger = 32,
    kTypeString = 64,
};

struct PatternSchema {
    std::string source;
    std::unique_ptr<const re2::RE2> re;
    const Node* schema = nullptr;
};

struct Node {
    enum class Boolean { None, True, False };

    std::size_t id = 0;    // index in Compiled::nodes
    std::string location;  // JSON pointer of this schema within the document
    Boolean boolean = Boolean::None;

    uint8_t types = 0;  // 0: no `type` keyword
    std::optional<std::string> constKey;
    std::optional<std::unordered_set<std::string>> enumKeys;

    // Applied to the same value.
    const Node* ref = nullptr;
    std::vector<const Node*> allOf, anyOf, oneOf;
    const Node* notSchema = nullptr;
    const Node* ifSchema = nullptr;
    const Node* thenSchema = nullptr;
    const Node* elseSchema = nullptr;
    std::vector<std::pair<std::string, const Node*>> dependentSchemas;

    // Objects.
    std::map<std::string, const Node*, std::less<>> properties;
    std::vector<PatternSchema> patternProperties;
    const Node* additionalProperties = nullptr;
    const Node* propertyNames = nullptr;
    const Node* unevaluatedProperties = nullptr;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::vector<std::string>>> dependentRequired;
    std::optional<uint64_t> minProperties, maxProperties;

    // Arrays.
    std::vector<const Node*> prefixItems;
    const Node* items = nullptr;
    const Node* contains = nullptr;
    const Node* unevaluatedItems = nullptr;
    std::optional<uint64_t> minContains, maxContains, minItems, maxItems;
    bool uniqueItems = false;

    // Strings.
    std::optional<uint64_t> minLength, maxLength;
    std::optional<PatternSchema> pattern;

    // Numbers.
    std::optional<Decimal> minimum, maximum, exclusiveMinimum, exclusiveMaximum;
    std::optional<Divisor> multipleOf;
    std::string multipleOfText;

    // Whether evaluation must track which members and items were evaluated
    // (the node has unevaluatedProperties or unevaluatedItems).
    bool collects() const { return unevaluatedProperties != nullptr || unevaluatedItems != nullptr; }
    // Whether a number instance needs its decimal value.
    bool numeric() const {
        return minimum || maximum || exclusiveMinimum || exclusiveMaximum || multipleOf ||
               (types & kTypeInteger) != 0;
    }
};

struct Compiled {
    std::deque<Node> nodes;
    CompileOptions options;
};

// One JSON pointer reference token: "~" as "~0", "/" as "~1".
std::string escapeToken(std::string_view token);

}  // namespace nimbra::jsonschema
