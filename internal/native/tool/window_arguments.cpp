// The local window arguments: their one list, their place in every branch of
// a published schema, and how a call's arguments give them up.
#include "native/tool/window_arguments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "native/tool/mcp.h"

namespace nimbra::native {

using protocol::Value;

namespace {

std::optional<Value> takeOffset(const Value& given, std::string& what) {
    if (!given.isNumber()) {
        what = "must be an integer";
        return std::nullopt;
    }
    auto offset = windowInteger(given.number().text, what);
    if (!offset) return std::nullopt;
    return Value(static_cast<unsigned long long>(*offset));
}

// The list itself; a new window argument is one more entry here, and one
// more member its caller reads from what takeWindowArguments took.
constexpr auto kWindowArguments = std::to_array<WindowArgument>({
    {kTextOffset, R"({"type":"integer","minimum":0,"description":"Long texts: nextTextOffset"})", takeOffset},
});

// Branches nested deeper than this are left as they are: built-in schemas
// nest a few levels at most.
constexpr int kMostDepth = 32;

void setMember(Value& object, std::string_view name, Value member) {
    if (object.isObject())
        object.object().insert_or_assign(std::string(name), std::move(member));
    else if (object.isOrdered())
        object.ordered().set(std::string(name), std::move(member));
}

// Calls visit on every member value of an object of either form.
template <class Visit>
void forEachMember(Value& object, Visit visit) {
    if (object.isObject()) {
        for (auto& [name, member] : object.object()) visit(member);
    } else if (object.isOrdered()) {
        for (const std::string& name : object.ordered().insertionOrder()) visit(*object.ordered().find(name));
    }
}

// The schema a local reference of the document names ("#/$defs/<name>" or
// "#/definitions/<name>"), from the definitions kept before any change.
const Value* referenced(const Value& definitions, const std::string& reference) {
    for (std::string_view prefix : {"#/$defs/", "#/definitions/"}) {
        if (!reference.starts_with(prefix)) continue;
        std::string name;
        std::string_view rest = std::string_view(reference).substr(prefix.size());
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '/') return nullptr;
            if (rest[i] == '~' && i + 1 < rest.size() && (rest[i + 1] == '0' || rest[i + 1] == '1')) {
                name += rest[++i] == '0' ? '~' : '/';
            } else {
                name += rest[i];
            }
        }
        const Value* kept = definitions.find(prefix == "#/$defs/" ? "$defs" : "definitions");
        return kept != nullptr ? kept->find(name) : nullptr;
    }
    return nullptr;
}

// Adds the window arguments to schema, one description of the object of
// arguments, and to every branch that describes the same object.
void publishIn(Value& schema, const Value& definitions, const std::vector<std::pair<std::string_view, Value>>& added,
               bool top, int depth) {
    if (!schema.isAnyObject() || depth > kMostDepth) return;
    // A local reference here describes this object too: its copy, inlined
    // beside the other keywords, takes the arguments as a branch does (one
    // that names itself is left where it is: a copy would name it twice).
    if (const std::string* reference = schema.findString("$ref")) {
        const Value* target = referenced(definitions, *reference);
        if (target != nullptr && target->find("$id") == nullptr && target->find("$anchor") == nullptr &&
            target->find("$dynamicAnchor") == nullptr) {
            Value copy = *target;
            if (schema.isObject())
                schema.object().erase("$ref");
            else
                schema.ordered().erase("$ref");
            Value* all = schema.find("allOf");
            if (all == nullptr || !all->isArray()) {
                setMember(schema, "allOf", Value(protocol::Array{}));
                all = schema.find("allOf");
            }
            all->array().push_back(std::move(copy));
        }
    }
    const bool lists = schema.find("properties") != nullptr || schema.find("additionalProperties") != nullptr ||
                       schema.find("unevaluatedProperties") != nullptr;
    if (top || lists) {
        Value* properties = schema.find("properties");
        if (properties == nullptr || !properties->isAnyObject()) {
            setMember(schema, "properties", Value(protocol::Object{}));
            properties = schema.find("properties");
        }
        for (const auto& [name, argument] : added)
            if (properties->find(name) == nullptr) setMember(*properties, name, argument);
    }
    for (std::string_view each : {"anyOf", "oneOf", "allOf"}) {
        Value* branches = schema.find(each);
        if (branches == nullptr || !branches->isArray()) continue;
        for (Value& branch : branches->array()) publishIn(branch, definitions, added, false, depth + 1);
    }
    for (std::string_view one : {"not", "if", "then", "else"})
        if (Value* branch = schema.find(one)) publishIn(*branch, definitions, added, false, depth + 1);
    if (Value* dependent = schema.find("dependentSchemas"); dependent != nullptr && dependent->isAnyObject())
        forEachMember(*dependent,
                      [&](Value& branch) { publishIn(branch, definitions, added, false, depth + 1); });
}

}  // namespace

std::span<const WindowArgument> windowArguments() {
    return kWindowArguments;
}

void addWindowArguments(Value& schema) {
    if (!schema.isAnyObject()) return;
    std::vector<std::pair<std::string_view, Value>> added;
    for (const WindowArgument& argument : kWindowArguments) {
        auto parsed = protocol::Parse(argument.schema);
        if (parsed) added.emplace_back(argument.name, std::move(*parsed));
    }
    protocol::OrderedObject kept;
    for (std::string_view name : {"$defs", "definitions"})
        if (const Value* definitions = schema.find(name)) kept.set(std::string(name), *definitions);
    publishIn(schema, Value(std::move(kept)), added, true, 0);
}

