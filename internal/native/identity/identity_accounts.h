// Account linking through the service: the identity lease of each operation,
// the reads under "/v1/identity/", link and unlink previews, and the reviewed,
// journalled execution of a preview with its settling by the service's
// durable association.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/identity/identity_linking.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

// The input of a read: action "providers", "begin", "status", "cancel" or "query".
struct NativeIdentityAccountRead {
    std::string Action;
    std::string ProviderID;
    std::string ID;
    std::string After;
    int64_t Limit = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("action", &NativeIdentityAccountRead::Action),
        protocol::field("providerId", &NativeIdentityAccountRead::ProviderID, protocol::kOmitEmpty),
        protocol::field("id", &NativeIdentityAccountRead::ID, protocol::kOmitEmpty),
        protocol::field("after", &NativeIdentityAccountRead::After, protocol::kOmitEmpty),
        protocol::field("limit", &NativeIdentityAccountRead::Limit, protocol::kOmitEmpty),
    };
};

// One prepared link or unlink, kept in memory only.
struct nativeAccountPreview {
    nativeIdentityLease lease;  // the lease it was prepared under
    std::string id;             // the login id (link) or association id (unlink)
    std::string action;         // "link" or "unlink"
    std::string payload;        // link: the intent's JSON text exactly as served
    std::string state;          // "prepared", "running", "completed", "unknown", "rejected"
    protocol::Value target;     // link: the intent; unlink: the association item
    protocol::Value content;    // what the person is shown
    int64_t expiresAt = 0;      // Unix milliseconds
    protocol::Value receipt;    // set once completed
};

// Links the local identity to accounts of official providers. One instance
// per caller family; each has its own previews. Thread-safe: mu guards the
// maps and is never held across a remote call, a record access, a signature
// or a lease check.
class NativeIdentityAccounts {
public:
    explicit NativeIdentityAccounts(Runtime* runtime) : runtime_(runtime) {}

    // One read action under a fresh identity lease with a live session: the
    // service's answer after its document check. Fails with
    // native_account_link_input_invalid, native_account_current_binding_required,
    // the document check's code, and the lease's and the call's failures.
    Result<protocol::Value> Read(const Context& ctx, const NativeIdentityAccountRead& input);
    // Prepares the exact link (of a login awaiting the local signature) or
    // unlink preview for the person's review; signs and sends nothing.
    Result<protocol::Value> Prepare(const Context& ctx, std::string_view action, std::string_view id);
    // {previewId, preview, expiresAt} of an unexpired preview.
    Result<protocol::Value> Preview(const Context& ctx, std::string_view previewId);
    // Carries out an approved preview once for the person's scope: signs the
    // intent (link), journals the request in the operation record before it
    // is sent, sends it and records the outcome; an unknown outcome is settled
    // at once by the service's durable association.
    Result<protocol::Value> ExecuteReviewed(const Context& ctx, std::string_view previewId,
                                            const std::optional<ChoiceScope>& scope);
    // What a repeated execute request of a preview gets without asking the
    // person again: nothing for a prepared preview (the caller asks), the
    // stored receipt of a completed one, the settling of an unknown one, and
    // {id, state, originalOperationRetained} otherwise.
    Result<std::optional<protocol::Value>> ResumePreview(const Context& ctx, std::string_view previewId);
    // Settles one operation by its id, or with an empty id lists this owner's
    // unfinished operations from the index without calling the service.
    Result<protocol::Value> Recover(const Context& ctx, std::string_view id);
    // Prepared, unexpired previews and running ones; 1 while mu is busy.
    int64_t pendingInteractions();

private:
    Result<identityLeaseHandle> lease(const Context& ctx);
    Result<protocol::Value> read(const Context& ctx, const nativeIdentityLease& lease,
                                 const NativeIdentityAccountRead& input);
    Result<protocol::Value> send(const Context& ctx, const nativeIdentityLease& lease, const std::string& id,
                                 const std::string& action, const protocol::Value& request);
    Result<void> save(const Context& ctx, const nativeIdentityLease& lease, const std::string& id,
                      const std::string& action, const protocol::Value& request);
    Result<protocol::Value> recover(const Context& ctx, const nativeIdentityLease& lease, const std::string& id);
    Result<protocol::Value> recoverOne(const Context& ctx, const nativeIdentityLease& lease, const std::string& id);
    std::string key(const nativeIdentityLease& lease, std::string_view id, std::string_view action) const;
    std::string index(const nativeIdentityLease& lease) const;
    int64_t nowSeconds() const;
    int64_t nowMillis() const;

    struct recovery {
        bool done = false;
        std::optional<protocol::Value> result;
        std::optional<fault::Error> err;
    };

    Runtime* const runtime_;
    std::mutex mu_;
    std::condition_variable recovered_;
    std::map<std::string, nativeAccountPreview> previews_;
    std::map<std::string, std::shared_ptr<recovery>> recovering_;
};

// The ground of a lease's account documents: owner, binding and endpoint.
nativeAccountGround nativeAccountGroundOf(const nativeIdentityLease& lease);

}  // namespace nimbra::native
