// Capsule work: publishing, applying, reverifying or referencing a method
// distilled from real work, in two steps. Preparation fixes the exact payload
// and keeps it as a native record under a random handle (with the handle in a
// per-owner index); a single reviewed execution sends it later. Every step
// runs under one identity lease and every record access and remote call is
// checked against it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "native/runtime/runtime.h"
#include "native/work/run_slot.h"
#include "protocol/json.h"

namespace nimbra::native {

// The compact JSON text of [endpoint, owner, binding id, generation] of the
// lease: the identity a record was prepared under.
std::string capsuleWorkOwner(const nativeIdentityLease& lease);

// The record key of a handle ("index" for the index) under the lease's
// endpoint and owner.
std::string capsuleWorkKey(const nativeIdentityLease& lease, std::string_view handle);

// The short title of an action ("方法保存", "实际应用", "再次验证",
// "方法引用"); empty for another action.
std::string_view capsuleWorkTitle(std::string_view action);

// The record with its members in their written order (any others after).
protocol::Value capsuleWorkInOrder(const protocol::Value& record);

// {id, version} of the result's origin in the view and kind of the result's
// own origin member: the origin reference a use payload cites.
protocol::Value capsuleWorkOriginRef(const protocol::Value& view, const protocol::Value& result);

// What a capsule work component is given besides its runtime.
struct CapsuleWorkOptions {
    // The clock of a preparation's life and of its expiry; the connection's
    // when empty.
    std::function<std::chrono::system_clock::time_point()> Now;
};

class NativeCapsuleWork {
public:
    explicit NativeCapsuleWork(std::shared_ptr<Runtime> runtime, CapsuleWorkOptions options = {})
        : runtime_(std::move(runtime)), now_(std::move(options.Now)) {}

    // Every later operation fails with native_runtime_closed (409).
    void Close();

    // The operation's lease, with a live session; the operation ends when
    // the handle goes away.
    Result<identityLeaseHandle> begin(const Context& ctx) const;
    Result<void> check(const Context& ctx, const nativeIdentityLease& lease) const;
    // One POST to the service, the lease checked before and after; a failed
    // check afterwards replaces the answer.
    Result<protocol::Value> read(const Context& ctx, const nativeIdentityLease& lease, std::string_view path,
                                 protocol::Value body) const;

    // The record of a handle: capsule_work_unavailable (409) when there is
    // none or it belongs to another subject; unless read-only,
    // capsule_work_identity_changed (409) for a record prepared under another
    // owner fingerprint.
    Result<protocol::Value> load(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                 bool readOnly) const;
    // Writes the record under its handle: another stored payload or hash is
    // capsule_work_original_changed (409) and writes nothing; a stored
    // acknowledged record stays as it is over any other state.
    Result<void> save(const Context& ctx, const nativeIdentityLease& lease, const protocol::Value& record) const;
    // Appends the handle to the index: first occurrences kept, the last 64.
    Result<void> remember(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle) const;

    // The person's work items with the results the input's action may use.
    Result<protocol::Value> sources(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& input) const;
    // One case read in full, with subjectId, title and summary set.
    Result<protocol::Value> work(const Context& ctx, const nativeIdentityLease& lease,
                                 const protocol::Value& input) const;
    // The owner's current application of the method version to the result
    // and its origin; capsule_application_required (409) when none matches.
    Result<protocol::Value> original(const Context& ctx, const nativeIdentityLease& lease,
                                     const protocol::Value& input, const protocol::Value& result,
                                     const protocol::Value& originRef) const;
    // original for the result of the input's resultRef, read from the case.
    Result<protocol::Value> originalApplication(const Context& ctx, const nativeIdentityLease& lease,
                                                const protocol::Value& input) const;
    // Builds, checks and (for a publication) previews one payload, stores
    // it as a prepared record and answers its preview.
    Result<protocol::Value> prepare(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& input) const;

    // The six tools other than execute: the input normalised, then one
    // operation under its own lease. Execute and unknown names fail with
    // native_remote_input_invalid (400).
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;

    // The record of a handle checked just before the person is asked: a
    // record past preparation as it is; a prepared one only while it has not
    // expired and its sources still allow it. Writes nothing.
    Result<protocol::Value> Preview(const Context& ctx, std::string_view handle) const;
    // The person's choice carried out once: the record moved to authorizing,
    // the consent obtained, the payload sent once and the outcome settled by
    // the receipt. Runs at most once per handle at a time.
    Result<protocol::Value> ExecuteReviewed(const Context& ctx, std::string_view handle,
                                            const std::optional<ChoiceScope>& scope);
    // The receipt of the record's operation; an acknowledged one is stored.
    Result<protocol::Value> reconcile(const Context& ctx, const nativeIdentityLease& lease,
                                      const protocol::Value& record) const;
    // The state of one handle, reconciled unless it is still prepared.
    Result<protocol::Value> status(const Context& ctx, const nativeIdentityLease& lease,
                                   std::string_view handle) const;
    // The operations of the index that are not settled, in index order.
    Result<protocol::Value> pending(const Context& ctx, const nativeIdentityLease& lease) const;

    const std::shared_ptr<Runtime>& runtime() const { return runtime_; }
    // The component's clock in Unix milliseconds.
    int64_t nowMs() const;

private:
    Result<void> open() const;
    // Pages of a query until a page's answer is taken: the body gets after
    // from the second page on; a missing or repeated nextAfter ends the walk.
    Result<void> pages(const Context& ctx, const nativeIdentityLease& lease, std::string_view path,
                       protocol::Object body,
                       const std::function<Result<bool>(const protocol::Value& answer)>& page) const;
    Result<protocol::Array> permissions(const Context& ctx, const nativeIdentityLease& lease,
                                        const protocol::Value& input, const protocol::Value& license,
                                        const protocol::Value& source, const protocol::Value& result) const;
    Result<protocol::OrderedObject> publishPayload(const Context& ctx, const nativeIdentityLease& lease,
                                                   const protocol::Value& input, const protocol::Value& view) const;
    Result<protocol::OrderedObject> usePayload(const Context& ctx, const nativeIdentityLease& lease,
                                               const protocol::Value& input, const protocol::Value& view) const;

    Result<protocol::Value> executeOnce(const Context& ctx, const nativeIdentityLease& lease,
                                        const protocol::Value& record, const ChoiceScope& scope) const;

    std::shared_ptr<Runtime> runtime_;
    std::function<std::chrono::system_clock::time_point()> now_;
    mutable std::mutex mu_;
    bool closed_ = false;
    RunSlots<protocol::Value> flights_;
};

}  // namespace nimbra::native
