// The private sync lane, the upload scope and the cloud deletion journal's
// lookup.
#include "native/upload/upload_lifecycle.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "native/store/native_record.h"
#include "native/sync/sync_test_support.h"
#include "native/upload/upload_cloud.h"

namespace nimbra::native {
namespace {

using protocol::Value;

TEST(PrivateSyncLane, ASecondAcquirerWaitsForTheFirst) {
    PrivateSync sync(nullptr);
    Context ctx = Context::background();
    auto first = acquirePrivateSync(ctx, &sync);
    ASSERT_TRUE(first);
    std::promise<void> entered;
    auto second = std::async(std::launch::async, [&] {
        auto lane = acquirePrivateSync(ctx, &sync);
        entered.set_value();
        return lane.has_value();
    });
    auto waiting = entered.get_future();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    first->release();
    EXPECT_TRUE(second.get());
}

TEST(PrivateSyncLane, ACancelledWaiterLeavesTheLaneWithItsHolder) {
    PrivateSync sync(nullptr);
    Context ctx = Context::background();
    auto holder = acquirePrivateSync(ctx, &sync);
    ASSERT_TRUE(holder);
    Context waiter = ctx.child();
    auto second = std::async(std::launch::async, [&] { return acquirePrivateSync(waiter, &sync); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiter.cancel();
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), contextError().text());
    // Still held: a third acquirer with a cancelled context cannot take it.
    Context third = ctx.child();
    third.cancel();
    EXPECT_FALSE(acquirePrivateSync(third, &sync));
    holder->release();
    EXPECT_TRUE(acquirePrivateSync(ctx, &sync));
}

TEST(PrivateSyncLane, WithoutPrivateSyncNothingWaits) {
    Context ctx = Context::background();
    auto a = acquirePrivateSync(ctx, nullptr);
    auto b = acquirePrivateSync(ctx, nullptr);
    EXPECT_TRUE(a && b);
}

class UploadScope : public test::SyncFixture {};

TEST_F(UploadScope, PinnedScopesMustMatchInAllFourMembers) {
    const ChoiceScope current = scope();
    EXPECT_EQ(*uploadChoiceScope(ctx_, store_), current);
    EXPECT_EQ(*uploadChoiceScope(ctx_, store_, UploadMarkers{.scope = current}), current);
    for (int member = 0; member < 4; ++member) {
        ChoiceScope pinned = current;
        if (member == 0) pinned.Owner += "x";
        if (member == 1) pinned.Endpoint += "x";
        if (member == 2) pinned.DeviceID += "x";
        if (member == 3) pinned.Revision += 1;
        auto refused = uploadChoiceScope(ctx_, store_, UploadMarkers{.scope = pinned});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native_connection_selection_changed") << member;
        EXPECT_EQ(refused.error().status(), 409);
    }
}

TEST_F(UploadScope, ACancelledOperationFailsBeforeTheStoreIsRead) {
    // An identity in recovery would fail the read; the cancellation comes first.
    test::writeFile(dir_ / ".nimbra-reset.json", "{}");
    Context cancelled = ctx_.child();
    cancelled.cancel();
    EXPECT_EQ(uploadChoiceScope(cancelled, store_).error().text(), contextError().text());
    EXPECT_EQ(uploadChoiceScope(ctx_, store_).error().code(), "local_work_identity_recovery_required");
}

class CloudDeleteJournal : public test::SyncFixture {
protected:
    void journal(const UploadCloudQuery& query, std::string_view kind, const std::string& body) {
        auto written = store_.With(ctx_, Access::Write, [&](const std::string& directory) -> Result<void> {
            auto value = TRY(protocol::Parse(body));
            return uploadNativeRecordWithin(directory, uploadCloudDeleteKey(store_.endpoint(), owner_, kind, query),
                                            value);
        });
        ASSERT_TRUE(written) << written.error().text();
    }
    std::string lookup(std::string_view kind, const UploadCloudQuery& query) {
        auto pending = uploadPendingDelete(ctx_, store_, kind, scope(), query);
        if (!pending) return std::string(pending.error().code());
        return *pending ? "pending" : "settled";
    }
};

TEST_F(CloudDeleteJournal, KeysKeepTheirEmptyParts) {
    EXPECT_EQ(uploadCloudDeleteKey("https://e", "XQ1", "work", {.TargetAccountID = "t", .WorkID = "w"}),
              "cloud-delete:https://e:XQ1:work:t:w:");
    EXPECT_EQ(uploadCloudDeleteKey("https://e", "XQ1", "archive", {.TargetAccountID = "t", .ID = "a"}),
              "cloud-delete:https://e:XQ1:archive:t::a");
}

TEST_F(CloudDeleteJournal, PendingIsUnknownOrConfirmedWithCleanupPending) {
    const UploadCloudQuery work{.TargetAccountID = "t1", .WorkID = "w1"};
    const std::string input = R"("input":{"targetAccountId":"t1","workId":"w1"})";
    EXPECT_EQ(lookup("work", work), "settled");
    EXPECT_EQ(lookup("archive", {.TargetAccountID = "t1", .ID = "a1"}), "settled");
    const struct {
        std::string members;
        std::string want;
    } cases[] = {
        {R"("state":"unknown","createdAt":"x")", "pending"},
        {R"("state":"confirmed","cleanupPending":true)", "pending"},
        {R"("state":"confirmed","cleanupPending":false)", "settled"},
        {R"("state":"confirmed","cleanupPending":"true")", "settled"},
        {R"("state":"other")", "settled"},
    };
    for (const auto& c : cases) {
        journal(work, "work", "{" + c.members + "," + input + R"(,"owner":")" + owner_ + R"(","localScopeId":""})");
        EXPECT_EQ(lookup("work", work), c.want) << c.members;
    }
    // The same work on another account has its own record.
    EXPECT_EQ(lookup("work", {.TargetAccountID = "t2", .WorkID = "w1"}), "settled");
}

TEST_F(CloudDeleteJournal, AnotherOwnerOrQueryIsRefused) {
    const UploadCloudQuery work{.TargetAccountID = "t1", .WorkID = "w1"};
    journal(work, "work",
            R"({"state":"unknown","input":{"targetAccountId":"t1","workId":"w1","after":"c"},"owner":")" + owner_ +
                R"(","localScopeId":""})");
    EXPECT_EQ(lookup("work", work), "cloud_delete_original_operation_changed");
    journal(work, "work", R"({"state":"unknown","input":{"targetAccountId":"t1","workId":"w1"},"owner":"XQ0"})");
    EXPECT_EQ(lookup("work", work), "cloud_delete_original_operation_changed");
    ChoiceScope old = scope();
    old.Revision += 1;
    EXPECT_EQ(uploadPendingDelete(ctx_, store_, "work", old, work).error().code(), "native_choice_binding_changed");
}

}  // namespace
}  // namespace nimbra::native
