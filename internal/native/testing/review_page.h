// The person's side of the loopback review page in tests: pressing its buttons
// and the host's retry of the original call until the person's choice is in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::native::testing {

// Opens the review page at url (the address with its one-time token) as the
// person's browser does and posts action ("allow" or "decline") as the page's
// own form does; the HTTP status, 0 when nothing answered.
int pressOnReviewPage(const std::string& url, std::string_view action = "allow");

// Repeats call (the host's retry of the original tool call, answering its
// structured content) while it answers the page's pending or processing state,
// for at most about a minute; the last answer.
protocol::Value retryUntilDecided(const std::function<protocol::Value()>& call);

}  // namespace nimbra::native::testing
