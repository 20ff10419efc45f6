// Turns a tool's JSON answer into structured content plus short Chinese lines
// that a person can read in the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/client_recognition.h"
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

// Where a result carries its structured content serialised as JSON, beside
// the readable lines, for a client that would otherwise not pass it on to its
// model: None (the client shows the structured content itself), Item (a last
// text item of its own) or Joined (after the readable lines in the same text
// item, past a blank line, for a client that glues text items together).
enum class JsonCopy { None, Item, Joined };

// What one client is given of a success and of an error result.
struct ClientPresentation {
    JsonCopy success = JsonCopy::Item;
    JsonCopy error = JsonCopy::Item;
};

// The presentation of each known client, as its host was measured to hand
// results to its model; an unknown client gets the copy as a last item.
ClientPresentation clientPresentation(mcp::KnownClient client);

// A result with its JSON text moved into structured content and replaced by
// the readable lines, and no copy: presentNativeToolResult before withJsonCopy.
mcp::CallToolResult readableResult(mcp::CallToolResult result);

// Adds the structured content's JSON copy as copy says; a result without
// structured content, or that already ends with the copy, is returned as it is.
mcp::CallToolResult withJsonCopy(mcp::CallToolResult result, JsonCopy copy);

}  // namespace nimbra::native
