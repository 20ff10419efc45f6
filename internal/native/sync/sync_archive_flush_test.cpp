// Archive sync against the service double over TLS: the reviewed choice, the
// pass that sends status, create, the missing chunks and complete under one
// id across lost answers, the service's refusals and answers that do not
// match, and a session gone locally.
#include "native/sync/sync_double_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;
using test::kAccount;
using test::kOtherAccount;

class ArchiveSync : public test::ArchiveDoubleFixture {};

TEST_F(ArchiveSync, InvalidChoicesAreRefusedBeforeAnything) {
    const std::string& a = ids_[0];
    struct Case {
        const char* name;
        ArchiveUploadChoice input;
    } cases[] = {
        {"choice id not a uuid", [&] { auto c = choice({a}); c.ChoiceID = "c1"; return c; }()},
        {"sessions absent", [&] { auto c = choice({}); c.ArchiveSessionIDs.reset(); return c; }()},
        {"501 sessions", choice(std::vector<std::string>(501, a))},
        {"target not a uuid", choice({a}, "acct")},
        {"enabled without target", choice({a}, "")},
        {"enabled without sessions", choice({})},
        {"session not a uuid", choice({"s1"})},
        {"restore id not selected", [&] { auto c = choice({a}); c.RestoreArchiveSessionIDs = {{ids_[1]}}; return c; }()},
    };
    clearLog();
    for (const auto& c : cases) EXPECT_EQ(choose(c.input), "archive_sync_input_invalid") << c.name;
    EXPECT_TRUE(calls().empty());
    auto noScope = engine().ChooseReviewed(ctx_, std::nullopt, choice({a}));
    EXPECT_EQ(test::code(noScope), "native_connection_choice_required");
    EXPECT_FALSE(std::filesystem::exists(dbPath()));
}

TEST_F(ArchiveSync, AnEnabledChoiceIsCheckedAgainstPrivacyTheAccountAndTheArchive) {
    saveLevel({ids_[1]});
    EXPECT_EQ(choose(choice({ids_[0]})), "upload_privacy_conversation_scope_not_allowed");
    saveLevel({ids_[0], ids_[1]});
    EXPECT_EQ(choose(choice({ids_[0]}, "3f2504e0-4f89-41d3-9a0c-0305e82c3309")), "account_target_unavailable");
    const std::string missing = "0b6c1a52-2f4e-4c4e-9d1a-00000000000f";
    saveLevel({ids_[0], missing});
    EXPECT_EQ(choose(choice({ids_[0], missing})), "local_archive_session_unavailable");
    EXPECT_FALSE(std::filesystem::exists(dbPath()));

    // Off: no checks at all, and an empty target is stored as null.
    auto off = choice({missing});
    off.Enabled = false;
    off.TargetAccountID.clear();
    clearLog();
    ASSERT_EQ(choose(off), "ok");
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(storedChoice().find("targetAccountId")->isNull());
}

