// The identity scope of a choice, its re-check before a chosen write, and the
// archive choice's confirmation text.
#include "native/choice/choice_scope.h"
#include "native/choice/choice_copy.h"

#include <gtest/gtest.h>

#include "native/store/native_record.h"
#include "native/store/sqlite.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using test::TempDir;

constexpr std::string_view kEndpoint = "https://service.example";

void writeRecord(const TempDir& tmp, const std::string& key, std::string_view json) {
    test::writeFile(connectionRecordPath(tmp.path(), key), json);
}

Store storeOf(const TempDir& tmp, std::string_view endpoint = kEndpoint) {
    return NewStore(tmp.path(), endpoint).value();
}

TEST(ChoiceScope, ReadsOwnerEndpointDeviceAndRevision) {
    struct Case {
        const char* name;
        const char* selection;  // native-selection record, or nullptr
        const char* active;     // native-active record, or nullptr
        ChoiceScope want;
    } cases[] = {
        {"identity only", nullptr, nullptr, {"XQID-LOCAL", std::string(kEndpoint), "", 0}},
        {"selection",
         R"({"version":1,"revision":3,"active":{"subjectId":"XQID-S","deviceId":"dev-1"},"permission":{}})",
         nullptr,
         {"XQID-S", std::string(kEndpoint), "dev-1", 3}},
        {"selection wins over the older record",
         R"({"version":1,"revision":2,"active":null,"permission":null})",
         R"({"subjectId":"XQID-A","deviceId":"dev-a"})",
         {"XQID-LOCAL", std::string(kEndpoint), "", 2}},
        {"device id not a text",
         R"({"version":1,"revision":4,"active":{"subjectId":"XQID-S","deviceId":5},"permission":{}})",
         nullptr,
         {"XQID-S", std::string(kEndpoint), "", 4}},
        {"older active record",
         nullptr,
         R"({"subjectId":"XQID-A","deviceId":"dev-a"})",
         {"XQID-A", std::string(kEndpoint), "dev-a", 0}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL"})");
        if (c.selection) writeRecord(tmp, "native-selection:" + std::string(kEndpoint), c.selection);
        if (c.active) writeRecord(tmp, "native-active:" + std::string(kEndpoint), c.active);
        auto scope = choiceScope(Context::background(), storeOf(tmp));
        ASSERT_TRUE(scope.has_value()) << c.name << ": " << scope.error().text();
        EXPECT_EQ(*scope, c.want) << c.name;
    }
}

TEST(ChoiceScope, FailsWithTheOwnerLookupAndTheRecordReader) {
    TempDir journal;
    test::writeFile(journal / ".nimbra-initialization.json", "{}");
    EXPECT_EQ(choiceScope(Context::background(), storeOf(journal)).error().code(),
              "local_work_identity_recovery_required");

    TempDir broken;
    writeRecord(broken, "native-active:" + std::string(kEndpoint), R"({"deviceId": "a"} {"deviceId": "b"})");
    EXPECT_EQ(choiceScope(Context::background(), storeOf(broken)).error().code(), "native_record_invalid");
}

TEST(ChoiceScope, VerifyRefusesAnyChangeOfTheBinding) {
    TempDir tmp;
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL"})");
    Store store = storeOf(tmp);
    const ChoiceScope chosen = choiceScope(Context::background(), store).value();

    auto verify = [&](std::optional<ChoiceScope> expected) {
        return store.With(Context::background(), Access::Write,
                          [&](const std::string& directory) { return verifyChoiceWithin(store, directory, expected); });
    };
    EXPECT_TRUE(verify(chosen).has_value());
    EXPECT_TRUE(verify(std::nullopt).has_value());

    writeRecord(tmp, "native-selection:" + std::string(kEndpoint),
                R"({"version":1,"revision":1,"active":null,"permission":null})");
    auto changed = verify(chosen);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code(), "native_choice_binding_changed");
    EXPECT_EQ(changed.error().status(), 409);
}

TEST(ChoiceScope, VerifyWithoutExpectedScopeReadsNothing) {
    TempDir tmp;
    test::writeFile(tmp / ".nimbra-reset.json", "{}");  // any read of the owner would fail
    Store store = storeOf(tmp);
    auto r = store.With(Context::background(), Access::Read, [&](const std::string& directory) {
        return verifyChoiceWithin(store, directory, std::nullopt);
    });
    EXPECT_TRUE(r.has_value());
}

// A work history with one titled session and one with a newer summary.
void writeHistory(const TempDir& tmp) {
    const std::string path = tmp / "work-history/history.sqlite";
    test::writeFile(path, "");
    auto db = openSQLite(path, Access::Write).value();
    ASSERT_TRUE(db.exec(R"(
        CREATE TABLE work_sessions (id TEXT, owner_id TEXT, host TEXT, session_id TEXT, title TEXT);
        CREATE TABLE work_summaries (work_id TEXT, revision INTEGER, title TEXT);
        INSERT INTO work_sessions VALUES ('w1', 'XQID-LOCAL', 'codex', 's1', '会话一');
        INSERT INTO work_sessions VALUES ('w2', 'XQID-LOCAL', 'codex', 's2', '旧标题');
        INSERT INTO work_sessions VALUES ('w3', 'XQID-OTHER', 'codex', 's3', '别人的');
        INSERT INTO work_sessions VALUES ('w4', 'XQID-LOCAL', 'claude', 's4', '');
        INSERT INTO work_summaries VALUES ('w2', 1, '第一版');
        INSERT INTO work_summaries VALUES ('w2', 2, '最新总结');
    )")
                    .has_value());
}

