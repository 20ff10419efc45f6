// The local panel's four sync apps: the account's storage targets on request,
// the reviewed work and archive sync choices, and continuing the uploads that
// existing choices allow.
#include <chrono>

#include "native/connection/connection.h"
#include "native/connection/connection_scope.h"
#include "native/panel/local_panel.h"
#include "native/panel/local_panel_tools.h"
#include "native/panel/panel_component.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_work_store.h"

namespace nimbra::native {

using protocol::Array;
using protocol::OrderedObject;
using protocol::Value;

namespace {

using namespace panelschema;

struct ownerInput {
    std::string nimbraId;

    static constexpr auto jsonFields = std::tuple{protocol::field("nimbraId", &ownerInput::nimbraId)};
};

// A sync choice: the identity number beside the members of the choice
// record at the same level, each decoded strictly.
template <class Choice>
struct ownedChoice {
    std::string nimbraId;
    Choice choice;
};

template <class Choice>
Result<ownedChoice<Choice>> decodeOwnedChoice(const mcp::CallToolRequest& request) {
    Value members = TRY(interactionArguments(request));
    const std::string* owner = members.findString("nimbraId");
    if (owner == nullptr) return fail("invalid_request", 400);
    ownedChoice<Choice> decoded{.nimbraId = *owner};
    members.ordered().erase("nimbraId");
    decoded.choice = TRY(protocol::Decode<Choice>(TRY(protocol::Encode(members))));
    return decoded;
}

// The current scope, refused with local_identity_changed (409) unless its
// owner is exactly nimbraId.
Result<ChoiceScope> ownScope(const Context& ctx, const Store& store, const std::string& nimbraId) {
    ChoiceScope scope = TRY(choiceScope(ctx, store));
    if (scope.Owner.empty() || scope.Owner != nimbraId) return fail("local_identity_changed", 409);
    return scope;
}

Result<Value> accountView(const Context& ctx, Runtime& runtime, const std::string& nimbraId) {
    const Store& store = runtime.store();
    const ChoiceScope scope = TRY(ownScope(ctx, store, nimbraId));
    bool enabled = false;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        auto selection = TRY(selectionWithin(store, directory));
        enabled = selection.Permission && selection.Permission->Enabled;
        return {};
    }));
    Value accounts = Value(Array{});
    bool unavailable = false;
    if (enabled) {
        auto listed = WorkUpload(runtime).Accounts(ctx);
        auto normalised = listed ? interactionMap(*listed) : Result<std::optional<Value>>(std::optional<Value>());
        const Value* found = listed && normalised && *normalised ? (*normalised)->find("accounts") : nullptr;
        if (found != nullptr) accounts = *found;
        else unavailable = true;
        TRY(interactionSameScope(ctx, store, scope));
    }
    OrderedObject view;
    view.set("view", "privacy");
    view.set("nimbraId", nimbraId);
    view.set("accountUpdate", true);
    view.set("accountsPending", false);
    view.set("accounts", std::move(accounts));
    view.set("accountSettingsUrl", runtime.config().website + "/app/account");
    view.set("accountsUnavailable", unavailable);
    view.set("accountConnectionRequired", !enabled);
    return Value(std::move(view));
}

Result<Value> flushChoices(const Context& ctx, Runtime& runtime, const std::string& nimbraId) {
    const Store& store = runtime.store();
    const ChoiceScope scope = TRY(ownScope(ctx, store, nimbraId));
    TRY(WorkUpload(runtime).Flush(ctx, ""));
    TRY(interactionSameScope(ctx, store, scope));
    TRY(ArchiveUpload(runtime).Flush(ctx, ""));
    return interactionPanelSnapshot(ctx, runtime, {.view = "privacy", .nimbraId = nimbraId});
}

mcp::CallToolResult component(const Result<Value>& data) {
    if (!data) return interactionPanelError(data.error());
    return interactionComponent(*data);
}

}  // namespace

void registerInteractionSyncApps(std::shared_ptr<Runtime> runtime, const interactionToolAdder& add,
                                 const interactionReviewStep& review) {
    OrderedObject owner;
    owner.set("nimbraId", bounded());
    const Value ownerSchema = object(std::move(owner), Array{Value("nimbraId")});

    add("nimbra_local_panel_sync_accounts", ownerSchema,
        "Read actual private cloud account targets only after this panel user asks to configure copies.", false, true,
        [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = interactionDecode<ownerInput>(request);
            if (!input) return interactionPanelError(input.error());
            return component(accountView(call.context, *runtime, input->nimbraId));
        });

    OrderedObject work;
    work.set("nimbraId", bounded());
    work.set("choiceId", uuid());
    work.set("enabled", boolean());
    work.set("targetAccountId", uuid());
    work.set("workIds", list(bounded()));
    work.set("includeExisting", boolean(false));
    work.set("includeFutureWork", boolean(false));
    work.set("restoreWorkIds", list(bounded(), Array{}));
    add("nimbra_local_panel_work_sync_save",
        object(std::move(work), Array{Value("nimbraId"), Value("choiceId"), Value("enabled"), Value("workIds")}),
        "Save the panel user's exact private account/work selection through Native person choice; no implicit old "
        "material selection.",
        true, true,
        [runtime, review](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decodeOwnedChoice<WorkUploadChoice>(request);
            if (!input) return interactionPanelError(input.error());
            auto shown = interactionArguments(request);
            if (!shown) return interactionPanelError(shown.error());
            return review(call, request, "nimbra_work_sync_choice", *shown,
                          "仅按本次账户与工作范围保存本人私有资料；不选择其他原内容。", "privacy", input->nimbraId,
                          [runtime, in = *input](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                              if (scope.Owner != in.nimbraId) return fail("local_identity_changed", 409);
                              return WorkUpload(*runtime).ChooseReviewed(ctx, scope, in.choice);
                          });
        });

    OrderedObject archive;
    archive.set("nimbraId", bounded());
    archive.set("choiceId", uuid());
    archive.set("enabled", boolean());
    archive.set("targetAccountId", uuid());
    archive.set("archiveSessionIds", list(uuid()));
    archive.set("restoreArchiveSessionIds", list(uuid(), Array{}));
    add("nimbra_local_panel_archive_sync_save",
        object(std::move(archive),
               Array{Value("nimbraId"), Value("choiceId"), Value("enabled"), Value("archiveSessionIds")}),
        "Save the panel user's exact private account/original-session selection through Native person choice.", true,
        true,
        [runtime, review](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decodeOwnedChoice<ArchiveUploadChoice>(request);
            if (!input) return interactionPanelError(input.error());
            auto shown = interactionArguments(request);
            if (!shown) return interactionPanelError(shown.error());
            return review(call, request, "nimbra_archive_sync_choice", *shown,
                          "仅保存所选账户及明确选定且允许上传的原会话范围。", "privacy", input->nimbraId,
                          [runtime, in = *input](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                              if (scope.Owner != in.nimbraId) return fail("local_identity_changed", 409);
                              return ArchiveUpload(*runtime).ChooseReviewed(ctx, scope, in.choice);
                          });
        });

    add("nimbra_local_panel_sync_flush", ownerSchema,
        "Continue only the existing exact private work/archive selections. Creates no new scope or per-chunk "
        "approval.",
        true, true, [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = interactionDecode<ownerInput>(request);
            if (!input) return interactionPanelError(input.error());
            return component(flushChoices(call.context, *runtime, input->nimbraId));
        });
}

}  // namespace nimbra::native
