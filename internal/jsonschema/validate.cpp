// Validation of a value against a compiled schema, with the evaluated-member
// and evaluated-item tracking that unevaluatedProperties/unevaluatedItems need.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "jsonschema/node.h"
#include "jsonschema/value_key.h"

namespace nimbra::jsonschema {

namespace {

using protocol::Value;

// Nested evaluations allowed for one value: deep enough for any real tool
// argument (two per level of a recursive schema), shallow enough that a
// hostile value or schema chain cannot exhaust a thread's stack (at the limit
// about 0.4 MB of stack, 2 MB with the sanitizers).
constexpr int kMaxEvalDepth = 1000;

// The location of the value being checked, as a chain of stack frames; turned
// into a JSON pointer only when a failure is reported.
struct PathFrame {
    const PathFrame* parent;
    std::string_view key;
    std::size_t index;
    bool isIndex;
};

std::string pointerOf(const PathFrame* frame) {
    std::vector<const PathFrame*> chain;
    for (; frame != nullptr; frame = frame->parent) chain.push_back(frame);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '/';
        if ((*it)->isIndex) {
            out += std::to_string((*it)->index);
            continue;
        }
        out += escapeToken((*it)->key);
    }
    return out;
}

// What the successful subschemas applied to one value have evaluated.
struct Annotations {
    std::set<std::string_view> properties;
    bool allProperties = false;
    std::size_t itemPrefix = 0;  // items [0, itemPrefix) are evaluated
    bool allItems = false;
    std::set<std::size_t> items;  // further evaluated items (contains)

    void merge(Annotations&& o) {
        if (properties.empty())
            properties = std::move(o.properties);
        else
            properties.merge(o.properties);
        allProperties = allProperties || o.allProperties;
        itemPrefix = std::max(itemPrefix, o.itemPrefix);
        allItems = allItems || o.allItems;
        if (items.empty())
            items = std::move(o.items);
        else
            items.merge(o.items);
    }
};

std::size_t codePoints(const Value& v) {
    if (v.isString()) return protocol::CodePointCount(v.string());
    std::size_t n = 0;
    const std::u16string& u = v.units();
    for (std::size_t i = 0; i < u.size(); ++i, ++n)
        if (u[i] >= 0xD800 && u[i] <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) ++i;
    return n;
}

std::size_t utf16Units(const Value& v) { return v.isString() ? protocol::TextLength(v.string()) : v.units().size(); }

// A limit with its unit, as a failure names it.
std::string lengthIn(uint64_t limit, bool units) {
    return std::to_string(limit) + (units ? " UTF-16 code units" : " characters (Unicode code points)");
}

const char* kindName(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return "boolean";
        case Value::Kind::Number: return "number";
        case Value::Kind::String:
        case Value::Kind::Units: return "string";
        case Value::Kind::Array: return "array";
        case Value::Kind::Object:
        case Value::Kind::Ordered: return "object";
        case Value::Kind::Raw: return "raw JSON";
    }
    return "value";
}

class Evaluator {
public:
    explicit Evaluator(LengthUnit lengths) : lengths_(lengths) {}

    // Whether the value satisfies the node. When ann is given, what the node
    // evaluated is added to it (the caller drops it if the node fails).
    bool eval(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        if (aborted_) return false;
        if (n.boolean == Node::Boolean::True) return true;
        if (n.boolean == Node::Boolean::False) return fail(n, "", path, "no value is allowed here");
        if (depth_ >= kMaxEvalDepth) return abort(n, path);
        if (v.isRaw()) return evalRaw(n, v, path);
        ++depth_;
        bool ok = n.collects() ? evalCollecting(n, v, path, ann) : evalNode(n, v, path, ann);
        --depth_;
        return ok && !aborted_;
    }

    bool aborted() const { return aborted_; }

    std::string message() const {
        if (failure_.empty()) return "json schema: value is invalid";
        return failure_;
    }

    Failure failure() const { return {failedAt_, failedWhat_.empty() ? "value is invalid" : failedWhat_}; }

private:
    // The recursion runs through eval, evalNode and the per-kind checks; the
    // helpers below stay out of line so that their locals are on the stack
    // only when they are needed.

