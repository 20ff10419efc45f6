// The Chinese texts around a person's choice: confirmation texts, titles,
// readable input lines, deadlines, family first lines and outcome sentences.
#include "native/choice/choice_copy.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "native/choice/choice_presentation.h"

namespace nimbra::native {
namespace {

protocol::Value json(std::string_view text) {
    auto value = protocol::Parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : protocol::Value();
}

// Deadlines are shown in the local zone; the tests pin it to UTC.
class ChoiceTexts : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(ChoiceTexts, ConfirmationTextKeepsIdentityLinesForIdentityActionsOnly) {
    auto input = json(R"({"enabled": true, "nimbraId": "x"})");
    EXPECT_EQ(userChoiceMessage("nimbra_local_settings_save", input, "Save"), "保存设置\n启用：是");
    EXPECT_EQ(userChoiceMessage("nimbra_native_initialize", input, "创建身份"), "创建身份\n澄屿 ID：x\n启用：是");
    EXPECT_EQ(userChoiceMessage("nimbra_device_offer", input, ""), "接续已有身份\n澄屿 ID：x\n启用：是");
}

TEST_F(ChoiceTexts, ConfirmationTextDropsRepeatedLinesAndLinesTheMessageHolds) {
    EXPECT_EQ(
        userChoiceMessage("nimbra_x_tool", json(R"({"preview": {"title": "A", "payload": {"title": "A"}}})"), "请确认"),
        "请确认\n标题：A");
    EXPECT_EQ(userChoiceMessage("nimbra_x_tool", json(R"({"title": "A", "summary": "B"})"), "  请确认\n标题：A  \n"),
              "请确认\n标题：A\n摘要：B");
    // Member order of the input does not matter: the scope comes first, then
    // the label table decides.
    EXPECT_EQ(userChoiceMessage("nimbra_x_tool", json(R"({"title": "T", "mode": "m", "level": "private"})"), "确认"),
              "确认\n分享范围：仅自己\n标题：T\n处理方式：m");
}

// Claude Code shows a question's first three lines and folds the rest away, so
// every question says there what it allows, however long its content is.
TEST_F(ChoiceTexts, AQuestionShowsWhatItAllowsInItsFirstThreeLines) {
    struct Case {
        const char* name;
        const char* tool;
        protocol::Value input;
        std::string message;
        std::vector<std::string> firstThree;
    };
    const Case cases[] = {
        {"a help request sent to chosen members", "nimbra_help_execute_action",
         json(R"({"sessionId": "s", "operationId": "o", "preview": {"kind": "publish-task", "title": "修复构建",
                  "payload": {"summary": ")" + std::string("第一段\\n第二段\\n第三段\\n第四段") + R"(",
                  "visibility": "Shared", "recipientNames": ["安", "洛"]}}})"),
         "Publish the prepared help request.",
         {"发布求助", "接收人：安、洛", "可见范围：所选成员"}},
        {"a capsule use kept private", "nimbra_capsule_work_execute",
         json(R"({"handle": "h", "preview": {"payload": {"title": "构建缓存修复", "summary": ")" +
              std::string("第一段\\n第二段") + R"("}, "visibility": "private"}})"),
         "提交所选方法的使用内容与结果。",
         {"提交所选方法的使用内容与结果。", "可见范围：仅自己", "标题：构建缓存修复"}},
        {"a chat vote", "nimbra_chat_vote", json(R"({"roomId": "r", "proposalId": "p", "choice": "approve"})"),
         chatChoiceMessage("nimbra_chat_vote", json(R"({"choice": "approve"})"), json(R"({"title": "发布讨论"})")),
         {"对房间提议作出选择", "你的选择：同意", "对话：发布讨论"}},
    };
    for (const auto& c : cases) {
        const std::string question = userChoiceMessage(c.tool, c.input, c.message);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at != std::string::npos;) {
            std::size_t next = question.find('\n', at);
            lines.push_back(question.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 1;
        }
        ASSERT_GE(lines.size(), 3u) << c.name << "\n" << question;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), c.firstThree) << c.name << "\n" << question;
    }
}

