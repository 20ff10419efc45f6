#include "fault/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nimbra {
namespace {

TEST(Context, CancellingAParentCancelsChildrenAndWakesWaiters) {
    Context root = Context::background();
    Context child = root.child();
    Context grandchild = child.child();
    std::atomic<int> fired{0};
    grandchild.onCancel([&] { ++fired; });
    std::thread waiter([&] { EXPECT_TRUE(grandchild.waitFor(std::chrono::seconds(30))); });
    root.cancel();
    waiter.join();
    EXPECT_TRUE(child.cancelled());
    EXPECT_EQ(fired.load(), 1);
    root.cancel();  // a second cancel runs nothing again
    EXPECT_EQ(fired.load(), 1);
}

TEST(Context, ChildCancelLeavesParentAlone) {
    Context root = Context::background();
    Context child = root.child();
    child.cancel();
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(root.waitFor(std::chrono::milliseconds(1)));
    // A child made from a cancelled context starts cancelled; callbacks run at once.
    bool ran = false;
    child.child().onCancel([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace nimbra
