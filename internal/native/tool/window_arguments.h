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

// The continuation an answer past the budget names in its next call.
inline constexpr std::string_view kTextWindow = "textWindow";

// The offset argument of earlier answers: no longer published, still taken
// out whatever its value, and refused with the call that reads from the
// start, so that it never reaches the service nor skips text.
inline constexpr std::string_view kTextOffset = "textOffset";

// One local window argument.
struct WindowArgument {
    std::string_view name;
    // Its published schema, as JSON text; empty for a retired one, which is
    // taken out of a call but never published.
    std::string_view schema;
    // The value a call gave, as the window reads it; nullopt with what set to
    // why the value is refused.
    std::optional<protocol::Value> (*take)(const protocol::Value& given, std::string& what);
};

// Every local window argument, in the order they are published. The one list:
// a new window argument is added here and nowhere else.
std::span<const WindowArgument> windowArguments();

// Publishes every window argument but the retired ones in schema, a tool's published input schema:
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
// refuses (a retired one refuses none: its caller refuses the call). Arguments that do not read as an object stay as they are (the
// schema check refuses them).
bool takeWindowArguments(std::string& arguments, protocol::OrderedObject& taken, jsonschema::Failure& failure);

}  // namespace nimbra::native
