// The work account status document check: exact types, the revision range,
// the origin and the receipt of a store.
#include "native/upload/upload_work.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

const Row kJob{{"id", std::string("op-1")},       {"target_id", std::string("acct")},
               {"work_id", std::string("w1")},    {"owner_id", std::string("me")},
               {"scope_id", std::string("sc-1")}, {"revision", int64_t(4)}};

std::string check(const std::string& members, bool accepted) {
    auto answer = protocol::Parse(R"({"accountId":"acct","workId":"w1","audience":"owner-only",)" + members + "}");
    EXPECT_TRUE(answer) << members;
    auto done = workUploadStatus(*answer, kJob, accepted);
    return done ? "ok" : std::string(done.error().code());
}

TEST(WorkUploadStatus, StatusAnswers) {
    const struct {
        const char* members;
        bool matches;
    } cases[] = {
        {R"("revision":0,"state":"absent")", true},
        {R"("revision":9007199254740991,"state":"stored","originSubjectId":"me")", true},
        {R"("revision":3,"state":"deleted","originSubjectId":"me")", true},
        {R"("revision":3,"state":"stored","originSubjectId":"other")", false},
        {R"("revision":3,"state":"stored")", false},
        {R"("revision":9007199254740992,"state":"absent")", false},
        {R"("revision":-1,"state":"absent")", false},
        {R"("revision":"1","state":"absent")", false},
        {R"("revision":1.0,"state":"absent")", false},
        {R"("state":"absent")", false},
        {R"("revision":0,"state":"expired")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.members, false), c.matches ? "ok" : "work_sync_receipt_mismatch") << c.members;

    auto other = protocol::Parse(R"({"accountId":"acct","workId":"w1","audience":"Owner-Only","revision":0,)"
                                 R"("state":"absent"})");
    EXPECT_FALSE(workUploadStatus(*other, kJob, false));
    auto typed = protocol::Parse(R"({"accountId":"acct","workId":1,"audience":"owner-only","revision":0,)"
                                 R"("state":"absent"})");
    EXPECT_FALSE(workUploadStatus(*typed, kJob, false));
}

TEST(WorkUploadStatus, StoreReceipts) {
    const std::string stored = R"("state":"stored","originSubjectId":"me","scopeId":"sc-1","lastOperationId":"op-1",)"
                               R"("operationId":"op-1",)";
    const struct {
        std::string members;
        bool matches;
    } cases[] = {
        {stored + R"("revision":4,"acceptedRevision":4,"completeConversation":false)", true},
        {stored + R"("revision":4,"acceptedRevision":4)", false},
        {stored + R"("revision":4,"acceptedRevision":5,"completeConversation":false)", false},
        {stored + R"("revision":4,"acceptedRevision":4,"completeConversation":true)", false},
        {stored + R"("revision":4,"acceptedRevision":4,"completeConversation":0)", false},
        {stored + R"("revision":3,"acceptedRevision":3,"completeConversation":false)", false},
        {R"("state":"stored","originSubjectId":"me","scopeId":"sc-2","lastOperationId":"op-1","operationId":"op-1",)"
         R"("revision":4,"acceptedRevision":4,"completeConversation":false)",
         false},
        {R"("state":"stored","originSubjectId":"me","scopeId":"sc-1","lastOperationId":"op-0","operationId":"op-1",)"
         R"("revision":4,"acceptedRevision":4,"completeConversation":false)",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.members, true), c.matches ? "ok" : "work_sync_receipt_mismatch") << c.members;
    // Without the accepted flag a store answer is only a status.
    EXPECT_EQ(check(stored + R"("revision":3)", false), "ok");
}

TEST(WorkUploadStatus, StoreBodyAndDataTypes) {
    Row job = kJob;
    job.insert_or_assign("expected_revision", int64_t(3));
    job.insert_or_assign("data_json", std::string(R"({"nimbraId":"me","workId":"w1","uploadLevel":"history-overview"})"));
    auto body = workPutBody(job);
    ASSERT_TRUE(body);
    EXPECT_EQ(*protocol::Encode(*body),
              R"({"operationId":"op-1","workId":"w1","scopeId":"sc-1","revision":4,"expectedRevision":3,)"
              R"("data":{"nimbraId":"me","workId":"w1","uploadLevel":"history-overview"}})");
    EXPECT_EQ(workPutDataTypes(*body->find("data")),
              (std::vector<std::string>{"history-metadata", "environment-versions"}));
    EXPECT_EQ(workPutDataTypes(protocol::Value(protocol::Object{})).size(), 4u);
    job.insert_or_assign("data_json", std::string("[1]"));
    EXPECT_FALSE(workPutBody(job));
}

}  // namespace
}  // namespace nimbra::native
