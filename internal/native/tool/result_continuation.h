// How a read too long for one answer names its next call: the continuation
// token that binds a window to its call and page, and the call itself as the
// model copies it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/host_profiles.h"
#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

// What a window shows: the long texts of the record from an offset on, or the
// record's JSON text from an offset on (the road for any shape).
enum class WindowOf { Texts, Json };

// Where a window starts; offsets count characters (Unicode code points).
struct WindowPosition {
    WindowOf of = WindowOf::Texts;
    std::size_t offset = 0;
};

// A continuation read back: where it starts, the digest of the call it was
// given for (tool, arguments and position) and of the page it windows.
struct Continuation {
    WindowPosition at;
    std::string call;
    std::string page;
};

// The canonical text of a call's arguments (members in name order), what a
// continuation binds; "{}" for none.
std::string canonicalArguments(const protocol::Value& arguments);

// The digest a continuation carries of a page (a result as presented).
std::string pageDigest(const protocol::Value& seen);
std::string pageDigest(const mcp::CallToolResult& presented);

// The continuation of tool called with arguments (canonical), from at on,
// over the page of digest page: "<t|j><offset>.<call digest>.<page digest>".
std::string continuationToken(std::string_view tool, std::string_view arguments, WindowPosition at,
                              std::string_view page);

// A token read back; nullopt when it is not one this form gives.
std::optional<Continuation> parseContinuation(std::string_view token);

// Whether a continuation was given for this tool, these arguments and its
// own position.
bool continuationOf(const Continuation& token, std::string_view tool, std::string_view arguments);

// The next call as the model copies it: {"name", "arguments"}, by the road
// the call came (through names the tool that passed it on, such as
// nimbra_tools_call, whose arguments then name the tool and its own).
protocol::Value nextCall(std::string_view tool, std::string_view through, const protocol::Value& arguments);

// The same call in the words of a sentence: "调用 <name>，参数为 <arguments>".
std::string nextCallWords(const protocol::Value& call);

// A refusal of a window argument with its code and sentence, naming in
// nextCall the call that reads the page from its start.
mcp::CallToolResult windowRefusal(std::string_view code, const protocol::Value& restart, mcp::KnownClient client);

}  // namespace nimbra::native
