// Capture into the conversation archive: selection, retention at the source,
// size bound, redaction before storage, duplicates and upserts.
#include <filesystem>

#include <gtest/gtest.h>

#include "native/archive/archive_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;
using Clock = std::chrono::system_clock;

class ArchiveCapture : public test::ArchiveFixture {};

TEST_F(ArchiveCapture, OnlySelectedSessionsAreStoredAndNothingIsCreatedBefore) {
    const std::string m = R"({"host":"codex","sessionId":"s1","messageId":"m1","message":{"text":"hi"}})";
    EXPECT_EQ(encoded(*capture(m)), R"({"captured":false,"reason":"not-selected"})");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "conversation-archive"));

    test::TempDir empty;  // no identity at all
    auto bare = CaptureArchiveMessage(ctx_, *NewStore(empty.path(), ""), *decodeArchiveCapture(m));
    EXPECT_EQ(encoded(*bare), R"({"captured":false,"reason":"not-selected"})");
    EXPECT_FALSE(std::filesystem::exists(empty / "conversation-archive"));

    configure({"s1"});
    EXPECT_EQ(encoded(*capture(R"({"host":"codex","sessionId":"s2","messageId":"m1"})")),
              R"({"captured":false,"reason":"not-selected"})");
    EXPECT_EQ(encoded(*capture(R"({"host":"other","sessionId":"s1","messageId":"m1"})")),
              R"({"captured":false,"reason":"not-selected"})");
    auto stored = capture(m);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(encoded(*stored),
              R"({"captured":true,"archiveSessionId":")" + sessionOf("s1") +
                  R"(","sourceKind":"host-original-with-exclusions","exclusions":[],"localOnly":true})");
    EXPECT_EQ(rows("SELECT message_id, body_json FROM archive_messages"),
              std::vector<std::string>{R"(m1|{"message":{"text":"hi"},"exclusions":[]})"});

    configure({});  // off: the session keeps its row but takes nothing more
    EXPECT_EQ(encoded(*capture(R"({"host":"codex","sessionId":"s1","messageId":"m2"})")),
              R"({"captured":false,"reason":"not-selected"})");
    EXPECT_EQ(rows("SELECT count(*) FROM archive_messages"), std::vector<std::string>{"1"});
}

TEST_F(ArchiveCapture, DuplicatesUpsertsAndWorkspaces) {
    configure({"s1"});
    const std::string base = R"({"host":"codex","sessionId":"s1","messageId":"m1",)";
    ASSERT_TRUE(capture(base + R"("message":{"z":1,"a":2},"parts":[{"type":"text"}]})"));
    ASSERT_TRUE(capture(base + R"("message":{"other":true}})"));
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"m2"})"));
    const auto state = [&] {
        return rows("SELECT revision, coalesce(workspace_id,'-'), updated_at FROM archive_sessions");
    };
    const auto before = state();

    // The same body again: a duplicate that changes nothing.
    auto again = capture(base + R"("message":{"other":true}})");
    EXPECT_EQ(encoded(*again), R"({"captured":true,"duplicate":true,"archiveSessionId":")" + sessionOf("s1") + "\"}");
    EXPECT_EQ(state(), before);

    // A changed body keeps the sequence and raises the revision.
    EXPECT_EQ(rows("SELECT sequence FROM archive_messages WHERE message_id='m1'"), std::vector<std::string>{"1"});
    ASSERT_TRUE(capture(base + R"("message":{"other":false}})"));
    EXPECT_EQ(rows("SELECT sequence, body_json FROM archive_messages WHERE message_id='m1'"),
              std::vector<std::string>{R"(1|{"message":{"other":false},"exclusions":[]})"});
    EXPECT_EQ(rows("SELECT revision FROM archive_sessions"), std::vector<std::string>{"4"});

    // The same body with a new workspace is no duplicate; the same workspace again is.
    auto moved = capture(base + R"("message":{"other":false},"workspaceId":"w1"})");
    EXPECT_EQ(moved->find("duplicate"), nullptr);
    EXPECT_EQ(rows("SELECT revision, workspace_id FROM archive_sessions"), std::vector<std::string>{"5|w1"});
    EXPECT_TRUE(capture(base + R"("message":{"other":false},"workspaceId":"w1"})")->find("duplicate"));
    // A capture without a workspace keeps the stored one.
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"m3"})"));
    EXPECT_EQ(rows("SELECT revision, workspace_id FROM archive_sessions"), std::vector<std::string>{"6|w1"});
    EXPECT_EQ(rows("SELECT group_concat(message_id || '=' || sequence) FROM (SELECT * FROM archive_messages ORDER BY "
                   "sequence)"),
              std::vector<std::string>{"m1=1,m2=2,m3=3"});
}

