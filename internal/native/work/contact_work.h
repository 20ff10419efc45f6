// Contact work: one contact with a member about an opportunity the host can
// read ("send"), or an answer to a contact ("accept", "decline",
// "withdraw"), in two steps. Preparation reads the source, fixes the exact
// payload and keeps it as a native record under a random handle (listed in
// a per-owner index); one reviewed execution after the person's choice
// sends it under their signed consent, and reading the contact's events
// settles the outcome. Every step runs under one identity lease checked
// around each record access and remote call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "native/runtime/runtime.h"
#include "native/work/run_slot.h"
#include "protocol/json.h"

namespace nimbra::native {

// The record key of a handle ("index" for the index) under the lease's
// endpoint and owner.
std::string contactWorkKey(const nativeIdentityLease& lease, std::string_view handle);

// The short title of an action ("发起联系", "接受这次交流", "谢绝这次交流",
// "撤回这次联系"); empty for another action.
std::string_view contactWorkTitle(std::string_view action);

// The exact payload text of a proposed contact event: checked and
// normalised, its members (nested ones too) in their fixed order, written
// as the service's script writes it. invalid_contact_request (400).
Result<std::string> contactPayload(const protocol::Value& proposed);

// How many index entries are kept before the oldest expired preparations go.
inline constexpr std::size_t kContactWorkIndexLimit = 256;

class NativeContactWork {
public:
    explicit NativeContactWork(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

    // Every later operation fails with native_runtime_closed (409).
    void Close();

    // The operation's lease, with the service session restored: a device
    // whose binding shows only through a live session would otherwise read
    // as unbound. native_connection_choice_required (409) without a binding.
    Result<identityLeaseHandle> begin(const Context& ctx) const;
    Result<void> check(const Context& ctx, const nativeIdentityLease& lease) const;
    // One call to the service (GET without a body), the component and the
    // lease checked before and after; a failed check replaces the answer.
    Result<protocol::Value> call(const Context& ctx, const nativeIdentityLease& lease, std::string_view path,
                                 std::optional<protocol::Value> body) const;

    // The record of a handle: contact_work_unavailable (409) when there is
    // none, it belongs to another subject or its payload is off its hash;
    // unless read-only, contact_work_identity_changed (409) for a record
    // prepared under another owner fingerprint.
    Result<protocol::Value> load(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                 bool readOnly) const;
    // Writes the record under its handle: another stored payload, hash or
    // consent request is contact_work_unavailable (409) and writes nothing;
    // a stored acknowledged record stays over any other state.
    Result<void> save(const Context& ctx, const nativeIdentityLease& lease, const protocol::Value& record) const;

    // The source as it is now: the opportunity of a send (or null), the
    // contact of an answer, which must still wait for this owner's answer at
    // the payload's revision (contact_work_source_changed, 409).
    Result<protocol::Value> current(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& record) const;
    // Reads the source, fixes the payload, refuses a second open operation on
    // the same contact, stores the prepared record, lists it in the index and
    // answers its preview. One preparation at a time.
    Result<protocol::Value> prepare(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& input) const;
    // What the person is shown; for a prepared record only before it expires
    // and while its source still allows it.
    Result<protocol::Value> preview(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& record) const;

    // The reviewed run of one handle (or its resumption), one per handle at
    // a time: the consent obtained and the payload sent once, settled by the
    // contact's events.
    Result<protocol::Value> execute(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                    bool resume, const std::optional<ChoiceScope>& scope);
    // The person's refusal of a prepared, unapproved record, in the same slot.
    Result<protocol::Value> cancel(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle);
    // The outcome read from the contact, never by sending; a found event is
    // stored as the receipt.
    Result<protocol::Value> reconcile(const Context& ctx, const nativeIdentityLease& lease,
                                      const protocol::Value& record) const;
    // The open operations of the index, in index order.
    Result<protocol::Value> pending(const Context& ctx, const nativeIdentityLease& lease) const;

    // The system clock in Unix milliseconds (replaceable for tests).
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    int64_t nowMs() const;
    const std::shared_ptr<Runtime>& runtime() const { return runtime_; }

private:
    Result<void> open() const;
    // Appends the handle to the index, dropping the handles the open-operation
    // walk found absent or finished and, past the limit, the oldest expired
    // preparations.
    Result<void> remember(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                          const std::set<std::string, std::less<>>& gone,
                          const std::set<std::string, std::less<>>& expired) const;
    // The records of the index's entries (absent ones as none), in index
    // order, with the entries' handles (a non-text entry as "").
    Result<std::vector<std::optional<protocol::Object>>> indexed(const Context& ctx, const nativeIdentityLease& lease,
                                                                 std::vector<std::string>& handles) const;
    Result<protocol::Value> executeOnce(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                        bool resume, const std::optional<ChoiceScope>& scope);

    std::shared_ptr<Runtime> runtime_;
    std::function<int64_t()> clock_;
    mutable std::mutex mu_;
    mutable std::mutex prepareMu_;
    bool closed_ = false;
    RunSlots<protocol::Value> flights_;
};

// True for the states a record never leaves: acknowledged, canceled, stopped.
bool contactWorkFinished(const protocol::Value& record);

}  // namespace nimbra::native
