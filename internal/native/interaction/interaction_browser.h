// The temporary review page on 127.0.0.1 on which a person allows or declines
// one prepared operation when the host cannot ask the person itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/interaction/loopback_server.h"
#include "native/interaction/loopback_ticket.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// What a caller asks the person to review.
struct BrowserChoiceInput {
    std::string Name;       // the operation's (tool's) name
    protocol::Value Input;  // the exact input, shown and offered for download
    std::string Message;    // the confirmation text
    ChoiceScope Scope;      // the binding under which the person decides
    std::string LoginURL;   // account connect only: where the person logs in
    // Account connect only: asked every 2 seconds whether the login was
    // confirmed; replaces the allow button.
    std::function<Result<bool>(const Context&)> ExternalApproval;
    std::string FirstUseSelectionDigest;  // account connect only
    // What the call was (the gate's call key: tool, canonical arguments and
    // profile). An allowed review is found again by it, however the action
    // changed the input or the scope; empty: found only by name, input and scope.
    std::string Call;
};

// One identity-recovery page served by the same server. Its own lock is held
// while it handles a request; pruning removes an expired page only when that
// lock is free.
struct recoveryBrowserEntry {
    std::mutex mu;
    std::chrono::system_clock::time_point expires;
    std::string stage;  // "done" once the page finished
    std::shared_ptr<PageTicket> ticket;  // set by addRecoveryPage

    virtual ~recoveryBrowserEntry() = default;
    // Answers one request of the page; called without any lock of the server.
    virtual void serve(const BrowserRequest& request, BrowserResponse& response, const std::string& origin) = 0;
};

// The review pages of one tool server. Thread-safe; background work keeps
// what it needs alive, so the object may go away while it runs.
class BrowserChoices {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // store may be absent (then every review fails); now defaults to the wall
    // clock. website is the configured website origin ("https://host[:port]");
    // only https addresses under it may serve as a login address.
    explicit BrowserChoices(std::optional<Store> store, Clock now = {}, std::string website = {});
    ~BrowserChoices();  // closes
    BrowserChoices(const BrowserChoices&) = delete;
    BrowserChoices& operator=(const BrowserChoices&) = delete;

    // Finds or opens the page of this operation, input and scope (starting the
    // server with the first page) and answers its state: the page's address
    // while the person has not decided (with a one-time token that opens it:
    // the same until a browser has used it, then a fresh one), "declined" once
    // after a cancel, or the
    // operation's own result or error once it ran. A page whose operation the
    // person allowed is found by input.Call alone while it is kept (300 s after
    // the outcome), so a retry answers the recorded outcome without asking or
    // running again even when the operation changed its own input or scope. Fails with
    // native_review_store_required (500), native_choice_binding_changed (409)
    // when input.Scope is no longer the directory's, native_review_closed (409)
    // after Close, native_review_login_url_invalid (400) for a login address
    // outside the website, and listener, random or encoding failures.
    Result<protocol::Value> Review(const Context& ctx, choiceAction run, BrowserChoiceInput input);

    // The answer Review gives a page of this call (input.Call) whose operation
    // the person allowed: its processing state, or the operation's own result
    // or error; nothing when no such page is kept.
    std::optional<Result<protocol::Value>> Allowed(const std::string& call);

    // The state of the newest account-connect page of this identity and
    // endpoint for the device of scope, or nothing.
    std::optional<protocol::Value> accountProgress(const Context& ctx, const ChoiceScope& scope);

    // Cancels running work, forgets every review page and stops the server;
    // later reviews fail with native_review_closed. Does not wait for
    // background work.
    Result<void> Close();

    // Open reviews and recovery pages; 1 when the lock is busy. Never blocks.
    int64_t pendingInteractions();

    // Adds a recovery page under path (starting the server when needed),
    // gives it its ticket and returns the address the person opens: the
    // server's origin ("http://127.0.0.1:<port>"), path and the one-time token
    // query. Fails with native_review_closed after Close.
    Result<std::string> addRecoveryPage(std::string path, std::shared_ptr<recoveryBrowserEntry> page);

    // A new page path: prefix followed by 48 lower-case hex digits of 24 random bytes.
    static Result<std::string> pagePath(std::string_view prefix);

    // The pages' clock.
    Clock clock() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Whether url is an https address whose origin is website's (scheme and host
// without letter case, port exactly). The only addresses allowed into a page's
// login link and redirect.
bool loginURLAllowed(std::string_view url, std::string_view website);

}  // namespace nimbra::native