TEST(ArchiveChoiceMessage, FiveLinesWithoutSessions) {
    TempDir tmp;
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL"})");
    ArchiveInput input{.enabled = false, .sessions = std::vector<ArchiveSession>{}};
    EXPECT_EQ(archiveChoiceMessage(Context::background(), storeOf(tmp, ""), input).value(),
              "保存本机原会话范围，不上传，也不启动模型。\n会话范围：无\n自动清理：不启用。\n后续采集：关闭\n"
              "不删除宿主自己的会话，不改变云端副本。");
}

TEST(ArchiveChoiceMessage, NamesSessionsBySummaryWorkTitleOrSessionId) {
    TempDir tmp;
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL"})");
    writeHistory(tmp);
    ArchiveInput input{.nimbraId = "XQID-LOCAL",
                       .enabled = true,
                       .sessions =
                           std::vector<ArchiveSession>{
                               {"codex", "s2"}, {"codex", "s1"}, {"codex", "s3"}, {"claude", "s4"}, {"codex", "s9"}},
                       .autoCleanAfterDays = 30};
    EXPECT_EQ(archiveChoiceMessage(Context::background(), storeOf(tmp, ""), input).value(),
              "保存本机原会话范围，不上传，也不启动模型。\n会话范围：共 5 个，首个 codex · 最新总结\n"
              "自动清理：超过 30 天的本机原件。保存选择时会执行现有到期清理。\n后续采集：开启\n"
              "• codex · 最新总结\n• codex · 会话一\n• codex · s3\n• claude · s4\n• codex · s9\n"
              "不删除宿主自己的会话，不改变云端副本。");
}

// Claude Code shows a question's first three lines and folds the rest away:
// the whole question the gate sends names the sessions and the clean-up rule
// there, and a title cannot add lines to it.
TEST(ArchiveChoiceMessage, TheWholeQuestionShowsItsScopeInTheFirstThreeLines) {
    TempDir tmp;
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL"})");
    writeHistory(tmp);
    ASSERT_TRUE(openSQLite(tmp / "work-history/history.sqlite", Access::Write)
                    .value()
                    .exec("INSERT INTO work_sessions VALUES ('w5', 'XQID-LOCAL', 'codex', 's5', "
                          "'两行\n• codex · 伪造的一行')")
                    .has_value());
    struct Case {
        const char* name;
        std::vector<ArchiveSession> sessions;
        std::optional<int64_t> days;
        std::vector<std::string> firstThree;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt,
         {"保存本机原会话范围，不上传，也不启动模型。", "会话范围：无", "自动清理：不启用。"}},
        {"one", {{"codex", "s1"}}, 7,
         {"保存本机原会话范围，不上传，也不启动模型。", "会话范围：codex · 会话一",
          "自动清理：超过 7 天的本机原件。保存选择时会执行现有到期清理。"}},
        {"several: their count and the first", {{"codex", "s2"}, {"codex", "s1"}, {"claude", "s4"}}, 30,
         {"保存本机原会话范围，不上传，也不启动模型。", "会话范围：共 3 个，首个 codex · 最新总结",
          "自动清理：超过 30 天的本机原件。保存选择时会执行现有到期清理。"}},
        {"a title with a line break stays on its line", {{"codex", "s5"}}, std::nullopt,
         {"保存本机原会话范围，不上传，也不启动模型。", "会话范围：codex · 两行 • codex · 伪造的一行",
          "自动清理：不启用。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveInput input{.nimbraId = "XQID-LOCAL", .enabled = true, .sessions = c.sessions,
                           .autoCleanAfterDays = c.days};
        const std::string message = archiveChoiceMessage(Context::background(), storeOf(tmp, ""), input).value();
        const std::string question =
            userChoiceMessage("nimbra_local_archive_configure", protocol::ToValue(input).value(), message);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at != std::string::npos;) {
            std::size_t next = question.find('\n', at);
            lines.push_back(question.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 1;
        }
        ASSERT_GE(lines.size(), 3u) << question;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), c.firstThree) << question;
        // Nothing of the Part's text is lost below them.
        EXPECT_NE(question.find("\n后续采集：开启\n"), std::string::npos) << question;
        EXPECT_TRUE(question.find("不删除宿主自己的会话，不改变云端副本。") != std::string::npos) << question;
        if (c.sessions.size() > 1) {
            for (const auto& session : c.sessions)
                EXPECT_NE(question.find("\n• " + session.host + " · "), std::string::npos) << question;
        }
    }
}

TEST(ArchiveChoiceMessage, WithoutHistoryShowsSessionIdsAndRefusesAnotherIdentity) {
    TempDir tmp;
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL"})");
    ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", "s1"}}};
    auto text = archiveChoiceMessage(Context::background(), storeOf(tmp, ""), input);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\n会话范围：codex · s1\n"), std::string::npos) << *text;

    input.nimbraId = "XQID-OTHER";
    EXPECT_EQ(archiveChoiceMessage(Context::background(), storeOf(tmp, ""), input).error().code(),
              "local_work_identity_changed");
}

}  // namespace
}  // namespace nimbra::native