namespace {

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One member of a top-level object: its decoded name and its text, from its
// name's opening quote to its value's end.
struct MemberText {
    std::string name;
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t valueFrom = 0;
};

// The members of the object text holds, as written; nullopt where text is
// not an object whose members read (the schema check then refuses it).
std::optional<std::vector<MemberText>> membersOf(std::string_view text) {
    std::size_t at = 0;
    auto skip = [&] {
        while (at < text.size() && space(text[at])) ++at;
    };
    skip();
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    std::vector<MemberText> members;
    skip();
    if (at < text.size() && text[at] == '}') return members;
    for (;;) {
        skip();
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        MemberText member{.from = at};
        std::size_t end = 0;
        // Names are decoded strictly: one no text may be changed into is no
        // window argument's.
        auto name = protocol::ParseFirst(text.substr(at), end, protocol::ParseOptions{.strict = true});
        if (!name || !name->isString()) return std::nullopt;
        member.name = std::move(name->string());
        at += end;
        skip();
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        ++at;
        skip();
        member.valueFrom = at;
        auto value = protocol::ParseFirst(text.substr(at), end,
                                          protocol::ParseOptions{.rawUnpairedStrings = true, .deepAsRaw = true});
        if (!value) return std::nullopt;
        at += end;
        member.to = at;
        members.push_back(std::move(member));
        skip();
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == '}') return members;
        return std::nullopt;
    }
}

const WindowArgument* windowArgumentNamed(std::string_view name) {
    for (const WindowArgument& argument : kWindowArguments)
        if (argument.name == name) return &argument;
    return nullptr;
}

}  // namespace

bool takeWindowArguments(std::string& arguments, protocol::OrderedObject& taken, jsonschema::Failure& failure) {
    // A name spelt with escapes holds a backslash; without one, each name
    // stands in the text as it is.
    bool named = arguments.find('\\') != std::string::npos;
    for (const WindowArgument& argument : kWindowArguments)
        named = named || arguments.find(argument.name) != std::string::npos;
    if (!named) return true;
    auto members = membersOf(arguments);
    if (!members) return true;
    // Every other member is kept as its text stands, never written anew, so
    // that nothing the schema check or the tool would refuse is mended here.
    std::string kept = "{";
    protocol::OrderedObject found;
    for (const MemberText& member : *members) {
        const WindowArgument* argument = windowArgumentNamed(member.name);
        if (argument == nullptr) {
            if (kept.size() > 1) kept += ',';
            kept.append(arguments, member.from, member.to - member.from);
            continue;
        }
        // Every occurrence of a repeated one must hold; the last one counts.
        auto given = protocol::Parse(std::string_view(arguments).substr(member.valueFrom, member.to - member.valueFrom),
                                     protocol::ParseOptions{.strict = true, .keepHugeNumbers = true});
        std::string what = "must be an integer";
        std::optional<Value> value = given ? argument->take(*given, what) : std::nullopt;
        if (!value) {
            failure.pointer = "/" + std::string(argument->name);
            failure.what = std::move(what);
            return false;
        }
        found.set(std::string(argument->name), std::move(*value));
    }
    if (found.empty()) return true;
    arguments = std::move(kept) + "}";
    for (const std::string& name : found.insertionOrder()) taken.set(name, *found.find(name));
    return true;
}

std::optional<uint64_t> windowInteger(std::string_view number, std::string& what) {
    std::size_t at = 0;
    const bool negative = at < number.size() && number[at] == '-';
    if (negative) ++at;
    auto digit = [&] { return at < number.size() && number[at] >= '0' && number[at] <= '9'; };
    // The number as digits times ten to exponent.
    std::string digits;
    int64_t exponent = 0;
    while (digit()) digits += number[at++];
    const bool whole = !digits.empty();
    if (at < number.size() && number[at] == '.') {
        ++at;
        for (; digit(); --exponent) digits += number[at++];
    }
    bool formed = whole;
    if (formed && at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
        ++at;
        int64_t sign = 1;
        if (at < number.size() && (number[at] == '+' || number[at] == '-')) sign = number[at++] == '-' ? -1 : 1;
        int64_t power = 0;
        formed = digit();
        // Past a billion the exponent decides alone; kept there, it cannot overflow.
        for (; digit(); ++at) power = std::min<int64_t>(power * 10 + (number[at] - '0'), 1'000'000'000);
        exponent += sign * power;
    }
    if (!formed || at != number.size()) {
        what = "must be an integer";
        return std::nullopt;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;  // zero, -0 and 0e5 alike
    digits.erase(0, first);
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0) {
        what = "must be an integer";
        return std::nullopt;
    }
    if (negative) {
        what = "must be an integer of at least 0";
        return std::nullopt;
    }
    constexpr uint64_t kLimit = 1ULL << 53;
    if (static_cast<int64_t>(digits.size()) + exponent > 16) {
        what = "must be below 2^53";
        return std::nullopt;
    }
    uint64_t value = std::stoull(digits);
    for (int64_t i = 0; i < exponent; ++i) value *= 10;
    if (value >= kLimit) {
        what = "must be below 2^53";
        return std::nullopt;
    }
    return value;
}

}  // namespace nimbra::native
