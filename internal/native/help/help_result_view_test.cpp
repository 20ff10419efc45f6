// Help results: the error of every code, the per-tool view of values and of
// the person-choice gate's results, and the session view.
#include "native/help/help_result_view.h"

#include <gtest/gtest.h>

#include "jstext/jstext.h"
#include "native/help/help_view.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kDefault = "reread-local-session-and-original-receipt-before-retrying-writes";

Value decoded(std::string_view json) {
    return *jstext::DecodeJSON(json);
}

std::string encoded(const Value& value) {
    return *jstext::EncodeJSON(value);
}

Value errorObject(const mcp::CallToolResult& result) {
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.content.size(), 1u);
    return decoded(result.content.at(0).text);
}

TEST(HelpToolError, AnswersEveryCodeWithItsHintAndMessage) {
    struct Code {
        std::string_view code, recovery, message;
    } codes[] = {
        {"help_operation_failed", kDefault, "本次操作未完成。"},
        {"help_operation_invalid", kDefault, "操作内容不符合要求。"},
        {"help_source_invalid", kDefault, "未能读取来源资料。"},
        {"help_task_already_linked", kDefault, "当前会话已经关联求助。"},
        {"help_acknowledged_task_required", kDefault, "请先确认已发布的求助。"},
        {"help_task_mismatch", kDefault, "所选求助与当前会话不一致。"},
        {"help_original_task_mismatch", "use-original-task-reference", "原工作与当前操作不一致。"},
        {"help_action_payload_too_large", kDefault, "这次操作的内容过长。"},
        {"help_context_unavailable", kDefault, "当前材料不可读取。"},
        {"help_participation_unavailable", "refresh-original-task-and-current-participation", "当前参与安排不可读取。"},
        {"help_invitation_unavailable", kDefault, "当前邀请不可读取。"},
        {"help_reuse_source_required", "query-current-capsule-or-history-source", "请先读取可用的方法或经验来源。"},
        {"help_selected_offer_required", kDefault, "请先选择帮助方式。"},
        {"help_session_changed", "reread-session-and-use-current-revision", "求助会话已更新，请重新读取。"},
        {"help_session_not_found", "locate-original-local-session-do-not-republish", "没有找到这份本机求助会话。"},
        {"help_identity_changed", "restore-original-identity-before-reading-session", "当前身份与这份求助不一致。"},
        {"help_endpoint_changed", "restore-original-service-before-retrying", "当前连接的服务与这份求助不一致。"},
        {"help_scope_mismatch", "use-original-identity-and-service", "当前身份或服务与原操作不一致。"},
        {"help_basis_not_observed", "query-current-source-before-composing", "请先读取当前来源，再引用它。"},
        {"help_participant_not_observed", "query-actual-participant-source", "请先读取该参与者及其来源。"},
        {"help_selection_refresh_required", "refresh-source-and-review-selection", "所选来源需要重新读取。"},
        {"help_selected_offer_immutable", "retain-selected-snapshot-or-explicitly-deselect-before-editing",
         "已选帮助内容不能直接改写，请先取消选择。"},
        {"help_reconcile_original_operation", "reconcile-original-operation-do-not-resubmit", "这次操作的结果尚未确认。"},
        {"help_operation_conflict", "retain-original-operation-id-and-bytes", "操作标识与原内容不一致。"},
        {"help_action_unavailable", "locate-original-session-and-operation-do-not-create-another-id",
         "没有找到这次操作。"},
        {"help_action_preview_changed", "reread-exact-action-preview-before-authorization",
         "操作内容已变化，请重新预览。"},
        {"help_authorization_preview_changed",
         "reread-original-preview-and-use-its-current-authorization-request-id", "授权选择已变化，请重新预览。"},
        {"help_authorization_refresh_required",
         "prepare-same-business-operation-and-unchanged-bytes-for-a-fresh-exact-authorization",
         "原授权已过期，需要重新确认。"},
        {"help_authorization_renewal_requires_absence", "reconcile-original-receipt-before-renewing-authorization",
         "续授权前请先核对原操作结果。"},
        {"help_receipt_mismatch", "reconcile-original-operation-do-not-resubmit", "服务回执与原操作不一致。"},
        {"help_receipt_unavailable", "restore-task-client-and-reconcile-original-operation", "暂未取得处理结果。"},
        {"help_task_version_changed", "refresh-current-task-before-preparing-new-bytes", "求助已有更新，请重新读取。"},
        {"help_participation_version_changed", "refresh-current-participation-before-preparing-new-bytes",
         "参与安排已有更新，请重新读取。"},
        {"help_context_material_changed", "reread-original-grant-material-hash", "材料已变化，请重新读取。"},
        {"help_local_storage_full", "retain-pending-receipts-and-review-local-storage", "本机存储空间不足。"},
        {"help_exact_authorization_unavailable", "use-a-connected-current-device-with-a-user-choice-surface",
         "当前设备无法完成这次确认。"},
        {"help_task_client_unavailable", "restore-task-client-before-publication", ""},
        {"help_context_expired", "prepare-new-context-scope-after-current-source-and-participation-review", ""},
        {"help_action_scope_changed", "refresh-task-recipient-and-material-scope-before-new-preview", ""},
        {"help_context_scope_changed", "refresh-current-participation-and-material-permission", ""},
        {"help_selected_participant_mismatch", "use-the-participant-in-the-actual-selected-source", ""},
        {"help_action_target_mismatch", "use-the-original-task-and-participation-reference", ""},
        {"native_remote_input_invalid", kDefault, ""},
        {"internal_error", kDefault, ""},
    };
    for (const auto& c : codes) {
        Value answer = errorObject(helpToolError(fault::Error(std::string(c.code), 409)));
        const std::string expected = c.code == "internal_error" ? "native_connection_unavailable" : std::string(c.code);
        EXPECT_EQ(*answer.findString("error"), expected);
        EXPECT_EQ(*answer.findString("recovery"), c.recovery) << c.code;
        EXPECT_FALSE(answer.find("automaticRetryAuthorized")->asBool());
        EXPECT_FALSE(answer.find("remoteOperationsCanceled")->asBool());
        if (c.message.empty())
            EXPECT_FALSE(answer.find("message")) << c.code;
        else
            EXPECT_EQ(*answer.findString("message"), c.message) << c.code;
    }
    Value plain = errorObject(helpToolError(fault::Error::plain("disk on fire")));
    EXPECT_EQ(encoded(plain), R"({"automaticRetryAuthorized":false,"error":"native_connection_unavailable",)"
                              R"("recovery":")" + std::string(kDefault) + R"(","remoteOperationsCanceled":false})");
}

