// The level table, normalisation, selection and allowed data types.
#include "native/privacy/upload_privacy.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

using protocol::Value;

Value json(std::string_view text) {
    auto v = protocol::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

UploadPrivacySettings normalized(std::string_view text) {
    Value v = json(text);
    return NormalizeUploadPrivacy(&v);
}

UploadPrivacySettings archive(std::vector<std::string> ids, int64_t revision = 1) {
    UploadPrivacySettings s;
    s.revision = revision;
    s.level = "conversation-archive";
    s.includeFullConversations = true;
    s.sessionIds = std::move(ids);
    s.updatedAt = "2026-01-02T03:04:05.006Z";
    return s;
}

std::string code(const Result<UploadPrivacySettings>& r) {
    return r ? "ok" : std::string(r.error().code());
}

TEST(UploadPrivacyLevels, ListsTheFourLevelsWithTheirTitlesAndDataTypes) {
    auto levels = UploadPrivacyLevels();
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[0].title, "只存本机");
    EXPECT_EQ(levels[1].title, "履历概况");
    EXPECT_EQ(levels[2].title, "选定工作内容");
    EXPECT_EQ(levels[3].title, "完整会话可选");
    EXPECT_EQ(
        *protocol::Encode(levels[0]),
        R"({"id":"local-only","number":1,"title":"只存本机","titleEn":"Local only","description":"不允许上传本地工作资料。","defaultSelected":true,"dataTypes":[]})");
    EXPECT_EQ(levels[1].dataTypes, (std::vector<std::string>{"history-metadata", "environment-versions"}));
    const std::vector<std::string> five = {"history-metadata", "environment-versions", "work-summary", "work-content",
                                           "work-artifact"};
    EXPECT_EQ(levels[2].dataTypes, five);
    EXPECT_EQ(levels[3].dataTypes, five);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(levels[i].number, static_cast<int64_t>(i + 1));
        EXPECT_EQ(levels[i].defaultSelected, i == 0);
    }
    EXPECT_EQ(levels[3].titleEn, "Optional conversation archive");
    EXPECT_EQ(levels[3].description, "完整会话仍默认排除；另行启用并选定会话后才允许该范围，凭据始终排除。");
}

TEST(NormalizeUploadPrivacy, GivesTheDefaultForNothingAndForAnUnknownLevel) {
    const auto defaults = NormalizeUploadPrivacy(nullptr);
    EXPECT_EQ(*protocol::Encode(defaults),
              R"({"version":1,"revision":0,"level":"local-only","includeFullConversations":false,"sessionIds":[]})");
    EXPECT_EQ(normalized(R"({"level":"everything","revision":7,"updatedAt":"x"})"), defaults);
    EXPECT_EQ(normalized(R"([1,2])"), defaults);
    EXPECT_EQ(normalized(R"({"revision":7})"), defaults);
}

TEST(NormalizeUploadPrivacy, ReadsRevisionsAsWholeSafeNumbersOnly) {
    const std::pair<std::string_view, int64_t> cases[] = {
        {"3.0", 3},
        {"1e3", 1000},
        {"9007199254740991", 9007199254740991},
        {"9007199254740992", 0},
        {"-1", 0},
        {"2.5", 0},
        {"\"5\"", 0},
        {"true", 0},
    };
    for (const auto& [text, want] : cases) {
        auto s = normalized(std::string(R"({"level":"work-content","revision":)") + std::string(text) + "}");
        EXPECT_EQ(s.revision, want) << text;
        EXPECT_EQ(s.level, "work-content");
    }
}

TEST(NormalizeUploadPrivacy, TrimsDropsAndCapsSessionIds) {
    auto s = normalized(
        R"({"level":"conversation-archive","includeFullConversations":true,"sessionIds":[" a ","a","",5,"b"],"updatedAt":"t"})");
    EXPECT_TRUE(s.includeFullConversations);
    EXPECT_EQ(s.sessionIds, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.updatedAt, "t");

    auto off = normalized(R"({"level":"conversation-archive","sessionIds":["a","b"]})");
    EXPECT_FALSE(off.includeFullConversations);
    EXPECT_TRUE(off.sessionIds.empty());
    auto lower = normalized(R"({"level":"work-content","includeFullConversations":true,"sessionIds":["a"]})");
    EXPECT_FALSE(lower.includeFullConversations);
    EXPECT_TRUE(lower.sessionIds.empty());

    // 513 units before trimming, 511 after: dropped.
    Value longId = json(R"({"level":"conversation-archive","includeFullConversations":true})");
    protocol::Array ids{Value(" " + std::string(511, 'x') + " "), Value(std::string(512, 'y'))};
    for (int i = 0; i < 600; ++i) ids.push_back(Value("s" + std::to_string(i)));
    longId.object()["sessionIds"] = Value(ids);
    auto capped = NormalizeUploadPrivacy(&longId);
    ASSERT_EQ(capped.sessionIds.size(), 500u);
    EXPECT_EQ(capped.sessionIds[0], std::string(512, 'y'));
    EXPECT_EQ(capped.sessionIds[499], "s498");
}

