// Browser navigation's pieces that other components use on their own: the
// input's normalisation, the website path of an object, the desktop opener
// and the test of a refresh failure that means the object is unavailable.
#pragma once

#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The navigation input schema: {object, origin?}, the object one of six
// shapes, the community search text 1 to 160 characters.
const protocol::Value& navigationInputSchema();
// The same with the length bounds of every "query" property removed, so that
// white space around a search text is trimmed before its limit applies.
protocol::Value navigationPublishedSchema();

// A deep copy of the input with the object's search text trimmed of the
// ECMAScript white space and line terminators, validated against the full
// schema; else navigation_reference_invalid (400).
Result<protocol::Value> navigationNormalize(const protocol::Value& input);

// The website path of a normalised object: "/app/" and its route, then the
// id and version id, or the community query (topic, q) form-encoded; a kind
// without a route is navigation_reference_invalid (400).
Result<std::string> navigationPath(const protocol::Value& object);

// application/x-www-form-urlencoded as browsers write it: ASCII letters,
// digits and "*-._" kept, space as "+", every other UTF-8 byte as %XX.
std::string navigationFormEncode(std::string_view text);

// Starts the desktop opener with the URL as its only argument (no shell), in
// a new session with its streams on the null device, and reaps it on a
// background thread without ever killing it: {"state":"launch-requested",
// "launched":true}, or {"state":"launch-failed","launched":false} when it
// cannot be started. A cancelled context gives its failure.
Result<protocol::Value> navigationPlatformOpen(const Context& ctx, const std::string& url);

// Whether a refresh failure means the object cannot be shown (the service
// refused with 403, 404, 410, 429 or 5xx, not for the session or access)
// rather than that the call went wrong.
bool navigationUnavailable(const fault::Error& error);

}  // namespace nimbra::native
