// Continuation links from the website: a link carries one continuation
// request in its fragment; reading it is a pure function of the link and the
// work contract document (no call, no storage, no clock).
#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// The checked continuation request of a link, with website, sourceUrl and
// returnUrl added. Every refusal is work_continuation_link_invalid (409),
// whatever step refused; the link is never echoed. A lone surrogate
// survives only in purpose (as UTF-16 units).
Result<protocol::Value> readContinuationLink(std::string_view link);

// The website path of a source reference ("/app/tasks/<id>" ...), or "" for a
// context, an unknown kind and a kind that is not a text.
std::string continuationPath(const protocol::Value& reference);

// Whether the text is exactly a serialised HTTPS origin: lower-case host, an
// explicit port only when not 443, no credentials, path, query or fragment.
bool continuationOrigin(std::string_view value);

// Whether the text is a website return path: "/app" or below, already in the
// URL parser's normal form, staying on the website's authority, without
// backslashes, control or bidirectional formatting characters, and without a
// query name agentConnect or agentBridgeOrigin.
bool continuationReturnPath(std::string_view value);

}  // namespace nimbra::native