    [[gnu::noinline, gnu::cold]] bool abort(const Node& n, const PathFrame* path) {
        // Decisive even inside `not` or an alternative: the answer is unknown, so the value is refused.
        failure_.clear();
        int suppressed = std::exchange(suppressed_, 0);
        fail(n, "", path, "value or schema nested too deeply");
        suppressed_ = suppressed;
        aborted_ = true;
        return false;
    }

    [[gnu::noinline]] bool evalRaw(const Node& n, const Value& v, const PathFrame* path) {
        auto parsed = protocol::Parse(v.raw().text);
        if (!parsed) return fail(n, "", path, "raw JSON does not parse");
        // Annotations would point into the parsed copy; only values at a new
        // location (which pass none) arrive here unparsed.
        return eval(n, *parsed, path, nullptr);
    }

    [[gnu::noinline]] bool evalCollecting(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        Annotations own;
        if (!evalNode(n, v, path, &own)) return false;
        if (ann != nullptr) ann->merge(std::move(own));
        return true;
    }

    // Records the first failure; missing names the member a presence rule
    // wanted, so that the failure points at that member.
    [[gnu::noinline, gnu::cold]] bool fail(const Node& n, std::string_view keyword, const PathFrame* path, const std::string& what,
                                           std::string_view missing = {}) {
        if (suppressed_ == 0 && failure_.empty()) {
            std::string where = pointerOf(path);
            failedAt_ = missing.empty() ? where : where + "/" + escapeToken(missing);
            failedWhat_ = what;
            failure_ = "json schema: value at \"" + where + "\" is invalid: " + what + " (schema \"" + n.location;
            if (!keyword.empty()) failure_ += "/" + std::string(keyword);
            failure_ += "\")";
        }
        return false;
    }

    [[gnu::noinline, gnu::cold]] bool failType(const Node& n, const Value& v, const PathFrame* path) {
        static constexpr std::pair<uint8_t, const char*> kNames[] = {
            {kTypeNull, "null"},     {kTypeBoolean, "boolean"}, {kTypeObject, "object"}, {kTypeArray, "array"},
            {kTypeNumber, "number"}, {kTypeInteger, "integer"}, {kTypeString, "string"},
        };
        std::string expected;
        for (const auto& [bit, name] : kNames) {
            if ((n.types & bit) == 0) continue;
            if (!expected.empty()) expected += " or ";
            expected += name;
        }
        return fail(n, "type", path, "expected " + expected + ", got " + kindName(v));
    }

    // Evaluates a subschema on the same value, merging its annotations on success.
    bool inPlace(const Node& child, const Value& v, const PathFrame* path, Annotations* ann) {
        return ann == nullptr ? eval(child, v, path, nullptr) : inPlaceCollecting(child, v, path, *ann);
    }

    [[gnu::noinline]] bool inPlaceCollecting(const Node& child, const Value& v, const PathFrame* path, Annotations& ann) {
        Annotations sub;
        if (!eval(child, v, path, &sub)) return false;
        ann.merge(std::move(sub));
        return true;
    }

    // Evaluates a subschema whose failure is an expected outcome, not the error to report.
    bool quietly(const Node& child, const Value& v, const PathFrame* path, Annotations* ann) {
        ++suppressed_;
        bool ok = eval(child, v, path, ann);
        --suppressed_;
        return ok;
    }

    bool evalNode(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        if (n.types != 0 && !typeMatches(n.types, v)) return failType(n, v, path);
        if ((n.constKey || n.enumKeys) && !checkValue(n, v, path)) return false;
        if (v.isNumber() && n.numeric() && !checkNumber(n, v, path)) return false;
        if ((v.isString() || v.isUnits()) && !checkString(n, v, path)) return false;
        if (v.isAnyObject() && !checkObject(n, v.isObject() ? v.object() : v.ordered().values(), path, ann)) return false;
        if (v.isArray() && !checkArray(n, v.array(), path, ann)) return false;
        if (!applyInPlace(n, v, path, ann)) return false;
        if (v.isAnyObject() && n.unevaluatedProperties != nullptr &&
            !checkUnevaluatedProperties(n, v.isObject() ? v.object() : v.ordered().values(), path, *ann))
            return false;
        if (v.isArray() && n.unevaluatedItems != nullptr && !checkUnevaluatedItems(n, v.array(), path, *ann))
            return false;
        return true;
    }

