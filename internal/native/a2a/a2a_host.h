// The A2A client host of one tool server: the configured peers, the hooks
// through which it reaches the network, the clock and the environment; and
// the six A2A tools with the one failure result they all answer with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include "fault/cancel.h"
#include "mcp/types.h"
#include "native/a2a/a2a_journal.h"
#include "native/a2a/a2a_peers.h"
#include "native/a2a/a2a_transport.h"
#include "native/connection/connection_scope.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

class NativeA2a;

inline constexpr int64_t kA2aPreviewMillis = 300'000;
inline constexpr std::size_t kA2aPreviews = 128;
inline constexpr std::size_t kA2aTextBytes = 24'000;

// One prepared operation awaiting the person's choice, running or finished.
// Every field but state and cancel is written before the preview is held and
// only read afterwards; those two change under the host's mutex.
struct A2aPreview {
    NativeA2a* host = nullptr;
    a2aPeer peer;
    nativeIdentityLease lease;
    std::shared_ptr<const a2aJournal> journal;
    protocol::Value link;   // the association as it will be (send) or was read
    protocol::Value value;  // what the person reviews
    std::string action;     // "send", "reply", "cancel", "result" or "abort-local"
    std::string operationID;
    std::string state;      // "prepared", "running", "completed", "locally-stopped",
                            // "original-operation-needs-reconciliation"
    int64_t expires = 0;
    std::optional<Context> cancel;  // the running call's context
};

// A peer bound for one operation: the identity lease and its operation (both
// end when the binding goes away), the peer and its scope's journal.
struct a2aBinding {
    std::unique_ptr<identityLeaseHandle> handle;
    a2aPeer peer;
    std::shared_ptr<const a2aJournal> journal;

    const Context& context() const { return handle->operation.context(); }
    const nativeIdentityLease& lease() const { return handle->lease; }
};

// What a re-validation right before a use yields.
struct a2aAccess {
    std::string credential;
    protocol::Value current;                // the source object or the Case reading
    std::optional<protocol::Value> facts;   // the fact context of a Case association
};

// Hooks of an A2A host; an empty hook takes the default.
struct A2aOptions {
    // The transport of every JSON-RPC call (default: the pinned public POST).
    A2aPost Post;
    // Reads a public AgentCard: (context, URL, byte limit, time-out).
    std::function<Result<std::string>(const Context& ctx, std::string_view url, std::size_t limit,
                                      std::chrono::milliseconds timeout)>
        GetCard;
    // Looks a name up in the environment; without it bearer-environment
    // peers cannot be authorised.
    a2aEnvironment ReadEnvironment;
    std::function<std::chrono::system_clock::time_point()> Now;
};

// What one reading of a journal file found of the peer it retains, with the
// identity of the file it was read from.
struct a2aRetainedReading {
    std::string owner, official;  // the choice scope it was read under
    uint64_t inode = 0;
    int64_t size = 0, modified = 0, changed = 0;
    std::optional<a2aPeer> peer;  // none when the file retains no peer of that scope

    bool same(const a2aRetainedReading& o) const {
        return owner == o.owner && official == o.official && inode == o.inode && size == o.size &&
               modified == o.modified && changed == o.changed;
    }
};

class NativeA2a {
public:
    // A host without runtime or peers.
    NativeA2a() : NativeA2a(nullptr, {}, {}) {}
    NativeA2a(std::shared_ptr<Runtime> runtime, std::vector<a2aPeer> peers, A2aOptions options);

    // One entry per listed peer: id, endpoint as written, trustExpiresAt,
    // tenant and name when the peer has them. Never fails.
    protocol::Array Peers();
    // Marks the host closed for good; writes nothing.
    void Close();
    bool closed() const;
    // Pending interactions: one while the host is busy, none when closed.
    int64_t pendingInteractions() const;

    const A2aOptions& options() const { return options_; }
    // The host clock in Unix milliseconds.
    int64_t nowMillis() const;
    // The peer of an id, or nothing.
    std::optional<a2aPeer> peer(std::string_view id) const;
    const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

