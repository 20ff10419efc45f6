// Website connect: the agent's request to open the website already connected
// to this identity, the bridge that carries one such request through a
// temporary loopback page the person approves on, and the service around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/interaction/loopback_server.h"
#include "native/interaction/loopback_ticket.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

class NativeWebHandoff;

inline constexpr std::string_view kWebProtocol = "nimbra-web-identity-handoff";
inline constexpr std::string_view kWebProofTyp = "nimbra-web-identity-handoff-v1+jws";
// The life of one bridge, in seconds.
inline constexpr int64_t kWebBridgeLife = 180;

// One website connect request from preparation to its end: the messages of
// the website relayed by the page, the person's choice, the signed context,
// and the record "web-identity-handoff:" + id rewritten whole on every change.
// Fields are filled by the service before start and guarded by mu after it,
// except closed.
class webIdentityBridge : public std::enable_shared_from_this<webIdentityBridge> {
public:
    NativeWebHandoff* host = nullptr;
    nativeIdentityLease lease;
    std::string id;
    std::string navigationID;
    std::string hash;
    std::string target;
    std::string origin;
    std::string state = "ready";
    std::string errorCode;
    std::string nonce;
    std::string offerHash;
    std::string fingerprint;
    protocol::Value object;
    protocol::Value context;
    std::optional<protocol::Value> browserDevice;
    std::optional<protocol::Value> signedContext;
    std::optional<protocol::Value> offer;
    std::optional<protocol::Value> approval;
    std::optional<protocol::Value> completed;
    std::vector<std::string> scopes;
    int64_t expires = 0;
    int64_t revision = 0;
    mutable std::mutex mu;
    std::atomic<bool> closed{false};

    // The live control answer, checked: this device active with the local key
    // and every requested scope, for this identity and endpoint; else
    // web_identity_current_native_control_required.
    Result<protocol::Value> readControl(const Context& ctx);
    // readControl, and the controller unchanged since preparation
    // (web_identity_native_control_changed), then current.
    Result<protocol::Value> assertControl(const Context& ctx);
    // The request's object still reachable and the same
    // (web_identity_original_target_unavailable), then current.
    Result<void> beforeApprove(const Context& ctx);
    // Open, unexpired (web_identity_context_expired, marking the state
    // expired), and the lease still holding. Caller holds mu.
    Result<void> current(const Context& ctx);
    // The bridge state object; caller holds mu.
    protocol::Value stateWithin() const;
    // A deep copy of the state object; nothing when the copy fails.
    std::optional<protocol::Value> Status() const;
    // Writes the record; caller holds mu.
    Result<void> save(const Context& ctx);
    // One website message relayed by the page: the state object.
    Result<protocol::Value> accept(const Context& ctx, const protocol::Value& message);
    // The person's "approve" or "decline": the state object.
    Result<protocol::Value> choose(const Context& ctx, std::string_view action);

    // Listens, writes the first record, serves and arms the life timer.
    Result<void> start();
    // Ends the bridge once; the final save's failure.
    Result<void> Close();
    // The address the person's browser opens: the origin, the page path and,
    // until the page has been loaded once, its one-time token.
    std::string URL() const;
    // The handler of every request of the loopback server.
    void serveHTTP(const BrowserRequest& request, BrowserResponse& response);
    // The page and its script nonce; caller does not hold mu.
    Result<std::pair<std::string, std::string>> page();

private:
    std::unique_ptr<LoopbackServer> transport_;
    Context timerStop_ = Context::background();
    // The one-time token of the opened address and the secret cookie it is
    // exchanged for; only the page that loaded with the token holds it.
    std::shared_ptr<PageTicket> ticket_;

    Result<protocol::Value> acceptWithin(const Context& ctx, const protocol::Value& message);
    Result<protocol::Value> approveWithin(const Context& ctx);
    Result<void> checkSecret(const BrowserRequest& request) const;
    void expireAndClose();
};

// The code the page and the agent see for a failure: its code when it is
// made of [a-z0-9_-] (1 to 100), else web_identity_operation_failed.
std::string webCode(const fault::Error& error);
// What the page says happens after connecting, by target path.
std::string webDescription(std::string_view target);
// Name and value pairs form-encoded in the given order.
std::string webQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// The value rebuilt in the member order of an order-keeping schema node.
protocol::Value webOrdered(const protocol::Value& value, const protocol::Value& schema);
// The normalised input and its hash; failures carry their codes.
Result<std::pair<protocol::Value, std::string>> webHandoffInput(const protocol::Value& input);
// The agent's view of a state object and its page URL (empty when none).
protocol::Value webPublic(const protocol::Value& state, const std::string& url);
// The contract document: the tools and the scope groups of the page.
const protocol::Value& webConnectDocument();

// The website connect service of one tool server.
class NativeWebHandoff {
public:
    explicit NativeWebHandoff(Runtime* runtime);

    Runtime& runtime() const { return *runtime_; }
    // Opens the page address in the person's browser; empty opens nothing.
    std::function<Result<protocol::Value>(const Context& ctx, const std::string& url)> OpenBrowser;

    // Validates and fingerprints the request, records it, starts its bridge
    // and opens the page once; the same request id with the same input gives
    // the same handoff again. The public view.
    Result<protocol::Value> Prepare(const Context& ctx, const protocol::Value& input);
    // The public view of a request of this identity, live or stored.
    Result<protocol::Value> Status(const Context& ctx, std::string_view handoffId);
    // Closes the service for good and every bridge; the first error.
    Result<void> Close();
    // Requests still open or approving, a Prepare in progress counting one.
    int64_t pendingInteractions();

private:
    Runtime* const runtime_;
    std::mutex mu_;
    std::mutex building_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<webIdentityBridge>> entries_;
};

}  // namespace nimbra::native
