// One A2A 1.0 JSON-RPC call to a peer: the envelope, the hardened HTTPS POST
// that carries it by default, the checks of the reply and its projection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The transport: (context, endpoint URL, request body, bearer credential or
// empty) giving the reply body.
using A2aPost = std::function<Result<std::string>(const Context& ctx, const std::string& endpoint,
                                                  const std::string& body, const std::string& credential)>;

inline constexpr std::size_t kA2aRequestLimit = 32'768;
inline constexpr std::size_t kA2aReplyLimit = 1'048'576;

// The error of a peer's JSON-RPC error answer: "A2A peer error: " + reason.
fault::Error a2aPeerError(std::string reason);
// The reason of the peer error in the chain of error, when there is one. Every
// other failure of a call leaves its outcome unknown.
std::optional<std::string> a2aPeerErrorReason(const fault::Error& error);

// Calls method ("SendMessage", "GetTask" or "CancelTask") with params through
// post (the default transport when empty) and answers the projected Task or
// Message. Fails with a2aPeerError for a JSON-RPC error answer, else with
// "A2A: " and the cause, or the transport's error unchanged.
Result<protocol::Value> a2aRPC(const Context& ctx, const A2aPost& post, const std::string& endpoint,
                               const std::string& credential, std::string_view method, const protocol::Value& params);

// The default transport: one POST on a new connection to the first address
// of the endpoint's host (every address public) at port 443, TLS 1.2 or
// later, no proxy, redirect, reuse or compression, 30 seconds for the whole
// exchange; the reply must be status 200 JSON of at most 1 MiB of UTF-8 (a
// leading byte-order mark is removed).
Result<std::string> a2aPostPublic(const Context& ctx, const std::string& endpoint, const std::string& body,
                                  const std::string& credential);

// The projection of a Task, with an empty id when it had none.
protocol::Value a2aTaskWire(const protocol::Value& value);

}  // namespace nimbra::native