    // Binds a peer id to a runtime operation, an identity lease and its
    // scope's journal. Refuses with "A2A: host closed", "A2A: select a
    // configured peer", "A2A: current Native connection required", "A2A:
    // selected peer belongs to another local identity or service", or the
    // operation's and lease's refusals.
    Result<a2aBinding> adapter(const Context& ctx, std::string_view peerId);
    // Re-validates, right before a use, the lease, the peer's authorisation
    // and the association's material (source or Case facts) against what it
    // froze; selection is the prepare input of a new association.
    Result<a2aAccess> access(const Context& ctx, const a2aPeer& peer, const nativeIdentityLease& lease,
                             const protocol::Value& association, const protocol::Value* selection);
    // Exactly one journalled JSON-RPC call: the operation written as
    // "dispatching" first, then the call, then "observed", "peer-error" or
    // "unknown" (the last two as an A2aOperationError). The association as
    // recorded after the answer.
    Result<protocol::Value> perform(const Context& ctx, const a2aPeer& peer, const nativeIdentityLease& lease,
                                    const a2aJournal& journal, const protocol::Value& association,
                                    std::string_view kind, const std::string& operationId,
                                    const std::string& requestHash, const std::string& credential,
                                    const protocol::Value& params);
    // Inside the data directory's lock before a journal write under lease:
    // the runtime generation and the stored choice scope are still the lease's.
    Result<void> guard(const nativeIdentityLease& lease, const std::string& directory) const;
    // A GetTask of the association's observed peer Task, journalled like a send.
    Result<protocol::Value> Poll(const Context& ctx, std::string_view peerId, std::string_view associationId);

    // The exact preview of a send, reply or cancel, held for 300 seconds.
    Result<std::shared_ptr<A2aPreview>> Prepare(const Context& ctx, const protocol::Value& input);
    // Holds a new preview (pruning the expired ones that are not running);
    // refuses with "A2A: host closed" or "A2A: inspect or cancel pending
    // previews first".
    Result<std::shared_ptr<A2aPreview>> keepPreview(std::shared_ptr<A2aPreview> preview);
    // Runs a prepared preview once, under the scope the person chose it in.
    Result<protocol::Value> ExecuteReviewed(const Context& ctx, const std::shared_ptr<A2aPreview>& preview,
                                            const std::optional<ChoiceScope>& scope);
    // Stops a preview and its in-flight call locally; the peer is not told.
    Result<protocol::Value> Abort(const std::shared_ptr<A2aPreview>& preview);
    // The held preview of an operation id, or nothing.
    std::shared_ptr<A2aPreview> preview(std::string_view operationId) const;
    // The state of a preview, read under the host's mutex.
    std::string stateOf(const A2aPreview& preview) const;
    // Sets a preview's state under the host's mutex.
    void setState(A2aPreview& preview, std::string state);

    // nimbra_a2a_read: list, get, poll, reconcile-result and reconcile-task.
    Result<protocol::Value> Read(const Context& ctx, const protocol::Value& input);
    // One association with its current source or Case reading; the reduced
    // view and no current object when that material can no longer be read.
    Result<std::pair<protocol::Value, std::optional<protocol::Value>>> readCurrent(const Context& ctx,
                                                                                   std::string_view peerId,
                                                                                   std::string_view associationId);

    // nimbra_a2a_resolve: a Builder's declared peer through its public card.
    Result<protocol::Value> Resolve(const Context& ctx, const protocol::Value& input);
    // The resolve result and the discovered peer (none when the card demands
    // authentication); an available peer is remembered.
    Result<std::pair<protocol::Value, std::optional<a2aPeer>>> resolveBuilder(const Context& ctx,
                                                                             const nativeIdentityLease& lease,
                                                                             const std::string& builderId);
    // The Builder's current declaration still names this peer.
    Result<void> checkDiscovered(const Context& ctx, const nativeIdentityLease& lease, const a2aPeer& peer);
    // Writes the peer into its scope's journal and keeps it in memory.
    Result<void> rememberDiscovered(const Context& ctx, const nativeIdentityLease& lease, const a2aPeer& peer);
    // Adds the peer, or replaces a discovered one of the same id that is not
    // newer; a configured peer is never replaced.
    void keepDiscovered(const a2aPeer& peer);
    // The discovered peers the journals retain for the current identity.
    Result<void> restoreDiscovered(const Context& ctx);