TEST_F(ArchiveSync, ScopeIdsFollowTheChoice) {
    const std::string a = ids_[0], b = ids_[1];
    // A repeated id is kept once, in its first place.
    auto first = choice({b, a, b});
    auto saved = engine().ChooseReviewed(ctx_, scope(), first);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*protocol::Encode(*saved->find("choice")->find("archiveSessionIds")), "[\"" + b + "\",\"" + a + "\"]");
    EXPECT_EQ(*protocol::Encode(*saved->find("choice")->find("revision")), "1");
    const auto scopeOf = [&](const std::string& id) {
        const Value stored = storedChoice();
        const Value* v = stored.find("scopeIds")->find(id);
        return v ? v->string() : std::string();
    };
    const std::string sa = scopeOf(a), sb = scopeOf(b);

    // The same request again writes nothing; the same id with other content fails.
    ASSERT_TRUE(engine().ChooseReviewed(ctx_, scope(), first)->find("queue"));
    auto changed = first;
    changed.ArchiveSessionIDs = {{a}};
    EXPECT_EQ(choose(changed), "archive_sync_original_choice_changed");
    // A new id with the same content and no restore ids writes nothing either.
    auto renamed = first;
    renamed.ChoiceID = *identityformat::RandomUUID();
    ASSERT_EQ(choose(renamed), "ok");
    EXPECT_EQ(*storedChoice().findString("choiceId"), first.ChoiceID);

    // Off keeps every scope id; on again gives fresh ones except to a stopped session.
    test::sqliteRows(dbPath(), "INSERT INTO sync_jobs VALUES('d','" + owner_ + "','" + double_->endpoint() + "','" +
                                   kAccount + "','" + a + "',1,'" + sa + "','c','t','{}','deleted',1,'a','a',NULL)");
    auto off = first;
    off.ChoiceID = *identityformat::RandomUUID();
    off.Enabled = false;
    ASSERT_EQ(choose(off), "ok");
    EXPECT_EQ(scopeOf(a), sa);
    EXPECT_EQ(scopeOf(b), sb);
    auto on = first;
    on.ChoiceID = *identityformat::RandomUUID();
    ASSERT_EQ(choose(on), "ok");
    EXPECT_EQ(scopeOf(a), sa) << "stopped";
    EXPECT_NE(scopeOf(b), sb);
    EXPECT_EQ(*engine().Settings(ctx_)->find("stoppedArchiveSessionIds"), Value(protocol::Array{Value(a)}));
    // A restore gives the stopped session a fresh scope.
    auto restore = on;
    restore.ChoiceID = *identityformat::RandomUUID();
    restore.RestoreArchiveSessionIDs = {{a}};
    ASSERT_EQ(choose(restore), "ok");
    EXPECT_NE(scopeOf(a), sa);

    // Another target drops the scope ids of sessions no longer selected.
    auto moved = choice({a}, kOtherAccount);
    ASSERT_EQ(choose(moved), "ok");
    EXPECT_EQ(scopeOf(b), "");
    EXPECT_EQ(*protocol::Encode(*storedChoice().find("revision")), "5");

    // The revision cannot pass 2^53 - 1.
    test::sqliteRows(dbPath(), "UPDATE sync_choices SET body_json=json_set(body_json,'$.revision',9007199254740991)");
    EXPECT_EQ(choose(choice({b})), "archive_sync_choice_invalid");
    test::sqliteRows(dbPath(), "UPDATE sync_choices SET body_json=json_set(body_json,'$.revision',9007199254740990)");
    ASSERT_EQ(choose(choice({b})), "ok");
    EXPECT_EQ(*protocol::Encode(*storedChoice().find("revision")), "9007199254740991");
}

TEST_F(ArchiveSync, APassSendsStatusCreateChunksAndCompleteOnce) {
    select();
    // Prepared ahead: the pass resumes this job, and the service ends up
    // holding exactly its chunks.
    ASSERT_TRUE(engine().Prepare(ctx_, {}, ids_[0], 0));
    std::string prepared;
    for (const std::string& chunk : test::sqliteRows(dbPath(), "SELECT content FROM sync_chunks ORDER BY sequence"))
        prepared += chunk;
    clearLog();
    const Value pass = flush();
    EXPECT_EQ(states(pass), "ready");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "create", "chunk", "complete"}));
    EXPECT_EQ(jobs(), std::vector<std::string>{"ready||0"});

    // The account on every request; the upload's types only on create, chunk and complete.
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        const std::string& path = entry.find("path")->string();
        if (!path.starts_with("/v2/account-archives/")) continue;
        std::string account;
        for (const Value& pair : entry.find("headers")->array())
            if (pair.array()[0].string() == "X-Nimbra-Account-ID") account = pair.array()[1].string();
        EXPECT_EQ(account, kAccount) << path;
    }
    const std::string create = bodies("/v2/account-archives/create").at(0);
    EXPECT_TRUE(create.starts_with("{\"id\":\"" + onlyJob() + "\",\"title\":\"codex ")) << create;
    EXPECT_NE(create.find(",\"uploadLevel\":\"conversation-archive\",\"includeFullConversation\":true}"),
              std::string::npos);
    const Value stored = *archivesState().find("archives")->find(onlyJob());
    EXPECT_EQ(stored.find("joined")->string(), prepared);
    const Value document = *protocol::Parse(stored.find("joined")->string());
    EXPECT_EQ(*document.findString("format"), "nimbra-private-conversation-v1");
    EXPECT_EQ(*document.find("session")->findString("archiveSessionId"), ids_[0]);

    // Current: one status for the ready job, nothing prepared.
    clearLog();
    EXPECT_EQ(states(flush()), "ready");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    // A new message gives a new snapshot.
    capture("s1", "m2", "more");
    clearLog();
    EXPECT_EQ(states(flush()), "ready,ready");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "status", "create", "chunk", "complete"}));
}

