// The local window arguments: their one list, their place in every branch of
// a published schema, and how a call's arguments give them up.
#include "native/tool/window_arguments.h"

#include <array>
#include <utility>
#include <vector>

namespace nimbra::native {

using protocol::Value;

namespace {

std::optional<Value> takeWindow(const Value& given, std::string& what) {
    if (!given.isString()) {
        what = "must be a string";
        return std::nullopt;
    }
    return given;
}

// Whatever a retired argument holds, it is taken out: the call is refused
// for the argument itself, not for its value.
std::optional<Value> takeRetired(const Value& given, std::string&) {
    return given;
}

// The list itself; a new window argument is one more entry here, and one
// more member its caller reads from what takeWindowArguments took.
constexpr auto kWindowArguments = std::to_array<WindowArgument>({
    {kTextWindow, R"({"type":"string","description":"Next window: copy nextCall"})", takeWindow},
    {kTextOffset, "", takeRetired},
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
        if (argument.schema.empty()) continue;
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
        // A value no text may be changed into is refused; a retired
        // argument's call is refused for the argument whatever it holds.
        if (!given && argument->schema.empty()) given = Value();
        std::string what = "must be well-formed JSON without unpaired surrogates";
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

}  // namespace nimbra::native