TEST(HelpMCPView, LeavesOutWhatEachToolHasNoUseFor) {
    const std::string session = R"({"id":"s","paths":[],"warnings":[],"requestDefaults":{},"activeEntries":[],)"
                                R"("queries":[],"basis":[],"offers":[],"pauseState":"active"})";
    struct Case {
        std::string_view tool;
        std::string value, shown;
    } cases[] = {
        {"nimbra_help_get", session, R"({"basis":[],"id":"s","offers":[],"pauseState":"active","queries":[]})"},
        {"nimbra_help_return", R"({"session":)" + session + R"(,"handoff":{"x":1}})",
         R"({"handoff":{"x":1},"session":{"id":"s","pauseState":"active"}})"},
        {"nimbra_help_review", R"({"session":)" + session + "}",
         R"({"session":{"basis":[],"id":"s","offers":[],"pauseState":"active","queries":[]}})"},
        {"nimbra_help_action_preview", R"({"prepareInput":{"payloadJson":"{}","kind":"k"},"state":"prepared"})",
         R"({"prepareInput":{"kind":"k"},"state":"prepared"})"},
        {"nimbra_help_prepare_action", R"({"prepareInput":{"payloadJson":"{}"},"state":"prepared"})",
         R"({"state":"prepared"})"},
        {"nimbra_help_execute_action",
         R"({"operation":{"prepareInput":{"payloadJson":"{}"}},"preview":{"preview":{"prepareInput":{"payloadJson":"{}","a":1}}}})",
         R"({"operation":{},"preview":{"preview":{"prepareInput":{"a":1}}}})"},
        {"nimbra_help_forget", session, encoded(decoded(session))},
        {"nimbra_help_query", R"([1])", "[1]"},
    };
    for (const auto& c : cases) {
        const Value value = decoded(c.value);
        const std::string before = encoded(value);
        EXPECT_EQ(encoded(helpMCPView(c.tool, value)), c.shown) << c.tool;
        EXPECT_EQ(encoded(value), before) << c.tool;
    }
}

