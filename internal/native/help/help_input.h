// The input check of the help tools: normalisation, keyword queries, default
// filling by schema and the uniqueness rules.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The checked input of a help tool: the UTF-16-preserving copy of input with
// the tool's trims, a keyword query turned into two source requests, the
// schema's defaults filled in, validated and checked for repeated ids.
// Fails with help_query_input_invalid (409) for a query input, with
// native_remote_input_invalid (400) for any other tool's input or an unknown
// tool, and with help_operation_failed (409) for repeated request, offer or
// selected offer ids. The argument is never changed.
Result<protocol::Value> helpInput(std::string_view tool, const protocol::Value& input);

// Fills the defaults of schema into value in place: for an object first each
// oneOf, then each anyOf branch that applies to it, then its properties
// (a missing member with a default takes a copy of it); list elements follow
// the schema's items.
void helpDefaults(const protocol::Value& schema, protocol::Value& value);

// Whether a oneOf or anyOf branch applies to an object: every required member
// is present or has a default, every const member is present and equal, and
// every present enum member is one of the values.
bool helpDefaultBranchMatches(const protocol::Value& branch, const protocol::Value& object);

// A text without JavaScript white space at either end; UTF-16 text stays
// UTF-16 text (lone surrogates kept); any other value is returned unchanged.
protocol::Value helpTrim(const protocol::Value& value);

}  // namespace nimbra::native
