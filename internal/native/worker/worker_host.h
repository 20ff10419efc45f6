// The Worker host: the configured Workers, each pairing one configured A2A
// peer with one exact Worker Pack version; the one-at-a-time admission of
// Worker operations; the Worker records of the data directory; and the
// Pack manifest re-read before work starts or a PackUse is prepared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "native/a2a/a2a_host.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

// One prepared A2A operation of the Worker's peer: the value the A2A client
// shows for it, and the client's own preview.
struct workerInner {
    protocol::Value value;
    std::shared_ptr<void> preview;
};

// How Worker operations reach their peer: the A2A client's previews, reviewed
// sends, reads and Result import. An empty hook refuses with "A2A: operation
// unavailable".
struct WorkerPeerHooks {
    // An A2A send, cancel or result preview for the input of the A2A prepare.
    std::function<Result<std::shared_ptr<workerInner>>(const Context& ctx, const protocol::Value& input)> prepare;
    // Performs an inner send or cancel once, under the person's scope.
    std::function<Result<protocol::Value>(const Context& ctx, workerInner& inner, const ChoiceScope& scope)> execute;
    // The A2A read for the input of the A2A read tool.
    std::function<Result<protocol::Value>(const Context& ctx, const protocol::Value& input)> read;
    // Abandons an inner preview locally.
    std::function<Result<protocol::Value>(workerInner& inner)> abort;
    // The Result import's state by its receipt: {state: "acknowledged" with
    // receipt | "absent" | other}.
    std::function<Result<protocol::Value>(const Context& ctx, workerInner& inner)> resultState;
    // The journalled association and its peer checked again before a Result
    // event is sent.
    std::function<Result<void>(const Context& ctx, workerInner& inner)> resultAccess;
    // Stores the answer of the Case event in the A2A journal.
    std::function<Result<void>(const Context& ctx, workerInner& inner, const protocol::Value& answer)> recordResult;
    // Replaces the journalled consent request of the Result import, whose
    // requestId is previousId, by the renewed one.
    std::function<Result<void>(const Context& ctx, workerInner& inner, std::string_view previousId,
                               const protocol::Value& renewed)>
        renewAuthorization;
};

class NativeWorkerHost;

// One prepared Worker operation, held in the host's previews by handle.
struct WorkerPreview {
    NativeWorkerHost* host = nullptr;
    nativeIdentityLease lease;
    // "send", "cancel", "result", "pack-use", "pack-use-retry",
    // "pack-use-stop", "abort-local"; empty for an answer that only reports an
    // acknowledged outcome.
    std::string kind;
    protocol::Value row;
    std::shared_ptr<workerInner> inner;
    protocol::Value value;
    protocol::Value operation;
    bool used = false;
    std::string handle;
    std::string previewHash;
    // "prepared", "running", "completed",
    // "original-operation-needs-reconciliation" or "locally-stopped".
    std::string state = "prepared";
    int64_t expiresAt = 0;  // Unix milliseconds
    protocol::Value reviewData;
    protocol::Value result;
};

// An admitted Worker operation: its context and lease, released (gate, lease,
// tie, operation, count, in that order) when it goes away.
class workerAdmission {
public:
    workerAdmission(const workerAdmission&) = delete;
    workerAdmission& operator=(const workerAdmission&) = delete;
    ~workerAdmission();

    const Context& context() const { return lease_->operation.context(); }
    const nativeIdentityLease& lease() const { return lease_->lease; }

private:
    friend class NativeWorkerHost;
    workerAdmission(NativeWorkerHost* host, bool gated) : host_(host), gated_(gated) {}
    NativeWorkerHost* host_;
    bool gated_;
    std::optional<runtimeOperation> operation_;
    std::optional<identityLeaseHandle> lease_;
    uint64_t tie_ = 0;
    bool tied_ = false;
    bool counted_ = false;
    bool gateHeld_ = false;
};

class NativeWorkerHost : public std::enable_shared_from_this<NativeWorkerHost> {
public:
    NativeWorkerHost(std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeA2a> a2a, protocol::Array workers,
                     std::function<std::chrono::system_clock::time_point()> now, WorkerPeerHooks peers);
    ~NativeWorkerHost();

