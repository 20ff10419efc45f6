// Rewrites a tool's input schema into the plainer form published to hosts and
// models; arguments are still validated against the exact original.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/json.h"

namespace nimbra::mcpschema {

using protocol::Value;

// Calls visit on every direct subschema, in a fixed order: the object values of
// properties, patternProperties, $defs, definitions, dependentSchemas; then
// items, additionalItems, contains, additionalProperties, unevaluatedProperties,
// propertyNames (object, or each object element of a list); then the object
// elements of oneOf, anyOf, allOf, prefixItems.
void ForEachSubschema(Value& schema, const std::function<void(Value&)>& visit);

// Merges object alternatives (oneOf, else anyOf) of a property-less object
// schema into plain properties with the required members they share.
void ProjectObjectFields(Value& schema);

// Turns not, oneOf, non-text const and enum into types, bounds, anyOf and
// description sentences that models follow more reliably.
void ProjectModel(Value& schema);

// Both projections, in the order tools are published with.
void ProjectPublished(Value& schema);

// The finite double of a number value, else nothing.
std::optional<double> modelSchemaNumber(const Value& value);
// Appends a sentence to the schema's (trimmed) description.
void modelSchemaDescription(Value& schema, std::string_view sentence);
// Compact JSON of a value; empty when it cannot be encoded.
std::string modelSchemaValues(const Value& value);

}  // namespace nimbra::mcpschema