TEST_F(ChoiceTexts, ContentLinesFollowTheTables) {
    struct Case {
        const char* input;
        std::vector<std::string> lines;
    } cases[] = {
        {R"({"recipientIds": ["x"], "recipientNames": ["Ann"]})", {"接收人：Ann"}},
        {R"({"recipientIds": ["x"], "recipientNames": []})", {"接收人：x"}},
        {R"({"title": null, "name": "", "summary": {"a": 1}})", {}},
        {R"({"autoCleanAfterDays": 30, "includeFullConversations": false})", {"包含完整会话：否", "自动清理天数：30"}},
        {R"([{"title": "A"}, {"title": "B"}])", {"标题：A", "标题：B"}},
        {R"({"sessionChoices": [{"reason": "r"}], "preview": {"goal": "g"}})", {"目标：g", "原因：r"}},
        {R"("text")", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(choiceContentLines(json(c.input), 0), c.lines) << c.input;
}

TEST_F(ChoiceTexts, ContentBelowEightLevelsIsNotShown) {
    // Depth 8 is the deepest shown: the input itself is depth 0.
    auto nested = [](int levels) {
        std::string text = R"({"title": "deep"})";
        for (int i = 0; i < levels; ++i) text = R"({"preview": )" + text + "}";
        return text;
    };
    EXPECT_EQ(choiceContentLines(json(nested(8)), 0), std::vector<std::string>{"标题：deep"});
    EXPECT_TRUE(choiceContentLines(json(nested(9)), 0).empty());
}

TEST_F(ChoiceTexts, DisplayValues) {
    EXPECT_EQ(choiceDisplayValue(json(R"(["public", {"a": 1}, true])")), "公开、是");
    EXPECT_EQ(choiceDisplayValue(json(R"({"a": 1})")), "");
    EXPECT_EQ(choiceDisplayValue(json(R"("local-only")")), "仅本机");
    EXPECT_EQ(choiceDisplayValue(json(R"("custom")")), "custom");
    EXPECT_EQ(choiceDisplayValue(json("1.50")), "1.50");
    EXPECT_EQ(choiceDisplayValue(json(R"([null, "", "Shared"])")), "所选成员");
}

TEST_F(ChoiceTexts, DeadlinesReadSecondsUpToTenToTheTwelfthThenMilliseconds) {
    EXPECT_EQ(choiceDeadline(json("1000000000000")), "33658/09/27 01:46 UTC");
    EXPECT_EQ(choiceDeadline(json("1000000000001")), "2001/09/09 01:46 UTC");
    EXPECT_EQ(choiceDeadline(json("1700000000")), "2023/11/14 22:13 UTC");
    for (const char* empty : {"0", "-5", R"("1700000000")", R"("soon")", "1.5", "null"})
        EXPECT_EQ(choiceDeadline(json(empty)), "") << empty;
}

TEST_F(ChoiceTexts, Titles) {
    struct Case {
        const char* tool;
        const char* input;
        const char* title;
    } cases[] = {
        {"nimbra_chat_send", "{}", "确认对话操作"},
        {"nimbra_contact_work_execute", "{}", "确认联系操作"},
        {"nimbra_something_else", "{}", "确认操作"},
        {"nimbra_local_archive_configure", "{}", "设置会话保存"},
        {"nimbra_identity_thing", "{}", "确认身份设置操作"},
        {"nimbra_help_execute_action", R"({"preview": {"kind": "task-event", "payload": {"event": {"kind": "zzz"}}}})",
         "更新求助"},
        {"nimbra_help_execute_action",
         R"({"preview": {"kind": "task-event", "payload": {"event": {"kind": "apply"}}}})", "发送协助意向"},
        {"nimbra_help_execute_action", R"({"preview": {"kind": "context-grant"}})", "分享材料"},
        {"nimbra_help_execute_action", R"({"preview": {"kind": "other"}})", "确认所选操作"},
        {"nimbra_help_execute_action", "null", "确认所选操作"},
    };
    for (const auto& c : cases) EXPECT_EQ(userChoiceTitle(c.tool, json(c.input)), c.title) << c.tool << " " << c.input;
}

TEST_F(ChoiceTexts, OutcomeSentences) {
    struct Case {
        const char* result;
        const char* text;
    } cases[] = {
        {R"({"state": "committed", "settings": {}})", "设置已保存。"},
        {R"({"initialized": true, "state": "failed"})", "澄屿身份已准备好。"},
        {R"({"initialized": "true", "state": "linked"})", "澄屿账户已关联。"},
        {R"({"state": "in-progress"})", "正在处理。"},
        {R"({"state": "accepted"})", "对方已接收请求。"},
        {R"({"state": "declined"})", "已取消。"},
        {R"({"state": "rejected"})", "操作未完成。"},
        {R"({"settings": null, "other": 1})", "处理结果已返回。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(userChoiceOutcome(json(c.result)), c.text) << c.result;
        // The same result built as pre-encoded JSON reads alike.
        EXPECT_EQ(userChoiceOutcome(protocol::Value(protocol::Raw{c.result})), c.text) << "pre-encoded " << c.result;
    }
    // Readable lines of the result come before the fallback sentence.
    std::string lines = userChoiceOutcome(json(R"({"title": "周报"})"));
    EXPECT_NE(lines, "处理结果已返回。");
    EXPECT_NE(lines.find("周报"), std::string::npos);
}

TEST_F(ChoiceTexts, ChatFirstLines) {
    EXPECT_EQ(chatChoiceMessage("nimbra_chat_propose",
                                json(R"({"action": "retention", "retentionDays": 30, "persistent": false})"),
                                json(R"({"title": "R"})")),
              "发起提议：调整消息保存时间\n消息保存 30 天\n按普通期限保留此房间\n对话：R");
    EXPECT_EQ(chatChoiceMessage("nimbra_chat_propose",
                                json(R"({"action": "join-rule", "joinRule": {"mode": "open"}, "targetSubjectId": "S",
                                         "retentionDays": 0, "title": "own", "expiresAt": 1700000000})"),
                                json(R"({"title": ""})")),
              "发起提议：调整加入规则\n加入方式：开放加入\n相关成员：S\n对话：own\n有效至：2023/11/14 22:13 UTC");
    EXPECT_EQ(chatChoiceMessage("nimbra_chat_vote", json(R"({"choice": "maybe"})"), json("null")),
              "对房间提议作出选择\n你的选择：");
    EXPECT_EQ(chatChoiceMessage("nimbra_chat_agent_grant", json(R"({"mode": "draft", "primaryResponder": true})"),
                                json("{}")),
              "允许你的 AI 在这段对话中读取消息和起草回复\n由这个 AI 优先回复");
    EXPECT_EQ(chatChoiceMessage("nimbra_chat_accept_invitation", json(R"({"accept": "yes"})"), json("{}")),
              "谢绝房间邀请");
    EXPECT_EQ(chatChoiceMessage("nimbra_chat_send", json("{}"), json(R"({"title": "R"})")), "对话：R");
}

TEST_F(ChoiceTexts, WatchAndConsentFirstLines) {
    EXPECT_EQ(watchChoiceMessage("nimbra_watch_start", json(R"({"purpose": ""})"), json(R"({"purpose": "跟进"})"),
                                 json(R"({"title": "R"})")),
              "开始关注这段对话\n对话：R\n关注内容：跟进");
    EXPECT_EQ(authorizationChoiceMessage(
                  json(R"({"action": "forum.post.publish", "visibility": "Shared", "viewers": ["A", "B"],
                           "expiresAt": 1700000000000})"),
                  json(R"({"title": "T", "text": "正文一", "body": "正文二", "purpose": ""})")),
              "发布帖子\n可见范围：仅所选接收人\n接收人：A、B\n标题：T\n正文：正文一\n正文：正文二\n有效至：2023/11/14 "
              "22:13 UTC");
    EXPECT_EQ(authorizationChoiceMessage(json(R"({"action": "x", "viewers": ["A", 1]})"), json("{}")), "");
}

}  // namespace
}  // namespace nimbra::native
