// The local stop of a PackUse that provably never reached the service: the
// PackUse receipt says absent and the service holds none of its Consent. The
// person reviews it like any other Worker action; it moves the journal's
// active entry to stopped as "stopped-local", so that another PackUse of the
// owner and endpoint can be executed, and it never sends anything.
#include "native/authorization/authorization.h"
#include "native/worker/worker_consent.h"
#include "native/worker/worker_host.h"
#include "native/worker/worker_use_journal.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using namespace workeruse;

Result<std::shared_ptr<WorkerPreview>> NativeWorkerHost::prepareStopUse(const Context& ctx,
                                                                        const nativeIdentityLease& lease,
                                                                        const Value& input) {
    const Value row = TRY(workerSelected(ctx, lease, *input.findString("associationId")));
    const Value receipt = TRY(reconcileUse(ctx, lease, row));
    // Nothing is left to stop: the prepare reports the acknowledged fact.
    if (isText(receipt.find("state"), "acknowledged")) return acknowledgedUse(lease, row, receipt);
    const Value* packUse = row.find("packUse");
    const Value entry = TRY(stoppableUse(ctx, lease, *packUse));
    auto preview = prepareInner(lease, "pack-use-stop", row, nullptr);
    preview->value.ordered().set("operationId", *packUse->find("operationId"));
    preview->operation = entry;
    return preview;
}

Result<Value> NativeWorkerHost::executeStopUse(const Context& ctx, const nativeIdentityLease& lease,
                                               WorkerPreview& preview) {
    const useJournal journal{*this, ctx, lease};
    const Value* packUse = preview.row.find("packUse");
    if (packUse == nullptr || !packUse->isAnyObject()) return workerFail("no original PackUse prepared");
    const Value receipt = TRY(journal.receipt(*packUse));
    if (isText(receipt.find("state"), "acknowledged")) {
        auto entry = TRY(journal.find(packUse->find("operationId")));
        if (entry) TRY(journal.clear(*entry));
        return receipt;
    }
    // Checked again under the person's choice: the entry is the one shown and
    // its Consent still never reached the service.
    const Value entry = TRY(stoppableUse(ctx, lease, *packUse));
    if (canonical(entry) != canonical(preview.operation)) return workerFail("original PackUse stopped or changed");
    TRY(workerUpdate(ctx, lease, useKey(lease), [&](std::optional<Value> current) -> Result<Value> {
        Value state = TRY(workerUseState(current));
        const Value* active = state.find("active");
        if (!workerSameUse(active, &entry) || canonical(*active) != canonical(entry))
            return workerFail("original PackUse stopped or changed");
        Value stopped = workerClone(entry);
        stopped.ordered().set("state", Value("stopped-local"));
        Array kept = state.find("stopped")->array();
        kept.push_back(std::move(stopped));
        state.ordered().set("active", Value());
        state.ordered().set("stopped", Value(std::move(kept)));
        return state;
    }));
    return Value(protocol::Object{{"state", "stopped-local"},
                                  {"operationId", *entry.find("operationId")},
                                  {"receipt", receipt},
                                  {"serverCancellationConfirmed", false},
                                  {"lateReceiptCanBeReconciled", true}});
}

Result<Value> NativeWorkerHost::stoppableUse(const Context& ctx, const nativeIdentityLease& lease,
                                             const Value& packUse) {
    const useJournal journal{*this, ctx, lease};
    auto entry = TRY(journal.find(packUse.find("operationId")));
    if (!entry) return workerFail("no active original PackUse to stop");
    if (isText(entry->find("state"), "stopped-local"))
        return workerFail("local PackUse retry stopped; only query original receipt");
    const Value current = TRY(journal.load());
    if (!workerSameUse(current.find("active"), &*entry)) return workerFail("no active original PackUse to stop");
    TRY(workerOriginalUse(lease, endpoint(), *entry));
    // A Consent the service holds may have let the event through: only its
    // receipt settles that, never a local stop.
    if (const Value* prepared = entry->find("prepared"); prepared != nullptr && prepared->isAnyObject()) {
        const Value consent = TRY(savedAuthorizationReceipt(ctx, lease, endpoint(), *prepared));
        if (!isText(consent.find("state"), "absent"))
            return workerFail("original PackUse Consent reached the service; retry it or query its receipt");
    }
    return *entry;
}

Result<void> NativeWorkerHost::UseAdmissible(const Context& ctx, const WorkerPreview& preview) {
    if (preview.kind != "pack-use") return {};
    auto admission = TRY(enter(ctx));
    const useJournal journal{*this, admission->context(), admission->lease()};
    const Value current = TRY(journal.load());
    if (present(current.find("active"))) return workerFail("inspect or stop previous original PackUse before another");
    return {};
}

}  // namespace nimbra::native