TEST_F(ArchiveSync, AFailedChunkIsResumedWithOnlyTheMissingChunks) {
    capture("s1", "m2", std::string(600000, 'x'));
    select();
    // The second chunk is stored, then its answer is lost.
    double_->fault("POST", "/v2/account-archives/chunk", R"("times":1,"skip":1,"apply":true,"drop":true)");
    const Value first = flush();
    ASSERT_EQ(states(first), "unknown");
    EXPECT_EQ(*first.find("items")->array()[0].find("originalOperationRetained"), Value(true));
    EXPECT_EQ(jobs(), std::vector<std::string>{"unknown|" + std::string(*first.find("items")->array()[0].findString(
                                                                 "error")) + "|3"});

    clearLog();
    EXPECT_EQ(states(flush()), "ready");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "chunk", "complete"}));
    EXPECT_TRUE(bodies("/v2/account-archives/chunk").at(0).find("\"sequence\":2,") != std::string::npos);
    EXPECT_EQ(jobs(), std::vector<std::string>{"ready||0"});
}

TEST_F(ArchiveSync, ARefusedOrLostCreateAndCompleteAreResumed) {
    select();
    fault("/v2/account-archives/create", R"("status":503,"json":{"error":"unavailable"})");
    ASSERT_EQ(states(flush()), "unknown");
    fault("/v2/account-archives/complete", R"("apply":true,"drop":true)");
    ASSERT_EQ(states(flush()), "unknown");
    clearLog();
    EXPECT_EQ(states(flush()), "ready");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    std::size_t creates = 0;
    const Value state = archivesState();
    for (const Value& effect : state.find("effects")->array()) creates += *effect.findString("action") == "create";
    EXPECT_EQ(creates, 1u);
}

TEST_F(ArchiveSync, AnswersThatDoNotMatchLeaveTheJobUnknown) {
    select();
    const struct {
        const char* path;
        const char* members;
        const char* want;
    } cases[] = {
        {"/v2/account-archives/status", R"("mutate":{"storedSequences":[0]})", "unknown"},
        {"/v2/account-archives/status", R"("mutate":{"storedSequences":"none"})", "unknown"},
        {"/v2/account-archives/create", R"("mutate":{"title":"other"})", "unknown"},
        {"/v2/account-archives/chunk", R"("mutate":{"stored":false})", "unknown"},
        {"/v2/account-archives/complete", R"("mutate":{"chunkCount":2})", "unknown"},
    };
    for (const auto& c : cases) {
        double_->control("/control/state", R"({"accountArchives":{"archives":{}}})");
        test::sqliteRows(dbPath(), "DELETE FROM sync_jobs;DELETE FROM sync_chunks");
        fault(c.path, c.members);
        clearLog();
        const Value pass = flush();
        ASSERT_EQ(states(pass), c.want) << c.members;
        EXPECT_EQ(*pass.find("items")->array()[0].findString("error"), "archive_sync_receipt_mismatch") << c.members;
        if (std::string_view(c.path).ends_with("chunk")) {
            EXPECT_EQ(calls().back(), "chunk") << "no complete after a chunk not stored";
        }
    }
    // A title padded with white space is the same title.
    double_->control("/control/state", R"({"accountArchives":{"archives":{}}})");
    test::sqliteRows(dbPath(), "DELETE FROM sync_jobs;DELETE FROM sync_chunks");
    ASSERT_TRUE(engine().Prepare(ctx_, {}, ids_[0], 0));
    const std::string title = test::sqliteRows(dbPath(), "SELECT title FROM sync_jobs").at(0);
    fault("/v2/account-archives/create", R"("mutate":{"title":" )" + title + R"(\u3000"})");
    EXPECT_EQ(states(flush()), "ready");
}

