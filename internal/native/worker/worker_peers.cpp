// The peer side of Worker operations over the Worker host's own A2A host:
// its previews, reviewed sends and cancels, reads, local aborts and Result
// import, each reached through one hook.
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_result_renewal.h"
#include "native/worker/worker_host.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The A2A preview inside a Worker operation's inner preview.
Result<std::shared_ptr<A2aPreview>> held(const std::shared_ptr<NativeA2a>& a2a, const workerInner& inner) {
    auto preview = std::static_pointer_cast<A2aPreview>(inner.preview);
    if (!preview || preview->host != a2a.get()) return a2aFail("operation unavailable");
    return preview;
}

// The association id of a Result preview, with its journal behind it.
Result<std::string> resultAssociation(const A2aPreview& preview) {
    const std::string* id = preview.value.findString("associationId");
    if (id == nullptr || !preview.journal) return workerFail("original Worker Result unavailable");
    return *id;
}

}  // namespace

WorkerPeerHooks workerA2aPeers(const std::shared_ptr<NativeA2a>& a2a) {
    WorkerPeerHooks hooks;
    hooks.prepare = [a2a](const Context& ctx, const Value& input) -> Result<std::shared_ptr<workerInner>> {
        auto preview = TRY(a2a->Prepare(ctx, input));
        auto inner = std::make_shared<workerInner>();
        inner->value = preview->value;
        inner->preview = std::move(preview);
        return inner;
    };
    hooks.execute = [a2a](const Context& ctx, workerInner& inner, const ChoiceScope& scope) -> Result<Value> {
        const auto preview = TRY(held(a2a, inner));
        return a2a->ExecuteReviewed(ctx, preview, scope);
    };
    hooks.read = [a2a](const Context& ctx, const Value& input) -> Result<Value> { return a2a->Read(ctx, input); };
    hooks.abort = [a2a](workerInner& inner) -> Result<Value> {
        const auto preview = TRY(held(a2a, inner));
        return a2a->Abort(preview);
    };
    hooks.resultState = [a2a](const Context& ctx, workerInner& inner) -> Result<Value> {
        const auto preview = TRY(held(a2a, inner));
        const std::string id = TRY(resultAssociation(*preview));
        Value state = TRY(a2a->reconcileResult(ctx, preview->lease, *preview->journal, id));
        const std::string* named = state.findString("state");
        if (named != nullptr && *named == "acknowledged") a2a->setState(*preview, "completed");
        return state;
    };
    hooks.resultAccess = [a2a](const Context& ctx, workerInner& inner) -> Result<void> {
        const auto preview = TRY(held(a2a, inner));
        const std::string id = TRY(resultAssociation(*preview));
        const Value association = TRY(preview->journal->get(ctx, id));
        TRY(a2a->access(ctx, preview->peer, preview->lease, association, nullptr));
        return {};
    };
    hooks.recordResult = [a2a](const Context& ctx, workerInner& inner, const Value& answer) -> Result<void> {
        const auto preview = TRY(held(a2a, inner));
        const std::string id = TRY(resultAssociation(*preview));
        TRY(a2a->recordResult(ctx, preview->lease, *preview->journal, id, answer));
        // The import is settled: the A2A preview no longer waits for a choice.
        a2a->setState(*preview, "completed");
        return {};
    };
    hooks.renewAuthorization = [a2a](const Context& ctx, workerInner& inner, std::string_view previousId,
                                     const Value& renewed) -> Result<void> {
        const auto preview = TRY(held(a2a, inner));
        const std::string id = TRY(resultAssociation(*preview));
        return a2a->renewResultAuthorization(ctx, preview->lease, *preview->journal, id, previousId, renewed,
                                             kA2aConsentRenewalReason);
    };
    return hooks;
}

}  // namespace nimbra::native