    // Whether the kind of value is allowed; "integer" alone admits any number
    // here, and checkNumber then requires a whole one.
    static bool typeMatches(uint8_t types, const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Null: return (types & kTypeNull) != 0;
            case Value::Kind::Bool: return (types & kTypeBoolean) != 0;
            case Value::Kind::Number: return (types & (kTypeNumber | kTypeInteger)) != 0;
            case Value::Kind::String:
            case Value::Kind::Units: return (types & kTypeString) != 0;
            case Value::Kind::Array: return (types & kTypeArray) != 0;
            case Value::Kind::Object:
            case Value::Kind::Ordered: return (types & kTypeObject) != 0;
            case Value::Kind::Raw: return false;
        }
        return false;
    }

    [[gnu::noinline]] bool checkValue(const Node& n, const Value& v, const PathFrame* path) {
        std::string key;
        if (!AppendValueKey(key, v)) return fail(n, "", path, "value cannot be compared");
        if (n.constKey && key != *n.constKey) return fail(n, "const", path, "value differs from the constant");
        if (n.enumKeys && !n.enumKeys->contains(key)) return fail(n, "enum", path, "value is not one of the allowed values");
        return true;
    }

    [[gnu::noinline]] bool checkNumber(const Node& n, const Value& v, const PathFrame* path) {
        std::optional<Decimal> parsed = Decimal::parse(v.number().text);
        if (!parsed) return fail(n, "", path, "number text is not valid");
        const Decimal& d = *parsed;
        if ((n.types & kTypeInteger) != 0 && (n.types & kTypeNumber) == 0 && !d.isInteger())
            return fail(n, "type", path, "expected integer, got a number with a fraction");
        if (n.minimum && d < *n.minimum) return fail(n, "minimum", path, "number is below the minimum");
        if (n.maximum && d > *n.maximum) return fail(n, "maximum", path, "number is above the maximum");
        if (n.exclusiveMinimum && d <= *n.exclusiveMinimum)
            return fail(n, "exclusiveMinimum", path, "number is not above the exclusive minimum");
        if (n.exclusiveMaximum && d >= *n.exclusiveMaximum)
            return fail(n, "exclusiveMaximum", path, "number is not below the exclusive maximum");
        if (n.multipleOf && !n.multipleOf->divides(d))
            return fail(n, "multipleOf", path, "number is not a multiple of " + n.multipleOfText);
        return true;
    }

    [[gnu::noinline]] bool checkString(const Node& n, const Value& v, const PathFrame* path) {
        if (n.minLength || n.maxLength) {
            const bool units = lengths_ == LengthUnit::Utf16Units;
            std::size_t length = units ? utf16Units(v) : codePoints(v);
            if (n.minLength && length < *n.minLength)
                return fail(n, "minLength", path, "text is too short: at least " + lengthIn(*n.minLength, units));
            if (n.maxLength && length > *n.maxLength)
                return fail(n, "maxLength", path, "text is too long: at most " + lengthIn(*n.maxLength, units));
        }
        if (n.pattern) {
            bool match = v.isString() ? RE2::PartialMatch(v.string(), *n.pattern->re)
                                      : RE2::PartialMatch(protocol::fromUtf16(v.units()), *n.pattern->re);
            if (!match) return fail(n, "pattern", path, "text does not match " + n.pattern->source);
        }
        return true;
    }

    [[gnu::noinline]] bool checkObject(const Node& n, const protocol::Object& obj, const PathFrame* path, Annotations* ann) {
        if (!checkMembers(n, obj, path)) return false;
        const bool perMember = !n.properties.empty() || !n.patternProperties.empty() ||
                               n.additionalProperties != nullptr || n.propertyNames != nullptr;
        return !perMember || checkEachMember(n, obj, path, ann);
    }

    // The counts and the presence rules.
    [[gnu::noinline]] bool checkMembers(const Node& n, const protocol::Object& obj, const PathFrame* path) {
        if (n.minProperties && obj.size() < *n.minProperties) return fail(n, "minProperties", path, "too few members");
        if (n.maxProperties && obj.size() > *n.maxProperties) return fail(n, "maxProperties", path, "too many members");
        for (const std::string& name : n.required)
            if (!obj.contains(name)) return fail(n, "required", path, "member \"" + name + "\" is missing", name);
        for (const auto& [trigger, names] : n.dependentRequired) {
            if (!obj.contains(trigger)) continue;
            for (const std::string& name : names)
                if (!obj.contains(name))
                    return fail(n, "dependentRequired", path,
                                "member \"" + name + "\" is required with \"" + trigger + "\"", name);
        }
        return true;
    }

    // properties, patternProperties, additionalProperties and propertyNames, member by member.
    bool checkEachMember(const Node& n, const protocol::Object& obj, const PathFrame* path, Annotations* ann) {
        for (const auto& [name, member] : obj) {
            PathFrame frame{path, name, 0, false};
            if (n.propertyNames != nullptr && !checkName(*n.propertyNames, name, &frame)) return false;
            bool matched = false;
            if (auto it = n.properties.find(name); it != n.properties.end()) {
                if (!eval(*it->second, member, &frame, nullptr)) return false;
                matched = true;
            }
            for (const PatternSchema& p : n.patternProperties) {
                if (!RE2::PartialMatch(name, *p.re)) continue;
                if (!eval(*p.schema, member, &frame, nullptr)) return false;
                matched = true;
            }
            if (!matched && n.additionalProperties != nullptr && !eval(*n.additionalProperties, member, &frame, nullptr))
                return false;
            if (matched && ann != nullptr) ann->properties.insert(name);
        }
        if (n.additionalProperties != nullptr && ann != nullptr) ann->allProperties = true;
        return true;
    }

    [[gnu::noinline]] bool checkName(const Node& names, const std::string& name, const PathFrame* path) {
        Value nameValue(name);
        return eval(names, nameValue, path, nullptr);
    }

    [[gnu::noinline]] bool checkUnevaluatedProperties(const Node& n, const protocol::Object& obj, const PathFrame* path, Annotations& ann) {
        if (!ann.allProperties) {
            for (const auto& [name, member] : obj) {
                if (ann.properties.contains(name)) continue;
                PathFrame frame{path, name, 0, false};
                if (!eval(*n.unevaluatedProperties, member, &frame, nullptr)) return false;
            }
        }
        ann.allProperties = true;
        return true;
    }

    [[gnu::noinline]] bool checkArray(const Node& n, const protocol::Array& items, const PathFrame* path, Annotations* ann) {
        if (n.minItems && items.size() < *n.minItems) return fail(n, "minItems", path, "too few items");
        if (n.maxItems && items.size() > *n.maxItems) return fail(n, "maxItems", path, "too many items");
        if (n.uniqueItems && !checkUnique(n, items, path)) return false;
        const std::size_t prefix = std::min(n.prefixItems.size(), items.size());
        for (std::size_t i = 0; i < prefix; ++i) {
            PathFrame frame{path, {}, i, true};
            if (!eval(*n.prefixItems[i], items[i], &frame, nullptr)) return false;
        }
        if (ann != nullptr) ann->itemPrefix = std::max(ann->itemPrefix, prefix);
        if (n.items != nullptr) {
            for (std::size_t i = n.prefixItems.size(); i < items.size(); ++i) {
                PathFrame frame{path, {}, i, true};
                if (!eval(*n.items, items[i], &frame, nullptr)) return false;
            }
            if (ann != nullptr) ann->allItems = true;
        }
        if (n.contains != nullptr) {
            const uint64_t least = n.minContains.value_or(1);
            uint64_t found = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
                PathFrame frame{path, {}, i, true};
                if (!quietly(*n.contains, items[i], &frame, nullptr)) continue;
                ++found;
                if (ann != nullptr) ann->items.insert(i);
                if (ann == nullptr && !n.maxContains && found >= least) break;
            }
            if (aborted_) return false;
            if (found < least) return fail(n, n.minContains ? "minContains" : "contains", path, "too few items match");
            if (n.maxContains && found > *n.maxContains) return fail(n, "maxContains", path, "too many items match");
        }
        return true;
    }

    [[gnu::noinline]] bool checkUnique(const Node& n, const protocol::Array& items, const PathFrame* path) {
        std::unordered_map<std::string, std::size_t> seen;
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::string key;
            if (!AppendValueKey(key, items[i])) return fail(n, "uniqueItems", path, "items cannot be compared");
            auto [it, inserted] = seen.emplace(std::move(key), i);
            if (!inserted)
                return fail(n, "uniqueItems", path,
                            "items " + std::to_string(it->second) + " and " + std::to_string(i) + " are equal");
        }
        return true;
    }

    [[gnu::noinline]] bool checkUnevaluatedItems(const Node& n, const protocol::Array& items, const PathFrame* path, Annotations& ann) {
        if (!ann.allItems) {
            for (std::size_t i = ann.itemPrefix; i < items.size(); ++i) {
                if (ann.items.contains(i)) continue;
                PathFrame frame{path, {}, i, true};
                if (!eval(*n.unevaluatedItems, items[i], &frame, nullptr)) return false;
            }
        }
        ann.allItems = true;
        return true;
    }

    [[gnu::noinline]] bool applyInPlace(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        if (n.ref != nullptr && !inPlace(*n.ref, v, path, ann)) return false;
        for (const Node* sub : n.allOf)
            if (!inPlace(*sub, v, path, ann)) return false;
        if (v.isAnyObject()) {
            for (const auto& [trigger, schema] : n.dependentSchemas)
                if (v.find(trigger) != nullptr && !inPlace(*schema, v, path, ann)) return false;
        }
        if (!n.anyOf.empty() && !applyAnyOf(n, v, path, ann)) return false;
        if (!n.oneOf.empty() && !applyOneOf(n, v, path, ann)) return false;
        if (n.notSchema != nullptr) {
            bool matched = quietly(*n.notSchema, v, path, nullptr);
            if (aborted_) return false;
            if (matched) return fail(n, "not", path, "value matches a schema it must not match");
        }
        if (n.ifSchema != nullptr && (n.thenSchema != nullptr || n.elseSchema != nullptr || ann != nullptr) &&
            !applyIf(n, v, path, ann))
            return false;
        return true;
    }

    [[gnu::noinline]] bool applyAnyOf(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        bool any = false;
        for (const Node* sub : n.anyOf) {
            Annotations branch;
            if (!quietly(*sub, v, path, ann != nullptr ? &branch : nullptr)) continue;
            any = true;
            if (ann == nullptr) break;  // the remaining branches only matter for annotations
            ann->merge(std::move(branch));
        }
        if (aborted_) return false;
        if (!any) return fail(n, "anyOf", path, "value matches none of the alternatives");
        return true;
    }

    [[gnu::noinline]] bool applyOneOf(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        std::size_t matches = 0;
        std::size_t first = 0;
        Annotations chosen;
        for (std::size_t i = 0; i < n.oneOf.size(); ++i) {
            Annotations branch;
            if (!quietly(*n.oneOf[i], v, path, ann != nullptr ? &branch : nullptr)) continue;
            if (++matches == 1) {
                first = i;
                chosen = std::move(branch);
            } else {
                break;
            }
        }
        if (aborted_) return false;
        if (matches == 0) return fail(n, "oneOf", path, "value matches none of the alternatives");
        if (matches > 1)
            return fail(n, "oneOf", path, "value matches more than one alternative (" + std::to_string(first) + " and another)");
        if (ann != nullptr) ann->merge(std::move(chosen));
        return true;
    }

    [[gnu::noinline]] bool applyIf(const Node& n, const Value& v, const PathFrame* path, Annotations* ann) {
        Annotations condition;
        bool holds = quietly(*n.ifSchema, v, path, ann != nullptr ? &condition : nullptr);
        if (aborted_) return false;
        if (holds && ann != nullptr) ann->merge(std::move(condition));
        const Node* branch = holds ? n.thenSchema : n.elseSchema;
        return branch == nullptr || inPlace(*branch, v, path, ann);
    }

    int depth_ = 0;
    int suppressed_ = 0;
    bool aborted_ = false;
    LengthUnit lengths_;
    std::string failure_;
    std::string failedAt_;
    std::string failedWhat_;
};

}  // namespace

Result<void> Schema::validate(const protocol::Value& instance) const {
    Evaluator evaluator(compiled_->options.lengths);
    if (evaluator.eval(*root_, instance, nullptr, nullptr) && !evaluator.aborted()) return {};
    return failPlain(evaluator.message());
}

Result<void> Schema::validate(const protocol::Value& instance, Failure& failure) const {
    Evaluator evaluator(compiled_->options.lengths);
    if (evaluator.eval(*root_, instance, nullptr, nullptr) && !evaluator.aborted()) return {};
    failure = evaluator.failure();
    return failPlain(evaluator.message());
}

}  // namespace nimbra::jsonschema
