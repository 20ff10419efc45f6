// The help operations of a panel view (select, finish, prepare, preview,
// reconcile) through the help component, with readable recipient names and
// one form of action result.
#include "jstext/jstext.h"
#include "native/panel/panel_controller.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

Value panelActionResult(const Value& result, std::string_view operationId) {
    Value state(nullptr);
    for (const Value* holder : {&result, panelMember(&result, "operation"), panelMember(&result, "action"),
                                panelMember(&result, "receipt")}) {
        const Value* found = panelMember(holder, "state");
        if (found && !found->isNull()) {
            state = *found;
            break;
        }
    }
    if (state.isNull()) state = Value("unknown");
    Value receipt(nullptr);
    if (const Value* own = panelMember(&result, "receipt"); own && !own->isNull())
        receipt = *own;
    else if (const Value* action = panelMember(panelMember(&result, "action"), "receipt"); action && !action->isNull())
        receipt = *action;
    OrderedObject out;
    out.set("operationId", std::string(operationId));
    out.set("state", std::move(state));
    out.set("receipt", std::move(receipt));
    out.set("successFactsCreated", false);
    return Value(std::move(out));
}

Result<std::string> panelLease::helpView(const panelView& view) const {
    const Value input = panel->viewInput(view);
    const std::string session = panelString(panelMember(&input, "helpSessionId"));
    if (session.empty()) return fail("panel_help_session_required", 409);
    return session;
}

Result<Value> panelLease::readablePreview(const Context& ctx, const panelView& view, const Value& preview) const {
    std::vector<std::string> ids;
    if (const Value* list = panelMember(&preview, "recipientIds"); list && list->isArray())
        for (const Value& entry : list->array()) ids.push_back(panelString(&entry));
    const auto names = TRY(profileLabels(ctx, ids));
    Array shown;
    for (const std::string& id : ids) {
        if (auto name = names.find(id); name != names.end())
            shown.emplace_back(name->second);
        else
            shown.emplace_back(!view.owner.empty() && id == view.owner ? "自己" : "未公开名称的成员");
    }
    Value copy = preview.isAnyObject() ? preview : Value(Object{});
    panelSet(copy, "recipientNames", Value(std::move(shown)));
    return copy;
}

Result<Value> panelLease::helpOperation(const Context& ctx, panelView& view, std::string_view tool,
                                        const Value& arguments) const {
    const std::string session = TRY(helpView(view));
    const Value sessionId(session);
    std::optional<Value> preview;
    std::optional<Value> kept;
    if (tool == "nimbra_panel_select") {
        const Value review = TRY(helpCall(ctx, "nimbra_help_review", Value(Object{{"sessionId", sessionId}})));
        if (!jstext::SameJSON(panelOrNull(panelMember(panelMember(&review, "session"), "revision")),
                        panelOrNull(arguments.find("expectedRevision"))))
            return fail("help_session_changed", 409);
        const Value* offers = panelMember(&review, "offers");
        if (const Value* wanted = arguments.find("offerIds"); wanted && wanted->isArray())
            for (const Value& id : wanted->array()) {
                bool current = false;
                if (offers && offers->isArray())
                    for (const Value& offer : offers->array())
                        if (jstext::SameJSON(panelOrNull(panelMember(&offer, "id")), id) &&
                            panelString(panelMember(&offer, "state")) == "current")
                            current = true;
                if (!current) return fail("help_selection_refresh_required", 409);
            }
        TRY(helpCall(ctx, "nimbra_help_select",
                     Value(Object{{"sessionId", sessionId},
                                  {"expectedRevision", panelOrNull(arguments.find("expectedRevision"))},
                                  {"offerIds", panelOrNull(arguments.find("offerIds"))}})));
    } else if (tool == "nimbra_panel_finish") {
        kept = TRY(helpCall(ctx, "nimbra_help_return",
                            Value(Object{{"sessionId", sessionId},
                                         {"expectedRevision", panelOrNull(arguments.find("expectedRevision"))}})));
    } else if (tool == "nimbra_panel_action_prepare") {
        Object input{{"sessionId", sessionId}};
        if (const Value* action = arguments.find("action"); action && action->isObject())
            for (const auto& [key, value] : action->object()) input.insert_or_assign(key, value);
        preview = TRY(helpCall(ctx, "nimbra_help_prepare_action", Value(std::move(input))));
    } else {
        const Value input(Object{{"sessionId", sessionId}, {"operationId", panelOrNull(arguments.find("operationId"))}});
        if (tool == "nimbra_panel_action_preview")
            preview = TRY(helpCall(ctx, "nimbra_help_action_preview", input));
        else
            kept = TRY(helpCall(ctx, "nimbra_help_reconcile_action", input));
    }
    Value document = TRY(render(ctx, view));
    if (preview) panelSet(document, "preview", TRY(readablePreview(ctx, view, *preview)));
    if (tool == "nimbra_panel_action_reconcile" && kept)
        panelSet(document, "actionResult", panelActionResult(*kept, panelString(arguments.find("operationId"))));
    if (tool == "nimbra_panel_finish" && kept) {
        OrderedObject handoff;
        const Value* given = panelMember(&*kept, "handoff");
        for (std::string_view key : {"taskId", "caseId", "operationRefs", "method"})
            if (const Value* value = panelMember(given, key)) handoff.set(std::string(key), *value);
        handoff.set("sessionId", session);
        handoff.set("hostCallbackVerified", false);
        panelSet(document, "handoff", Value(std::move(handoff)));
        panelSet(document, "remoteOperationsCanceled", Value(false));
        panelSet(document, "successFactsCreated", Value(false));
    }
    TRY(check(ctx));
    return document;
}

}  // namespace nimbra::native