    // Idempotent: cancels every admitted operation and captured call, closes
    // the own A2A host, waits for them all, then drops the previews.
    void Close();
    bool closed() const;
    // Deep copies of the configured Workers in configuration order.
    protocol::Array Workers() const;
    const std::shared_ptr<NativeA2a>& a2a() const { return a2a_; }
    Runtime& runtime() const { return *runtime_; }
    const std::string& endpoint() const;
    int64_t nowMillis() const;
    int64_t nowSeconds() const { return nowMillis() / 1000; }

    // Admission of one operation (waits for the one slot) and of one tool call
    // (no slot, no final lease check).
    Result<std::unique_ptr<workerAdmission>> enter(const Context& ctx);
    Result<std::unique_ptr<workerAdmission>> captureTool(const Context& ctx);

    // The configured Worker of an id, or nothing.
    std::optional<protocol::Value> worker(std::string_view id) const;

    // Record keys of the lease's owner on the configured endpoint.
    std::string associationsKey(const nativeIdentityLease& lease) const;
    std::string useKey(const nativeIdentityLease& lease) const;
    std::string resultAuthorizationKey(const nativeIdentityLease& lease, std::string_view requestId) const;

    // One record (ordered objects), nothing when absent.
    Result<std::optional<protocol::Value>> workerRead(const Context& ctx, const nativeIdentityLease& lease,
                                                      std::string_view key) const;
    using workerChange = std::function<Result<protocol::Value>(std::optional<protocol::Value> current)>;
    // Reads, changes and writes the record in one hold of the exclusive lock;
    // the value written.
    Result<protocol::Value> workerUpdate(const Context& ctx, const nativeIdentityLease& lease, std::string_view key,
                                         const workerChange& change) const;
    // The stored row of an association of the lease's owner and endpoint.
    Result<protocol::Value> workerSelected(const Context& ctx, const nativeIdentityLease& lease,
                                           std::string_view associationId) const;
    // Sets the state of a stored row.
    Result<void> markRow(const Context& ctx, const nativeIdentityLease& lease, const protocol::Value& prepared,
                         std::string_view state) const;
    // Marks a start's row "failed" when the A2A journal holds no association
    // for it (nothing was sent); leaves it otherwise.
    Result<void> settleRefusedStart(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& prepared) const;
    // Stores a row: newOnly refuses an existing one, previous must equal the
    // stored one.
    Result<void> workerPutRow(const Context& ctx, const nativeIdentityLease& lease, const protocol::Value& row,
                              const std::optional<protocol::Value>& previous, bool newOnly) const;
    // The Pack manifest of the Worker, re-read and checked.
    Result<protocol::Value> manifest(const Context& ctx, const nativeIdentityLease& lease,
                                     const std::optional<protocol::Value>& worker) const;

    // The operations behind the tools.
    Result<std::shared_ptr<WorkerPreview>> Prepare(const Context& ctx, const protocol::Value& input);
    Result<protocol::Value> Read(const Context& ctx, const protocol::Value& input);
    Result<protocol::Value> ExecuteReviewed(const Context& ctx, const std::shared_ptr<WorkerPreview>& preview,
                                            const std::optional<ChoiceScope>& scope);
    Result<protocol::Value> Abort(const std::shared_ptr<WorkerPreview>& preview);

