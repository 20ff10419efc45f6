// The identity group journal on a real data directory: two runtimes sharing
// it (as two processes would) replace one row, a stopped row, and a record
// whose lists are not lists.
#include <gtest/gtest.h>

#include "native/identity/identity_groups.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

class GroupJournal : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        config_.version = 2;
        config_.endpoint = double_->endpoint();
        config_.website = "https://www.service.test";
        config_.dataDirectory = dir_.path();
        config_.trustedKeys = double_->pins();
        first_ = make();
        second_ = make();
    }
    void TearDown() override {
        if (first_) first_->Close();
        if (second_) second_->Close();
    }
    std::shared_ptr<Runtime> make() {
        auto made = NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                               ConnectionOptions{.HTTPClient = double_->client()});
        return made ? *made : nullptr;
    }

    test::TempDir dir_;
    Configuration config_;
    Context ctx_ = Context::background();
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> first_, second_;
};

const Value kRow(Object{{"signature", Value()},
                        {"operationId", "11111111-1111-4111-8111-111111111111"},
                        {"groupId", "22222222-2222-4222-8222-222222222222"},
                        {"proofId", "33333333-3333-4333-8333-333333333333"},
                        {"payloadHash", std::string(64, 'a')},
                        {"payloadJson", "{}"},
                        {"proofJson", "{}"},
                        {"state", "prepared"},
                        {"bindingId", ""},
                        {"journalRevision", 1}});

TEST_F(GroupJournal, OnlyOneOfTwoWritersReplacesARevision) {
    auto a = first_->identityLease(ctx_, false);
    auto b = second_->identityLease(ctx_, false);
    ASSERT_TRUE(a && b);
    const groupJournal one{first_.get(), a->lease}, two{second_.get(), b->lease};
    ASSERT_TRUE(one.journal(a->operation.context(), kRow, std::nullopt));
    EXPECT_EQ(one.journal(a->operation.context(), kRow, std::nullopt).error().code(), "identity_group_operation_pending");

    auto seen = two.find(b->operation.context(), "33333333-3333-4333-8333-333333333333", false);
    ASSERT_TRUE(seen);
    auto replaced = one.replace(a->operation.context(), kRow, Object{{"attempted", true}});
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(groupInt(replaced->find("journalRevision")), 2);
    EXPECT_EQ(two.replace(b->operation.context(), *seen, Object{{"attempted", false}}).error().code(),
              "identity_group_operation_changed");

    // A stopped row is only ever replaced by another stop.
    auto stopped = one.replace(a->operation.context(), *replaced, Object{{"state", "stopped-local"}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(one.replace(a->operation.context(), *stopped, Object{{"attempted", true}}).error().code(),
              "identity_group_local_retry_stopped");
    EXPECT_EQ(two.find(b->operation.context(), "44444444-4444-4444-8444-444444444444", true).error().code(),
              "identity_group_local_operation_unavailable");
}

TEST_F(GroupJournal, AListThatIsNoListRefusesEveryReadAndWrite) {
    auto a = first_->identityLease(ctx_, false);
    ASSERT_TRUE(a);
    const groupJournal journal{first_.get(), a->lease};
    ASSERT_TRUE(a->lease.update(a->operation.context(), journal.key(), [](std::optional<Object>) -> Result<Object> {
        return Object{{"pending", Value(Object{})}};
    }));
    EXPECT_EQ(journal.read(a->operation.context()).error().code(), "identity_group_original_changed");
    EXPECT_EQ(journal.journal(a->operation.context(), kRow, std::nullopt).error().code(),
              "identity_group_original_changed");
}

}  // namespace
}  // namespace nimbra::native
