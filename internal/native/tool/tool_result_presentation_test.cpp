// Readable lines of tool results.
#include "native/tool/tool_result_presentation.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

struct Case {
    const char* name;
    const char* json;
    bool isError;
    std::vector<std::string> want;
};

TEST(Presentation, ReadableLines) {
    const Case cases[] = {
        {"state label", R"({"state":"pending"})", false, {"正在处理。"}},
        {"status when state is unknown to the table", R"({"state":"weird","status":"paused"})", false, {"已暂停。"}},
        {"state wins over status", R"({"state":"active","status":"paused"})", false, {"进行中。"}},
        {"account access replaces the state line",
         R"({"state":"pending","accountAccess":{"kind":"official-account","state":"ready"}})", false,
         {"在线账户：已关联。"}},
        {"empty array", "[]", false, {"没有返回条目。"}},
        {"object with empty items", R"({"items":[]})", false, {"没有返回条目。"}},
        {"text", R"("hello")", false, {"hello"}},
        {"number keeps its text", "1.50", false, {"1.50"}},
        {"boolean", "false", false, {"false"}},
        {"null", "null", false, {}},
        {"blank title", R"({"title":"   "})", false, {}},
        {"container before title by name order", R"({"title":"T","items":[{"summary":"S","title":"A"}]})", false,
         {"摘要：S", "标题：A", "标题：T"}},
        {"list of texts and numbers", R"({"tools":["x",2]})", false, {"工具：x、2"}},
        {"list with an object", R"({"tools":["x",{}]})", false, {}},
        {"reply object walks in", R"({"reply":{"body":"B"}})", false, {"正文：B"}},
        {"reply text is labelled", R"({"reply":"R"})", false, {"回复：R"}},
        {"browser login replaces everything",
         R"({"state":"user-choice-needs-browser","url":"https://x/y","reason":"official-account-login","title":"T"})",
         false, {"登录澄屿账户并确认本机身份：\nhttps://x/y", "标题：T"}},
        {"browser page follows the state line", R"({"state":"user-choice-needs-browser","url":"https://x"})", false,
         {"等待你的选择。", "打开页面完成选择：\nhttps://x"}},
        {"initialized and service access",
         R"({"initialized":true,"serviceAccess":{"state":"local-only"},"access":{"kind":"service","state":"ready"}})",
         false, {"本机初始化已完成。", "已接入澄屿。"}},
        {"search results",
         R"({"queryDoesNotPublish":true,"results":[{"kind":"search-v2","state":"ready","data":{"items":[{"title":"A"}]}},)"
         R"({"kind":"participant-v2","state":"empty"},{"state":"failed"},"junk"]})",
         false, {"相关资料：找到 1 项。", "标题：A", "相关参与者：本次没有找到匹配结果。", "资料：暂未查到结果，请稍后再试。"}},
        {"linked", R"({"state":"linked"})", false, {"澄屿账户已关联。"}},
        {"unknown error code", R"({"error":"local_archive_input_invalid","title":"T"})", true,
         {"这次操作遇到问题，原因尚不明确。"}},
        {"timeout not confirmed", R"({"error":"request_timeout","mayNeedReceiptReconciliation":true})", true,
         {"请求超时，尚未收到结果。", "结果尚未确认。"}},
        {"unknown state not confirmed", R"({"error":"native_request_transport_failed","state":"unknown"})", true,
         {"连接中断，尚未收到结果。", "结果尚未确认。"}},
        {"work history without an identity", R"({"error":"local_work_identity_required"})", true,
         {"当前设备尚未准备所需的身份，工作记录暂时无法读写。"}},
        {"help query sentence", R"({"error":"help_query_input_invalid"})", true,
         {"查找帮助只需提供问题关键词，例如 {\"query\":\"问题关键词\"}。按来源查询时请使用工具说明中的请求格式。"}},
        {"non-object error", "[1]", true, {"这次操作遇到问题，原因尚不明确。"}},
        {"stopped connection", R"({"error":"native_connection_choice_required"})", true,
         {"与服务的连接已停止，或还没有选定要连接的身份。请先用 nimbra_native_connect 连接，再重试这次操作。"}},
        {"changed selection", R"({"error":"native_connection_selection_changed"})", true,
         {"这次操作进行中，连接所选的身份、设备或连接本身发生了变化，操作已停止。请重试；若是写入，先读取它的结果或回执，确认是否已完成。"}},
        {"changed session", R"({"error":"device_management_native_connection_changed"})", true,
         {"这次操作进行中，与服务的会话结束或被更换了，操作已停止。请重试；若是写入，先读取它的结果或回执，确认是否已完成。"}},
    };
    for (const auto& c : cases) {
        auto value = protocol::Parse(c.json);
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(nativeResultLines(*value, c.isError), c.want) << c.name;
    }
}

}  // namespace
}  // namespace nimbra::native