TEST(HelpProjectReviewResult, TurnsTheGatesFailuresIntoHelpErrors) {
    mcp::CallToolResult refused{.content = {mcp::Content{.text = R"({"error":"native_choice_changed_or_expired"})"}},
                                .isError = true};
    auto projected = helpProjectReviewResult("nimbra_help_execute_action", refused);
    ASSERT_TRUE(projected && *projected);
    Value answer = errorObject(**projected);
    EXPECT_EQ(*answer.findString("error"), "native_choice_changed_or_expired");
    EXPECT_EQ(*answer.findString("recovery"), kDefault);
    EXPECT_FALSE(answer.find("message"));

    mcp::CallToolResult done{.content = {mcp::Content{.text = R"({"operation":{"prepareInput":{"payloadJson":"x"}}})",
                                                      .annotations = Value(true)}}};
    projected = helpProjectReviewResult("nimbra_help_execute_action", done);
    ASSERT_TRUE(projected && *projected);
    EXPECT_EQ((*projected)->content[0].text, R"({"operation":{}})");
    EXPECT_TRUE((*projected)->content[0].annotations);

    mcp::CallToolResult broken{.content = {mcp::Content{.text = "not json"}}};
    EXPECT_FALSE(helpProjectReviewResult("nimbra_help_execute_action", broken));
    EXPECT_FALSE(*helpProjectReviewResult("nimbra_help_execute_action", std::nullopt));
}

TEST(HelpView, DescribesPathsAndWhetherOffersAreStillObserved) {
    Value empty = helpView(decoded(R"({"id":"s"})"));
    EXPECT_EQ(encoded(*empty.find("paths")),
              R"([{"offerIds":[],"path":"continue-current-ai","state":"no-concrete-option-known","supported":true},)"
              R"({"offerIds":[],"path":"capsule-or-history","state":"no-concrete-option-known","supported":true},)"
              R"({"offerIds":[],"path":"open-assistance","state":"no-concrete-option-known","supported":true},)"
              R"({"offerIds":[],"path":"bounty-or-expert","state":"no-concrete-option-known","supported":true}])");
    EXPECT_EQ(encoded(*empty.find("offers")), "[]");

    const Value record = decoded(
        R"({"queries":[{"state":"ready","basisKeys":["a"]},{"state":"failed","basisKeys":["b"]}],)"
        R"("offers":[{"id":"o1","path":"open-assistance","basisKeys":["a"]},{"id":"o2","path":"open-assistance","basisKeys":["a","b"]}]})");
    const std::string before = encoded(record);
    Value view = helpView(record);
    EXPECT_EQ(encoded(record), before);
    const auto& offers = view.find("offers")->array();
    EXPECT_EQ(*offers[0].findString("sourceStatus"), "last-query-reference");
    EXPECT_EQ(*offers[1].findString("sourceStatus"), "refresh-required");
    EXPECT_EQ(encoded(view.find("paths")->array()[2]),
              R"({"offerIds":["o1","o2"],"path":"open-assistance","state":"options-described","supported":true})");
    EXPECT_EQ(helpKnown(record), (std::set<std::string>{"a"}));
}

}  // namespace
}  // namespace nimbra::native
