// The help records and the lease against a real runtime: revisions, immutable
// members, the size limits, damaged and foreign files, forget, the identity
// guard and the lease's remote call.
#include "native/help/help_store.h"

#include <sys/stat.h>

#include <thread>

#include "native/help/help_test_support.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

#define OP "123e4567-e89b-42d3-a456-426614174000"

class HelpStore : public testing::HelpFixture {};

TEST_F(HelpStore, KeepsSessionsInPrivateFilesOfTheOwnerAndEndpoint) {
    const std::string id = started();
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(sessionFile(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Value stored = decoded(read(sessionFile(id)));
    EXPECT_EQ(*stored.findString("subjectId"), identity_.subject);
    EXPECT_EQ(*stored.findString("endpoint"), double_->endpoint());
    EXPECT_TRUE(stored.find("caseId")->isNull());
    EXPECT_TRUE(stored.find("taskId")->isNull());
    EXPECT_EQ(encoded(*stored.find("revision")), "1");
}

TEST_F(HelpStore, ALoneSurrogateInTheTaskReferenceSurvivesStartAndGet) {
    auto session = run("nimbra_help_start", R"({"localTaskRef":" a\udc00b "})");
    ASSERT_TRUE(session) << code(session);
    const std::string id = *session->findString("id");
    EXPECT_NE(read(sessionFile(id)).find(R"("localTaskRef":"a\udc00b")"), std::string::npos);
    auto got = run("nimbra_help_get", R"({"sessionId":")" + id + R"("})");
    ASSERT_TRUE(got) << code(got);
    ASSERT_TRUE(got->find("localTaskRef")->isUnits());
    EXPECT_EQ(encoded(*got->find("localTaskRef")), R"("a\udc00b")");
}

TEST_F(HelpStore, UpdatesCompareTheRevisionAndKeepTheImmutableMembers) {
    const std::string id = started();
    const std::string before = read(sessionFile(id));
    auto stale = run("nimbra_help_pause", R"({"sessionId":")" + id + R"(","expectedRevision":2,"state":"paused"})");
    EXPECT_EQ(code(stale), "help_session_changed");
    EXPECT_EQ(read(sessionFile(id)), before);

    helpLease held = lease();
    auto changed = held.update(ctx_, id, std::nullopt, [](Value& record) -> Result<void> {
        for (const char* name : {"id", "localTaskRef", "endpoint", "subjectId"})
            record.object().insert_or_assign(name, Value("XQID" + std::string(28, 'Z')));
        record.object().insert_or_assign("createdAt", Value(5));
        record.object().insert_or_assign("revision", Value(40));
        record.object().insert_or_assign("caseId", Value(OP));
        return {};
    });
    ASSERT_TRUE(changed) << code(changed);
    Value stored = decoded(read(sessionFile(id)));
    Value original = decoded(before);
    for (const char* name : {"id", "localTaskRef", "endpoint", "subjectId", "createdAt"})
        EXPECT_EQ(encoded(*stored.find(name)), encoded(*original.find(name))) << name;
    EXPECT_EQ(encoded(*stored.find("revision")), "2");
    EXPECT_EQ(*stored.findString("caseId"), OP);

    auto failing = held.update(ctx_, id, std::nullopt, [](Value&) -> Result<void> { return fail("x_refused", 409); });
    EXPECT_EQ(code(failing), "x_refused");
    auto invalid = held.update(ctx_, id, std::nullopt, [](Value& record) -> Result<void> {
        record.object().insert_or_assign("pauseState", Value("gone"));
        return {};
    });
    EXPECT_EQ(code(invalid), "help_operation_failed");
    EXPECT_EQ(encoded(decoded(read(sessionFile(id)))), encoded(stored));
}

// Pads the record's basis until its encoding is exactly bytes long; update
// then raises the revision (1 to 2) and the time, both of the same length.
Result<void> padTo(Value& record, std::size_t bytes) {
    Value basis(Object{{"key", Value(std::string(64, 'a'))},
                       {"kind", Value("capsule")},
                       {"id", Value("x")},
                       {"sourceRevision", Value("1")},
                       {"checkedAt", Value(1)},
                       {"locator", Value(Object{})},
                       {"classification", Value("source-record")},
                       {"participantIds", Value(protocol::Array{})},
                       {"capabilityVerified", Value(false)},
                       {"availability", Value("unknown")}});
    record.object().insert_or_assign("basis", Value(protocol::Array{basis}));
    Value& padding = record.find("basis")->array()[0].object().find("locator")->second;
    auto size = [&] { return jstext::EncodeJSON(record)->size(); };
    // Each member adds 263 bytes (name, quotes, colon, text, comma), so what
    // is left for the last one stays within its 500 characters.
    for (std::size_t i = 0, estimate = size(); estimate + 263 + 8 < bytes; ++i, estimate += 263)
        padding.object().insert_or_assign("m" + std::to_string(100000 + i), Value(std::string(250, 'p')));
    padding.object().insert_or_assign("z", Value(""));
    const std::size_t missing = bytes - size();
    padding.object().insert_or_assign("z", Value(std::string(missing, 'p')));
    if (size() != bytes || missing > 500) return fail("padding_failed", 500);
    return {};
}

TEST_F(HelpStore, RefusesASessionOverTheSizeLimitAndWritesNothing) {
    const std::string id = started();
    helpLease held = lease();
    const std::string before = read(sessionFile(id));
    auto over = held.update(ctx_, id, std::nullopt,
                            [](Value& record) { return padTo(record, kHelpSessionMaxBytes + 1); });
    EXPECT_EQ(code(over), "help_local_storage_full");
    EXPECT_EQ(read(sessionFile(id)), before);
    auto exact = held.update(ctx_, id, std::nullopt, [](Value& record) { return padTo(record, kHelpSessionMaxBytes); });
    ASSERT_TRUE(exact) << code(exact);
    EXPECT_EQ(read(sessionFile(id)).size(), kHelpSessionMaxBytes + 1);  // and its line feed
}

TEST_F(HelpStore, RefusesDamagedAndForeignSessionFiles) {
    const std::string id = started();
    const std::string original = read(sessionFile(id));
    Value foreign = decoded(original);
    foreign.object().insert_or_assign("subjectId", Value("XQID" + std::string(28, 'Q')));
    Value elsewhere = decoded(original);
    elsewhere.object().insert_or_assign("endpoint", Value("https://elsewhere.test"));
    Value older = decoded(original);
    older.object().erase("actionOperations");
    struct Case {
        const char* name;
        std::string content;
        const char* code;
    } cases[] = {
        {"null", "null\n", "help_session_not_found"},
        {"an array", "[1]\n", "help_operation_failed"},
        {"another owner", encoded(foreign), "help_scope_mismatch"},
        {"another endpoint", encoded(elsewhere), "help_scope_mismatch"},
        {"trailing data", original + "{}", "native_record_invalid"},
        {"no actionOperations", encoded(older), ""},
    };
    for (const auto& c : cases) {
        write(sessionFile(id), c.content);
        EXPECT_EQ(code(run("nimbra_help_get", R"({"sessionId":")" + id + R"("})")), c.code) << c.name;
    }
    EXPECT_EQ(code(run("nimbra_help_get", R"({"sessionId":")" OP R"("})")), "help_session_not_found");
    EXPECT_EQ(code(lease().get(ctx_, "../" OP)), "help_operation_failed");
}

TEST_F(HelpStore, ActionRecordsBelongToTheirSessionAndStaySmall) {
    const std::string id = started();
    helpLease held = lease();
    auto record = [&](std::string_view session, std::size_t padding) {
        return Value(Object{{"sessionId", Value(session)},
                            {"operationId", Value(OP)},
                            {"subjectId", Value(identity_.subject)},
                            {"endpoint", Value(double_->endpoint())},
                            {"draft", Value(std::string(padding, 'd'))}});
    };
    auto writing = [&](Value next) {
        helpActionChange change = [next](std::optional<Value>) -> Result<std::optional<Value>> { return next; };
        return held.operation(ctx_, id, OP, &change);
    };
    EXPECT_FALSE(*held.operation(ctx_, id, OP, nullptr));
    ASSERT_TRUE(writing(record(id, 10)));
    EXPECT_EQ(*(*held.operation(ctx_, id, OP, nullptr))->findString("draft"), std::string(10, 'd'));
    const std::string file = folder() + "/" + id + "-action-" OP ".json";
    const std::string before = read(file);
    EXPECT_EQ(code(writing(record(id, 100000))), "help_operation_invalid");
    EXPECT_EQ(code(writing(record(OP, 10))), "help_scope_mismatch");
    EXPECT_EQ(read(file), before);
    helpActionChange none = [](std::optional<Value>) -> Result<std::optional<Value>> { return std::nullopt; };
    EXPECT_EQ(code(held.operation(ctx_, id, OP, &none)),
              "help_operation_invalid");
}

TEST_F(HelpStore, ForgetRemovesOnlyTheSessionAndItsActionFiles) {
    const std::string id = started();
    const std::string other = started("task-2");
    const std::string action = folder() + "/" + id + "-action-" OP ".json";
    const std::string decoy = folder() + "/" + id + "-action-x.json";
    const std::string othersAction = folder() + "/" + other + "-action-" OP ".json";
    for (const std::string& path : {action, decoy, othersAction}) write(path, "{}\n");
    auto forgotten = run("nimbra_help_forget", R"({"sessionId":")" + id + R"("})");
    ASSERT_TRUE(forgotten) << code(forgotten);
    EXPECT_EQ(encoded(*forgotten),
              R"({"deleted":true,"id":")" + id + R"(","localOnly":true,"remoteOperationsCanceled":false})");
    EXPECT_EQ(read(sessionFile(id)), "");
    EXPECT_EQ(read(action), "");
    EXPECT_EQ(read(decoy), "{}\n");
    EXPECT_EQ(read(othersAction), "{}\n");
    EXPECT_NE(read(sessionFile(other)), "");
    EXPECT_EQ(code(run("nimbra_help_forget", R"({"sessionId":")" + id + R"("})")), "help_session_not_found");
}

TEST_F(HelpStore, RefusesEveryStepOnceTheIdentityChanged) {
    const std::string id = started();
    const std::string get = R"({"sessionId":")" + id + R"("})";

    write(dir_.path() + "/.nimbra-reset.json", "{}\n");
    EXPECT_NE(code(run("nimbra_help_get", get)), "");
    EXPECT_NE(code(run("nimbra_help_start", R"({"localTaskRef":"x"})")), "");
    ASSERT_EQ(::unlink((dir_.path() + "/.nimbra-reset.json").c_str()), 0);

    helpLease held = lease();
    moveSelection();
    EXPECT_EQ(code(held.get(ctx_, id)), "help_identity_changed");
    EXPECT_TRUE(run("nimbra_help_get", get));

    // The guard checks the identity's proof on every record access.
    const std::string selection = connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint());
    const std::string kept = read(selection);
    Value forged = decoded(kept);
    forged.find("active")->object().insert_or_assign("genesisProof", Value(Object{{"forged", Value(true)}}));
    write(selection, encoded(forged));
    EXPECT_EQ(code(run("nimbra_help_get", get)), "help_identity_changed");
    write(selection, kept);

    runtime_->help()->Close();
    EXPECT_EQ(code(held.check(ctx_)), "help_identity_changed");
    EXPECT_EQ(refusal("nimbra_help_get", get), "help_identity_changed");
    // A new component serves the next registration.
    EXPECT_TRUE(run("nimbra_help_get", get));
}

TEST_F(HelpStore, WithoutAnActiveBindingTheIdentityDocumentProvesTheOwner) {
    const std::string selection = connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint());
    Value inactive = decoded(read(selection));
    inactive.object().insert_or_assign("active", Value());
    write(selection, encoded(inactive));
    Value document(Object{{"id", Value(identity_.subject)}, {"genesisProof", identity_.genesisProof}});
    write(dir_.path() + "/nimbra-id.json", encoded(document));
    const std::string id = started();
    ASSERT_FALSE(id.empty());
    const std::string get = R"({"sessionId":")" + id + R"("})";
    EXPECT_TRUE(run("nimbra_help_get", get));

    document.object().insert_or_assign("genesisProof", Value(Object{{"forged", Value(true)}}));
    write(dir_.path() + "/nimbra-id.json", encoded(document));
    EXPECT_EQ(code(run("nimbra_help_get", get)), "help_identity_changed");
}

TEST_F(HelpStore, ACallWhoseScopeChangesMeanwhileGivesNoAnswer) {
    started();
    helpLease held = lease();
    auto answered = held.call(ctx_, "/v2/help/echo", Value(Object{{"a", Value(1)}}));
    ASSERT_TRUE(answered) << answered.error().code();
    EXPECT_EQ(*answered->ordered.ordered().insertionOrder().begin(), "ok");

    double_->fault("POST", "/v2/help/echo", R"("pass":true,"delay":1)");
    std::thread mover([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        moveSelection();
    });
    auto moved = held.call(ctx_, "/v2/help/echo", Value(Object{}));
    mover.join();
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code(), "help_identity_changed");
}

}  // namespace
}  // namespace nimbra::native
