// What is kept of a peer's Task or Message: a projection holding only the
// members this client knows, in a fixed order, and the bounded peer snapshot
// derived from it. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The value rebuilt as kind ("task", "message", "artifact", "part" or
// "status"): an ordered object with the kind's members in their fixed order,
// each converted to its type; anything else is dropped. Never fails; any
// other kind gives an empty object.
protocol::Value a2aProjection(std::string_view kind, const protocol::Value& value);

// The peer snapshot of a Task (a value with an id member) or Message, checked
// against the association's previous snapshot: identifiers, state word,
// hashes, artifact summaries (at most 64 of 64 parts), a text of at most
// 1,200 UTF-16 units and the projection. Refuses with "A2A: response exceeds
// profile limit", "A2A: peer context changed or invalid", "A2A: peer message
// association changed or invalid", "A2A: peer task/state changed or invalid",
// "A2A: too many artifacts", "A2A: invalid artifact" or "A2A: unsupported
// artifact part".
Result<protocol::Value> a2aSnapshot(const protocol::Value& answer, const protocol::Value* previous);

// prefix + names[n] for an absent value (n = 0), a safe integer n below the
// count, or the text prefix + a name; else "UNRECOGNIZED".
std::string a2aEnum(const protocol::Value* value, std::string_view prefix, const std::vector<std::string_view>& names);

// Lenient base64: cut at the first "=", URL-safe letters mapped, anything
// outside the alphabet dropped, a dangling last character dropped.
std::string a2aBase64(std::string_view text);

// The first count UTF-16 units of text: a plain text, or a raw string ending
// in the escaped high surrogate when the cut falls inside a pair.
protocol::Value a2aSlice(std::string_view text, std::size_t count);

// The texts of a list of parts joined by line feeds, cut to 1,200 units.
protocol::Value a2aText(const protocol::Value& parts);

}  // namespace nimbra::native