TEST_F(ArchiveCapture, MembersKeepTheHostsOrderAndANullMessageIsPresent) {
    configure({"s1"});
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"m1","message":null,"parts":{"b":1,"a":2}})"));
    EXPECT_EQ(rows("SELECT body_json FROM archive_messages"),
              std::vector<std::string>{R"({"message":null,"parts":{"b":1,"a":2},"exclusions":[]})"});
}

TEST_F(ArchiveCapture, CredentialsAreRedactedBeforeTheyAreStored) {
    configure({"s1"});
    auto stored = capture(R"({"host":"codex","sessionId":"s1","messageId":"m1",)"
                          R"("message":{"apiKey":"sk-live-very-secret-123456","text":"ok"}})");
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(encoded(*stored->find("exclusions")), R"([{"path":"$.message.apiKey","kind":"credential"}])");
    auto body = rows("SELECT body_json FROM archive_messages");
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].find("very-secret"), std::string::npos) << body[0];
    EXPECT_EQ(body[0], R"({"message":{"apiKey":"[excluded credential]","text":"ok"},)"
                       R"("exclusions":[{"path":"$.message.apiKey","kind":"credential"}]})");
}

std::string secondsAgo(int64_t seconds) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() -
                          seconds);
}

TEST_F(ArchiveCapture, RetentionAtTheSource) {
    configure({"s1"}, 1);
    const int64_t twoDays = 2 * 86400;
    struct Case {
        std::string message;
        bool stored;
    } cases[] = {
        {R"({"time":{"updated":)" + secondsAgo(twoDays) + "}}", false},
        {R"({"time":{"updated":)" + secondsAgo(twoDays) + "000}}", false},
        {R"({"time":{"updated":null,"created":)" + secondsAgo(twoDays) + "}}", false},
        {R"({"updatedAt":)" + secondsAgo(twoDays) + R"(,"createdAt":)" + secondsAgo(10) + "}", false},
        {R"({"createdAt":)" + secondsAgo(10) + "}", true},
        {R"({"timestamp":"2001-01-01T00:00:00+01:00"})", false},
        {R"({"timestamp":"2001-01-01T00:00:00.5Z"})", false},
        {R"({"timestamp":"two days ago"})", true},
        {R"({"timestamp":"2001-01-01 00:00:00Z"})", true},
        {R"({"createdAt":true,"timestamp":)" + secondsAgo(twoDays) + "}", true},
        {R"({"text":"no time"})", true},
        {"null", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto result = capture(R"({"host":"codex","sessionId":"s1","messageId":"m)" + std::to_string(++n) +
                              R"(","message":)" + c.message + "}");
        ASSERT_TRUE(result) << c.message << ": " << result.error().text();
        if (c.stored)
            EXPECT_EQ(encoded(*result->find("captured")), "true") << c.message << encoded(*result);
        else
            EXPECT_EQ(encoded(*result),
                      R"({"captured":false,"reason":"outside-selected-retention","sourcePreservedInHost":true})")
                << c.message;
    }
    // With a retention, a message that is no object is an internal failure.
    EXPECT_EQ(code(capture(R"({"host":"codex","sessionId":"s1","messageId":"x","message":"text"})")), "internal_error");
}

