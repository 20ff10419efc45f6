// Reads an answer past the client's budget to its end the way a model would:
// the careful one calls each nextCall as named, the literal one keeps its
// old arguments onto the next page.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native::testing {

// What a read of one call to its last window gave.
struct WholeRead {
    // The record rebuilt from its windows (long texts joined, or the JSON
    // text joined and read back), without the window members.
    protocol::Value record;
    // Every answer, as the client got it.
    std::vector<mcp::CallToolResult> answers;
    // The call named after the last window (the next page's), null for none.
    protocol::Value next;
    // A refusal met on the way (its error code), "" for none.
    std::string refused;
};

// Calls name with arguments through call (which returns the client's result)
// and follows every nextCall that names a window (one whose arguments
// hold textWindow, at any depth of nimbra_tools_call), at most 400 answers.
WholeRead ReadWhole(const std::function<mcp::CallToolResult(const protocol::Value& call)>& call,
                    const protocol::Value& first);

// The canonical text of a value (members in name order), to compare records.
std::string Canonical(const protocol::Value& value);

}  // namespace nimbra::native::testing