    // The Result import of an association opened for a Case Attempt.
    Result<std::shared_ptr<A2aPreview>> prepareResult(a2aBinding& bound, const protocol::Value& input);
    Result<protocol::Value> executeResult(const Context& ctx, A2aPreview& preview);
    // The event's receipt asked of the service; an acknowledged one is stored.
    Result<protocol::Value> reconcileResult(const Context& ctx, const nativeIdentityLease& lease,
                                            const a2aJournal& journal, const std::string& associationId);
    // Stores a Result receipt that confirms the drafted event exactly.
    Result<protocol::Value> recordResult(const Context& ctx, const nativeIdentityLease& lease,
                                         const a2aJournal& journal, const std::string& associationId,
                                         const protocol::Value& receipt);
    // Replaces the import's consent request whose requestId is previousId by
    // next, which differs from it in requestId alone; the earlier request is
    // kept in authorizationHistory with reason. A request already replaced by
    // next passes unchanged.
    Result<void> renewResultAuthorization(const Context& ctx, const nativeIdentityLease& lease,
                                          const a2aJournal& journal, const std::string& associationId,
                                          std::string_view previousId, const protocol::Value& next,
                                          std::string_view reason);

private:
    Result<std::shared_ptr<A2aPreview>> prepareSend(a2aBinding& bound, const protocol::Value& input);
    Result<std::shared_ptr<A2aPreview>> prepareContinue(a2aBinding& bound, const protocol::Value& input);
    // A reviewed local give-up of a first message whose delivery is unknown
    // and that left no peer Task: the association is marked
    // "locally-abandoned" so that its Attempt can be started again.
    Result<std::shared_ptr<A2aPreview>> prepareAbortLocal(a2aBinding& bound, const protocol::Value& input);
    Result<protocol::Value> executeAbortLocal(const Context& ctx, A2aPreview& preview);
    Result<protocol::Value> reconcileTask(a2aBinding& bound, const protocol::Value& association,
                                          const protocol::Value& input);

    std::shared_ptr<Runtime> runtime_;
    std::vector<a2aPeer> peers_;
    A2aOptions options_;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<A2aPreview>, std::less<>> previews_;
    // The last reading of each journal file by restoreDiscovered.
    std::mutex retainedMu_;
    std::map<std::string, a2aRetainedReading, std::less<>> retained_;
};

// Whether a card's security requirements demand authentication.
bool a2aCardRequiresAuthentication(const protocol::Value& card);

// The association with the outcome's members set on a copy of its last
// operation; unchanged without operations.
protocol::Value a2aFinish(const protocol::Value& association, const protocol::Object& outcome);
// SendMessage parameters: tenant (when not empty), the one-part message
// continuing the observed Task and context, the fixed configuration.
protocol::Value a2aMessageParams(std::string_view tenant, std::string_view text, std::string_view messageId,
                                 const protocol::Value* observed);
// GetTask and CancelTask parameters.
protocol::Value a2aTaskParams(std::string_view tenant, std::string_view taskId, std::optional<int64_t> historyLength);
// The evidence an operation keeps of the message it sends.
protocol::Value a2aOriginalMessage(const protocol::Value& message);

// Builds the host from the raw a2a section (absent or empty: no configured
// peers); the section's refusal is returned.
Result<std::shared_ptr<NativeA2a>> NewNativeA2a(std::shared_ptr<Runtime> runtime,
                                                const std::optional<protocol::Value>& section, A2aOptions options);

// The input of a tool of the A2A contract, defaults filled from the first
// alternative of its action, validated against the tool's whole schema.
// Refuses with "A2A: unknown tool", "A2A: invalid input" or "A2A: invalid
// peer Task ID".
Result<protocol::Value> a2aNormalize(std::string_view tool, const protocol::Value& input);

// The tool result of an A2A failure: the error flag, one sentence for the
// person, {error, originalOperationRetained, privateResultWithheld when the
// connection changed, associationId of an operation error} and the failure's
// full text as _meta.diagnosticReason.
mcp::CallToolResult a2aFailure(const fault::Error* failure, std::string_view code, bool connectionChanged);

// What names a refusal for the person's agent: the code of the first coded
// error of the chain, or the failure's whole text when none is coded.
std::string a2aFailureReason(const fault::Error& failure);

}  // namespace nimbra::native
