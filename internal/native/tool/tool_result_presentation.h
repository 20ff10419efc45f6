// Turns a tool's JSON answer into structured content plus short Chinese lines
// that a person can read in the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/host_profiles.h"
#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

// The readable lines of a decoded result (numbers kept as decimal text).
std::vector<std::string> nativeResultLines(const protocol::Value& value, bool isError);

// The readable sentence of an error code (the catch-all one for a code
// without a sentence of its own).
std::string_view nativeErrorSentence(std::string_view code);

// The labelled-field walk over a value.
std::vector<std::string> nativeAuthoredLines(const protocol::Value& value);

// Where the JSON copy goes (mcp/host_profiles.h).
using mcp::JsonCopy;

// What one client is given of a success and of an error result.
struct ClientPresentation {
    JsonCopy success = JsonCopy::Item;
    JsonCopy error = JsonCopy::Item;
};

// The presentation of a client: its row of mcp::kHostProfiles.
ClientPresentation clientPresentation(mcp::KnownClient client);

// A result with its JSON text moved into structured content and replaced by
// the readable lines, and no copy: presentNativeToolResult before withJsonCopy.
mcp::CallToolResult readableResult(mcp::CallToolResult result);

// Adds the structured content's JSON copy as copy says; a result without
// structured content, or that already ends with the copy, is returned as it is.
mcp::CallToolResult withJsonCopy(mcp::CallToolResult result, JsonCopy copy);

}  // namespace nimbra::native
