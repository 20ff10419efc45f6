// The local arguments by which a read continues an answer too long for one
// window: published beside a windowed read's own arguments in every branch of
// its schema, and taken out of each call before the tool's schema sees it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jsonschema/schema.h"
#include "protocol/json.h"

namespace nimbra::native {

// One local window argument.
struct WindowArgument {
    std::string_view name;
    // Its published schema, as JSON text.
    std::string_view schema;
    // The value a call gave, as the window reads it; nullopt with what set to
    // why the value is refused.
    std::optional<protocol::Value> (*take)(const protocol::Value& given, std::string& what);
};

// Every local window argument, in the order they are published. The one list:
// a new window argument is added here and nowhere else.
std::span<const WindowArgument> windowArguments();

// Publishes every window argument in schema, a tool's published input schema:
// in its properties and in those of every branch that describes the same
// object (anyOf, oneOf, allOf, not, if, then, else, dependentSchemas, and a
// local $ref there, inlined), wherever that branch lists or closes its
// properties, so that a valid input plus a window argument stays valid. A
// branch that already names the argument keeps its own. Bounded in depth.
void addWindowArguments(protocol::Value& schema);

// Takes every window argument out of arguments (a call's JSON text, an
// object) into taken, every other member kept as its text stands; each
// argument is recognised by its decoded name, however escapes spell it.
// False, with failure's pointer and what saying why, for a value the argument
// refuses. Arguments that do not read as an object stay as they are (the
// schema check refuses them).
bool takeWindowArguments(std::string& arguments, protocol::OrderedObject& taken, jsonschema::Failure& failure);

// The integer a JSON number's text holds when it is integral and in
// [0, 2^53) (3000, 3e3, 3000.0, 30000e-1 alike); nullopt for a fraction, a
// negative number or one too large, with what saying which.
std::optional<uint64_t> windowInteger(std::string_view number, std::string& what);

}  // namespace nimbra::native