TEST_F(ArchiveCapture, MessageTimes) {
    const auto at = [](const char* json) { return archiveMessageTime(*protocol::DecodeOrdered(json)); };
    const auto ms = [](int64_t v) { return std::optional<int64_t>(v); };
    EXPECT_EQ(at(R"({"time":{"updated":999999999999}})"), ms(999999999999000));
    EXPECT_EQ(at(R"({"time":{"updated":1000000000000}})"), ms(1000000000000));
    EXPECT_EQ(at(R"({"timestamp":1700000000.1234})"), ms(1700000000123));
    EXPECT_EQ(at(R"({"timestamp":"2024-02-29T12:00:00.250-01:30"})"), ms(1709213400250));
    EXPECT_EQ(at(R"({"timestamp":"2023-02-29T12:00:00Z"})"), std::nullopt);
    EXPECT_EQ(at(R"({"time":"2024-01-01T00:00:00Z"})"), std::nullopt);
    EXPECT_EQ(at(R"({"time":{"updated":[1]}})"), std::nullopt);
    EXPECT_EQ(at(R"({"timestamp":-1e300})"), ms(std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(at(R"({"timestamp":1e300})"), ms(std::numeric_limits<int64_t>::max()));
}

TEST_F(ArchiveCapture, TheStoredBodyBound) {
    configure({"s1"});
    // {"message":{"t":"…"},"exclusions":[]} around n characters.
    const auto sized = [](std::size_t total) {
        return R"({"host":"codex","sessionId":"s1","messageId":"big","message":{"t":")" + std::string(total - 36, 'a') +
               "\"}}";
    };
    auto fits = capture(sized(kMaxArchiveBodyBytes));
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(*fits->find("captured"), Value(true));
    EXPECT_EQ(rows("SELECT length(body_json) FROM archive_messages"),
              std::vector<std::string>{std::to_string(kMaxArchiveBodyBytes)});
    EXPECT_EQ(encoded(*capture(sized(kMaxArchiveBodyBytes + 1))),
              R"({"captured":false,"reason":"message-too-large","sourcePreservedInHost":true})");
}

TEST_F(ArchiveCapture, RefusalsOfTheInput) {
    configure({"s1"});
    const std::string long513(513, 'x');
    struct Case {
        std::string json;
        const char* code;
    } cases[] = {
        {R"({"host":"","sessionId":"s1","messageId":"m"})", "local_archive_capture_invalid"},
        {R"({"host":"codex","sessionId":"s1"})", "local_archive_capture_invalid"},
        {R"({"host":"codex","sessionId":")" + long513 + R"(","messageId":"m"})", "local_archive_capture_invalid"},
        {R"({"host":"codex","sessionId":"s1","messageId":"m","workspaceId":")" + long513 + "\"}",
         "local_archive_workspace_invalid"},
        {R"({"host":"codex","sessionId":"s1","messageId":"m","nimbraId":"XQID1OTHER"})",
         "local_archive_identity_changed"},
        {R"({"host":"codex","sessionId":"s1","messageId":"m","extra":1})", "invalid_request"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(capture(c.json)), c.code) << c.json;
    // 512 UTF-16 code units pass, counted as such.
    std::string units;
    for (int i = 0; i < 256; ++i) units += "\xF0\x9F\x98\x80";  // one pair each
    EXPECT_EQ(code(capture(R"({"host":"codex","sessionId":"s1","messageId":")" + units + "\"}")), "ok");
    // A selected session whose row is gone.
    rows("DELETE FROM archive_sessions");
    EXPECT_EQ(code(capture(R"({"host":"codex","sessionId":"s1","messageId":"m"})")),
              "local_archive_session_unavailable");
}

TEST_F(ArchiveCapture, AnOlderDatabaseGainsItsColumnsOnTheNextWrite) {
    std::filesystem::create_directories(dir_ / "conversation-archive");
    test::writeFile(databasePath(), "");
    rows(
        "CREATE TABLE archive_preferences (owner_id TEXT PRIMARY KEY, settings_json TEXT NOT NULL);"
        "CREATE TABLE archive_sessions (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, host TEXT NOT NULL, "
        "session_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "UNIQUE(owner_id, host, session_id));"
        "CREATE TABLE archive_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
        "message_id TEXT NOT NULL, captured_at TEXT NOT NULL, body_json TEXT NOT NULL, UNIQUE(session_id, "
        "message_id));"
        "INSERT INTO archive_sessions VALUES ('00000000-0000-4000-8000-000000000001','" +
        owner_ + "','codex','s1','2026-01-01T00:00:00.000Z','2026-01-01T00:00:00.000Z');");
    auto listed = ArchiveList(ctx_, store_, {});
    ASSERT_TRUE(listed) << listed.error().text();
    const Value& item = listed->find("items")->array().at(0);
    EXPECT_EQ(encoded(*item.find("revision")), "0");
    EXPECT_TRUE(item.find("workspaceId")->isNull());
    configure({"s1"});
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"m","workspaceId":"w"})"));
    EXPECT_EQ(rows("SELECT id, revision, workspace_id FROM archive_sessions"),
              std::vector<std::string>{"00000000-0000-4000-8000-000000000001|1|w"});
}

}  // namespace
}  // namespace nimbra::native