    // The Result consent and PackUse facts, inside an admitted operation.
    Result<protocol::Value> authorizeResult(const Context& ctx, const nativeIdentityLease& lease,
                                            const protocol::Value& request);
    Result<protocol::Value> executeResult(const Context& ctx, const nativeIdentityLease& lease, WorkerPreview& preview);
    // When the journalled consent of the inner Result preview never reached
    // the service and its signed Consent may no longer be sent, puts a
    // renewed request (a new requestId) and authorizationRenewal into the
    // inner value for the person to review; leaves it otherwise.
    Result<void> renewResult(const Context& ctx, const nativeIdentityLease& lease, workerInner& inner);
    Result<std::shared_ptr<WorkerPreview>> prepareUse(const Context& ctx, const nativeIdentityLease& lease,
                                                      const protocol::Value& input);
    Result<protocol::Value> executeUse(const Context& ctx, const nativeIdentityLease& lease, WorkerPreview& preview);
    Result<protocol::Value> sendUse(const Context& ctx, const nativeIdentityLease& lease, const protocol::Value& entry);
    Result<protocol::Value> resumeUse(const Context& ctx, const nativeIdentityLease& lease,
                                      const protocol::Value& entry);
    Result<protocol::Value> reconcileUse(const Context& ctx, const nativeIdentityLease& lease,
                                         const protocol::Value& row);
    // The preview of a PackUse the service already acknowledged: nothing is
    // sent again, the prepare reports the receipt.
    std::shared_ptr<WorkerPreview> acknowledgedUse(const nativeIdentityLease& lease, const protocol::Value& row,
                                                   const protocol::Value& receipt);
    // The local stop of an active PackUse that provably never reached the
    // service: its preview, and its performance after the person's choice,
    // which moves the entry to stopped as "stopped-local".
    Result<std::shared_ptr<WorkerPreview>> prepareStopUse(const Context& ctx, const nativeIdentityLease& lease,
                                                          const protocol::Value& input);
    Result<protocol::Value> executeStopUse(const Context& ctx, const nativeIdentityLease& lease,
                                           WorkerPreview& preview);
    // The active journal entry of the PackUse, provided its Consent never
    // reached the service; the refusal otherwise.
    Result<protocol::Value> stoppableUse(const Context& ctx, const nativeIdentityLease& lease,
                                         const protocol::Value& packUse);
    // Refuses a new PackUse preview while another PackUse is active, before
    // the person is asked.
    Result<void> UseAdmissible(const Context& ctx, const WorkerPreview& preview);

    // The tools' previews, guarded by mu.
    std::mutex& mu() const { return mu_; }
    std::map<std::string, std::shared_ptr<WorkerPreview>>& previews() { return previews_; }
    int64_t& preparing() { return preparing_; }
    // Prepare calls in progress plus every preview that is not locally stopped
    // and is running or unexpired.
    int64_t pendingInteractions() const;
    const WorkerPeerHooks& peers() const { return peers_; }

    std::shared_ptr<WorkerPreview> prepareInner(const nativeIdentityLease& lease, std::string kind,
                                                protocol::Value row, std::shared_ptr<workerInner> inner) const;

private:
    friend class workerAdmission;
    Result<std::unique_ptr<workerAdmission>> admit(const Context& ctx, bool gated);
    void release(workerAdmission& admission);

    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<NativeA2a> a2a_;
    protocol::Array workers_;
    std::function<std::chrono::system_clock::time_point()> now_;
    WorkerPeerHooks peers_;

    // The one slot, waited for under gateMu_.
    std::mutex gateMu_;
    std::condition_variable gateCv_;
    bool gateHeld_ = false;

    mutable std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    int64_t active_ = 0;
    Context lifecycle_ = Context::background();
    std::map<std::string, std::shared_ptr<WorkerPreview>> previews_;
    int64_t preparing_ = 0;
};

// The hooks of the peer side over an A2A host: its previews, reviewed sends,
// reads, aborts and Result import.
WorkerPeerHooks workerA2aPeers(const std::shared_ptr<NativeA2a>& a2a);
// Makes the hooks of the peer side from the Worker host's own A2A host.
using WorkerPeerMaker = std::function<WorkerPeerHooks(const std::shared_ptr<NativeA2a>& own)>;

// Builds the host from the raw workerPacks and a2a sections; peers are the
// hooks of the peer side (empty ones refuse), or made from the own A2A host.
Result<std::shared_ptr<NativeWorkerHost>> NewNativeWorkerHost(std::shared_ptr<Runtime> runtime,
                                                              const protocol::Value& workerPacks,
                                                              const std::optional<protocol::Value>& a2a,
                                                              A2aOptions options, WorkerPeerMaker peers);
Result<std::shared_ptr<NativeWorkerHost>> NewNativeWorkerHost(std::shared_ptr<Runtime> runtime,
                                                              const protocol::Value& workerPacks,
                                                              const std::optional<protocol::Value>& a2a,
                                                              A2aOptions options, WorkerPeerHooks peers = {});

// The "A2A: " failures of the Worker host.
fault::Error workerError(std::string_view sentence);
inline std::unexpected<fault::Error> workerFail(std::string_view sentence) {
    return std::unexpected(workerError(sentence));
}

}  // namespace nimbra::native
