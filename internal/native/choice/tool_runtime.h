// The per-tool-server context handed to every tool family: the store, the key
// of the choice tokens, the open round-trip choices, the review page and the
// pending-interaction counters; and the person-choice gate it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/server.h"
#include "native/choice/choice_scope.h"
#include "native/interaction/interaction_browser.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// One open input request of the round-trip way of asking.
struct choiceRecord {
    std::string Owner;  // the owner when the person was asked
    std::string Hash;   // the choice hash of tool, input and scope
    std::string Call;   // the call key (choiceCallKey); a finished record is replayed by it
    std::chrono::system_clock::time_point Expires;
    bool Running = false;                       // the action runs now
    std::optional<mcp::CallToolResult> Result;  // the finished answer, replayed to repeated calls
};

struct toolRuntime {
    explicit toolRuntime(Store s) : store(std::move(s)) {}
    toolRuntime(const toolRuntime&) = delete;
    toolRuntime& operator=(const toolRuntime&) = delete;

    Store store;
    std::string key;  // 32 random bytes keying the choice tokens; never stored or shown
    std::mutex mu;    // guards choices and every record in it
    std::map<std::string, choiceRecord> choices;
    std::shared_ptr<BrowserChoices> browser;
    // Counters of families holding previews that wait for the person; appended
    // only while the tool server is built, read without a lock afterwards.
    std::vector<std::function<int64_t()>> pending;
    // The gate's clock (the wall clock; replaceable for tests).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    // The person-choice gate: asks the person to allow the action on input
    // (with message as the first line of the confirmation text) in the way the
    // host supports (form elicitation, an input request answered by a repeated
    // call under protocol version 2026-07-28, or the loopback review page) and
    // runs the action once on an explicit yes, with the scope read when asking.
    // A repeated call of an allowed choice (the page's retry, the round trip's
    // replayed token) answers the recorded outcome by its call key while the
    // outcome is kept, without asking or running again, even when the action
    // changed the input shown or the scope it was asked under.
    // A cancel or decline is the result {"state":"canceled"|"declined",
    // "sideEffect":false}. Failures concerning the person or the data are tool
    // error results; only a failure to build the input request is an error of
    // the call. The action may run after the call returned (on the review
    // page), so it must own what it uses.
    Result<mcp::CallToolResult> reviewOn(mcp::CallContext& call, const mcp::CallToolRequest& request,
                                         const protocol::Value& input, std::string_view message,
                                         const choiceAction& action);
    // The recorded outcome of an allowed choice of this same call (the finished
    // round trip its token names, or the review page's running or finished
    // operation), or nothing. A tool whose asking reads state its own action
    // changes calls it first, so a retry answers without reading or asking.
    std::optional<mcp::CallToolResult> recordedOutcome(mcp::CallContext& call, const mcp::CallToolRequest& request);

    // The same gate under the name the upload tools use.
    Result<mcp::CallToolResult> review(mcp::CallContext& call, const mcp::CallToolRequest& request,
                                       const protocol::Value& input, std::string_view message,
                                       const choiceAction& action) {
        return reviewOn(call, request, input, message, action);
    }

    // "<nonce>.<unpadded base64url HMAC-SHA256 of the nonce under key>".
    std::string token(std::string_view nonce) const;
    // The nonce of a token and whether its MAC holds (compared in constant time).
    std::pair<std::string, bool> verify(std::string_view token) const;

    // Open round-trip choices (waiting and unexpired, or running); 1 while mu
    // is held elsewhere. Never blocks.
    int64_t pendingChoices();
};

// What a call was, for finding an allowed choice again: the digest of the
// tool's name, its canonical arguments, the endpoint and the identity, the
// identity left out for the tools that create it. Empty when the arguments
// have no canonical form (such a call is found only by input and scope).
std::string choiceCallKey(const mcp::CallToolRequest& request, const ChoiceScope& scope);

// A tool runtime for store with a fresh key and its own review page; website
// is the configured website origin (the only place a review page may send the
// person to log in), empty for a local-only server. Fails only when the secure
// random source does.
Result<std::shared_ptr<toolRuntime>> newToolRuntime(Store store, std::string website = {});

// The person interactions open in one tool server: its round-trip choices, its
// review pages and every family counter in pending. 0 without a runtime.
int64_t pendingInteractions(toolRuntime* tools);

}  // namespace nimbra::native
