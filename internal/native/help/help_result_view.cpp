// Help tool results: the per-tool view of a value and the help error.
#include "native/help/help_result_view.h"

#include <map>
#include <string>

#include "jstext/jstext.h"
#include "native/help/help_contract.h"
#include "native/tool/mcp.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

const std::map<std::string_view, std::string_view>& helpErrorMessages() {
    static const std::map<std::string_view, std::string_view> messages{
        {"help_operation_failed", "本次操作未完成。"},
        {"help_operation_invalid", "操作内容不符合要求。"},
        {"help_source_invalid", "未能读取来源资料。"},
        {"help_task_already_linked", "当前会话已经关联求助。"},
        {"help_acknowledged_task_required", "请先确认已发布的求助。"},
        {"help_task_mismatch", "所选求助与当前会话不一致。"},
        {"help_original_task_mismatch", "原工作与当前操作不一致。"},
        {"help_action_payload_too_large", "这次操作的内容过长。"},
        {"help_context_unavailable", "当前材料不可读取。"},
        {"help_participation_unavailable", "当前参与安排不可读取。"},
        {"help_invitation_unavailable", "当前邀请不可读取。"},
        {"help_reuse_source_required", "请先读取可用的方法或经验来源。"},
        {"help_selected_offer_required", "请先选择帮助方式。"},
        {"help_session_changed", "求助会话已更新，请重新读取。"},
        {"help_session_not_found", "没有找到这份本机求助会话。"},
        {"help_identity_changed", "当前身份与这份求助不一致。"},
        {"help_endpoint_changed", "当前连接的服务与这份求助不一致。"},
        {"help_scope_mismatch", "当前身份或服务与原操作不一致。"},
        {"help_basis_not_observed", "请先读取当前来源，再引用它。"},
        {"help_participant_not_observed", "请先读取该参与者及其来源。"},
        {"help_selection_refresh_required", "所选来源需要重新读取。"},
        {"help_selected_offer_immutable", "已选帮助内容不能直接改写，请先取消选择。"},
        {"help_reconcile_original_operation", "这次操作的结果尚未确认。"},
        {"help_operation_conflict", "操作标识与原内容不一致。"},
        {"help_action_unavailable", "没有找到这次操作。"},
        {"help_action_preview_changed", "操作内容已变化，请重新预览。"},
        {"help_authorization_preview_changed", "授权选择已变化，请重新预览。"},
        {"help_authorization_refresh_required", "原授权已过期，需要重新确认。"},
        {"help_authorization_renewal_requires_absence", "续授权前请先核对原操作结果。"},
        {"help_receipt_mismatch", "服务回执与原操作不一致。"},
        {"help_receipt_unavailable", "暂未取得处理结果。"},
        {"help_task_version_changed", "求助已有更新，请重新读取。"},
        {"help_participation_version_changed", "参与安排已有更新，请重新读取。"},
        {"help_context_material_changed", "材料已变化，请重新读取。"},
        {"help_local_storage_full", "本机存储空间不足。"},
        {"help_exact_authorization_unavailable", "当前设备无法完成这次确认。"},
    };
    return messages;
}

constexpr std::string_view kSessionViewExtras[] = {"paths", "warnings", "requestDefaults", "activeEntries"};

void eraseAll(Object& object, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) object.erase(name);
}

// The object member replaced by a copy that edit changed; other kinds stay.
template <class Edit>
void editMember(Object& object, std::string_view name, Edit edit) {
    auto found = object.find(name);
    if (found == object.end() || !found->second.isObject()) return;
    Value copy = found->second;
    edit(copy.object());
    found->second = std::move(copy);
}

// prepareInput without its draft bytes; gone when nothing else remains.
void withoutPayload(Object& object) {
    editMember(object, "prepareInput", [](Object& input) { input.erase("payloadJson"); });
    auto found = object.find("prepareInput");
    if (found != object.end() && found->second.isObject() && found->second.object().empty())
        object.erase("prepareInput");
}

}  // namespace

std::string_view helpErrorMessage(std::string_view code) {
    auto found = helpErrorMessages().find(code);
    return found == helpErrorMessages().end() ? std::string_view() : found->second;
}

mcp::CallToolResult helpToolError(const fault::Error& error) {
    const std::string code = runtimeErrorCode(error);
    Object answer{{"error", Value(code)},
                  {"recovery", Value(helpRecovery(code))},
                  {"automaticRetryAuthorized", Value(false)},
                  {"remoteOperationsCanceled", Value(false)}};
    if (std::string_view message = helpErrorMessage(code); !message.empty())
        answer.insert_or_assign("message", Value(message));
    auto result = toolResult(Value(std::move(answer)));
    mcp::CallToolResult out = result ? std::move(*result) : toolError(error);
    out.isError = true;
    return out;
}

Value helpMCPView(std::string_view tool, const Value& value) {
    if (!value.isObject()) return value;
    Value view = value;
    Object& top = view.object();
    if (tool == "nimbra_help_get" || tool == "nimbra_help_pause" || tool == "nimbra_help_start" ||
        tool == "nimbra_help_select" || tool == "nimbra_help_compose") {
        for (std::string_view name : kSessionViewExtras) top.erase(name);
    } else if (tool == "nimbra_help_action_preview" || tool == "nimbra_help_prepare_action") {
        withoutPayload(top);
    } else if (tool == "nimbra_help_execute_action" || tool == "nimbra_help_reconcile_action") {
        editMember(top, "operation", withoutPayload);
        if (tool == "nimbra_help_execute_action")
            editMember(top, "preview", [](Object& preview) { editMember(preview, "preview", withoutPayload); });
    } else if (tool == "nimbra_help_query" || tool == "nimbra_help_refresh" || tool == "nimbra_help_return") {
        editMember(top, "session", [](Object& session) {
            for (std::string_view name : kSessionViewExtras) session.erase(name);
            eraseAll(session, {"queries", "basis", "offers"});
        });
    } else if (tool == "nimbra_help_review" || tool == "nimbra_help_publish" || tool == "nimbra_help_reconcile") {
        editMember(top, "session", [](Object& session) {
            for (std::string_view name : kSessionViewExtras) session.erase(name);
        });
    }
    return view;
}

Result<std::optional<mcp::CallToolResult>> helpProjectReviewResult(std::string_view tool,
                                                                   std::optional<mcp::CallToolResult> result) {
    if (!result) return result;
    for (mcp::Content& item : result->content) {
        if (item.type != "text") continue;
        auto decoded = TRY(jstext::DecodeJSON(item.text));
        if (result->isError) {
            const std::string* code = decoded.isObject() ? decoded.findString("error") : nullptr;
            if (code != nullptr && !code->empty())
                return std::optional<mcp::CallToolResult>(helpToolError(fault::Error(*code, 409)));
        }
        item.text = TRY(protocol::Encode(helpMCPView(tool, decoded)));
    }
    return result;
}

}  // namespace nimbra::native