TEST(SelectUploadPrivacy, RefusesInvalidChoicesWithTheirCodes) {
    const UploadPrivacySettings defaults;
    auto select = [&](const UploadPrivacySettings& cur, UploadPrivacySelection sel) {
        return code(SelectUploadPrivacy(cur, sel, "t"));
    };
    EXPECT_EQ(select(defaults, {.level = "all"}), "upload_privacy_level_invalid");
    EXPECT_EQ(select(defaults, {.level = "work-content", .includeFullConversations = true}),
              "upload_privacy_conversation_level_required");
    EXPECT_EQ(select(defaults, {.level = "conversation-archive", .includeFullConversations = true}),
              "upload_privacy_session_scope_required");
    EXPECT_EQ(select(defaults, {.level = "conversation-archive",
                                .includeFullConversations = true,
                                .sessionIds = std::vector<std::string>{" "}}),
              "upload_privacy_session_scope_invalid");
    EXPECT_EQ(select(defaults, {.level = "conversation-archive",
                                .includeFullConversations = true,
                                .sessionIds = std::vector<std::string>{" " + std::string(511, 'x') + " "}}),
              "upload_privacy_session_scope_invalid");
    std::vector<std::string> many;
    for (int i = 0; i < 501; ++i) many.push_back("s" + std::to_string(i));
    EXPECT_EQ(select(defaults, {.sessionIds = many}), "upload_privacy_session_scope_invalid");
    auto r = SelectUploadPrivacy(defaults, {.level = "all"}, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 409);
}

TEST(SelectUploadPrivacy, ChangesRaiseTheRevisionAndSameChoicesKeepEverything) {
    const auto current = archive({"a", "b"}, 4);
    auto same = SelectUploadPrivacy(current, {.sessionIds = std::vector<std::string>{"b", " a", "b"}}, "later");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, current);

    auto lower = SelectUploadPrivacy(current, {.level = "work-content"}, "later");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->revision, 5);
    EXPECT_EQ(lower->level, "work-content");
    EXPECT_FALSE(lower->includeFullConversations);
    EXPECT_TRUE(lower->sessionIds.empty());
    EXPECT_EQ(lower->updatedAt, "later");

    auto reordered = SelectUploadPrivacy(archive({"a"}), {.sessionIds = std::vector<std::string>{"c", "a"}}, "");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->sessionIds, (std::vector<std::string>{"c", "a"}));
    EXPECT_FALSE(reordered->updatedAt);

    // Session ids alone while full conversations are off change nothing.
    UploadPrivacySettings work;
    work.level = "work-content";
    work.revision = 2;
    work.updatedAt = "then";
    auto idsOnly = SelectUploadPrivacy(work, {.sessionIds = std::vector<std::string>{"x"}}, "now");
    ASSERT_TRUE(idsOnly);
    EXPECT_EQ(*idsOnly, work);

    // A local-only choice on the defaults is no change (revision stays 0).
    auto first = SelectUploadPrivacy({}, {.level = "local-only", .includeFullConversations = false}, "now");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revision, 0);
    EXPECT_FALSE(first->updatedAt);
}

TEST(AllowedUploadDataTypes, FollowsTheLevelAndTheFullConversationFlag) {
    UploadPrivacySettings s;
    EXPECT_TRUE(AllowedUploadDataTypes(s).empty());
    s = archive({"a"});
    EXPECT_EQ(AllowedUploadDataTypes(s),
              (std::vector<std::string>{"history-metadata", "environment-versions", "work-summary", "work-content",
                                        "work-artifact", "full-conversation"}));
    s.sessionIds.clear();  // the flag without a session does not hold
    EXPECT_EQ(AllowedUploadDataTypes(s).size(), 5u);
    s.level = "made-up";
    EXPECT_TRUE(AllowedUploadDataTypes(s).empty());
}

}  // namespace
}  // namespace nimbra::native
