#include <gtest/gtest.h>

#include "native/worker/worker_host.h"

namespace nimbra::native {
namespace {

TEST(WorkerHost, RefusesWithoutRuntime) {
    auto host = NewNativeWorkerHost(nullptr, protocol::Value(protocol::Object{}), std::nullopt, {});
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().text(), "A2A: Worker Native runtime required");
}

}  // namespace
}  // namespace nimbra::native