TEST_F(ArchiveSync, TheServiceEndsCopiesByStatusAndRefusal) {
    select();
    ASSERT_EQ(states(flush()), "ready");
    const std::string job = onlyJob();
    // A ready copy that is gone: deleted, and the session stops.
    double_->control("/control/state", R"({"accountArchives":{"forceAbsent":[")" + job + R"("]}})");
    EXPECT_EQ(states(flush()), "deleted");
    EXPECT_EQ(*engine().Prepare(ctx_, {}, ids_[0], 0)->findString("state"), "owner-deleted");

    // Deleted because it expired: expired.
    auto again = choice({ids_[1]});
    ASSERT_EQ(choose(again), "ok");
    ASSERT_EQ(states(flush()), "ready");
    const std::string second = test::sqliteRows(dbPath(), "SELECT id FROM sync_jobs WHERE state='ready'").at(0);
    double_->control("/control/state", R"({"accountArchives":{"forceAbsent":[],"expireDeleted":[")" + second + R"("]}})");
    EXPECT_EQ(states(flush()), "expired");

    // A create refused as deleted, confirmed by a status saying expired.
    capture("s2", "m2", "new");
    double_->control("/control/state", R"({"accountArchives":{"expireDeleted":[]}})");
    // The second status must name the job: its id comes from preparing it first.
    const Value prepared = *engine().Prepare(ctx_, {}, ids_[1], 0);
    const std::string id = *prepared.find("job")->findString("id");
    double_->control("/control/state", R"({"accountArchives":{"refuseCreate":[")" + id + R"("]}})");
    double_->fault("POST", "/v2/account-archives/status",
                   R"("times":1,"skip":1,"json":{"id":")" + id + R"(","state":"expired","storedSequences":[]})");
    const Value refused = *engine().Resume(ctx_, {}, id);
    EXPECT_EQ(*refused.findString("state"), "expired");
    EXPECT_EQ(*refused.findString("error"), "archive_deleted");
}

TEST_F(ArchiveSync, AJobMissingAChunkSendsNothingAfterTheStatus) {
    select();
    capture("s1", "m2", std::string(300000, 'z'));
    ASSERT_TRUE(engine().Prepare(ctx_, {}, ids_[0], 0));
    test::sqliteRows(dbPath(), "DELETE FROM sync_chunks WHERE sequence=1");
    clearLog();
    const Value pass = flush();
    ASSERT_EQ(states(pass), "unknown");
    EXPECT_EQ(*pass.find("items")->array()[0].findString("error"), "archive_sync_original_snapshot_unavailable");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
}

TEST_F(ArchiveSync, ASessionGoneLocallyEndsItsJobs) {
    select();
    capture("s1", "m2", std::string(300000, 'y'));
    fault("/v2/account-archives/chunk", R"("drop":true)");
    ASSERT_EQ(states(flush()), "unknown");
    test::sqliteRows(dir_ / "conversation-archive/private.sqlite",
                     "DELETE FROM archive_sessions WHERE id='" + ids_[0] + "'");
    clearLog();
    EXPECT_EQ(states(flush()), "");
    EXPECT_TRUE(calls().empty());
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_TRUE(jobs()[0].starts_with("local-deleted|") && jobs()[0].ends_with("|0")) << jobs()[0];
}

}  // namespace
}  // namespace nimbra::native
