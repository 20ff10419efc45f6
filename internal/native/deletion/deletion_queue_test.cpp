// Cancelling the queued uploads of a deleted work session in a fixture queue
// of private sync that holds only the columns the cancellation touches.
#include "native/deletion/deletion_queue.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/archive/archive_test_support.h"

namespace nimbra::native {
namespace {

class WorkQueue : public ::testing::Test {
protected:
    std::string path() const { return dir_ / "work-history/sync.sqlite"; }
    void make(bool withScopes) {
        std::filesystem::create_directories(dir_ / "work-history");
        test::writeFile(path(), "");
        test::sqliteRows(
            path(),
            "CREATE TABLE work_sync_jobs (owner_id TEXT, endpoint TEXT, work_id TEXT, state TEXT, "
            "data_json TEXT);"
            "INSERT INTO work_sync_jobs VALUES ('o','https://a.example','w1','queued','{\"b\":1}'),"
            "('o','https://a.example','w2','queued','{\"b\":2}'),"
            "('o','https://b.example','w1','queued','{\"b\":3}');" +
                std::string(withScopes ? "CREATE TABLE work_sync_scopes (owner_id TEXT, endpoint TEXT, "
                                         "work_id TEXT, blocked INTEGER);"
                                         "INSERT INTO work_sync_scopes VALUES "
                                         "('o','https://a.example','w1',0),('p','https://a.example','w1',0);"
                                       : ""));
    }
    std::vector<std::string> jobs() const {
        return test::sqliteRows(path(),
                                "SELECT work_id, endpoint, state, data_json FROM work_sync_jobs ORDER BY rowid");
    }

    Context ctx_ = Context::background();
    test::TempDir dir_;
    Store store_ = *NewStore(dir_.path(), "https://a.example");
};

TEST_F(WorkQueue, WithoutAQueueNothingHappens) {
    EXPECT_TRUE(cancelDeletedSourceQueueWithin(ctx_, store_, "o", "w1", false));
    EXPECT_TRUE(cancelDeletedSourceQueueWithin(ctx_, store_, "o", "a1", true));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work-history"));
}

TEST_F(WorkQueue, DropsTheBodiesAndBlocksTheScope) {
    make(true);
    ASSERT_TRUE(cancelDeletedSourceQueueWithin(ctx_, store_, "o", "w1", false));
    EXPECT_EQ(jobs(), (std::vector<std::string>{"w1|https://a.example|local-deleted|null",
                                                "w2|https://a.example|queued|{\"b\":2}",
                                                "w1|https://b.example|queued|{\"b\":3}"}));
    EXPECT_EQ(test::sqliteRows(path(), "SELECT owner_id, blocked FROM work_sync_scopes ORDER BY owner_id"),
              (std::vector<std::string>{"o|1", "p|0"}));
}

TEST_F(WorkQueue, AFailureRollsBackBothEdits) {
    make(false);
    auto refused = cancelDeletedSourceQueueWithin(ctx_, store_, "o", "w1", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_work_queue_cancel_failed");
    EXPECT_EQ(refused.error().status(), 409);
    EXPECT_NE(refused.error().text().find("no such table: work_sync_scopes"), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(jobs()[0], "w1|https://a.example|queued|{\"b\":1}");
}

}  // namespace
}  // namespace nimbra::native
