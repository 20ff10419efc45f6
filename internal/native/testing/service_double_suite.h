// A fixture base that shares one service double among the tests of a suite:
// started before the suite's first test and stopped after its last, its state
// reset before each test, and every test skipped where the double cannot run.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "native/testing/service_double.h"
#include "tests/support/missing_component.h"

namespace nimbra::native::test {

class ServiceDoubleSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startDouble(); }
    // For a suite whose double needs options: called from its own SetUpTestSuite.
    static void startDouble(ServiceDoubleOptions options = {}) {
        if (!ServiceDouble::unavailable().empty()) return;
        double_ = new ServiceDouble(std::move(options));
    }
    static void TearDownTestSuite() {
        delete double_;
        double_ = nullptr;
    }
    // A fixture's own SetUp calls this first and goes on only when ready().
    void SetUp() override {
        if (auto why = ServiceDouble::unavailable(); !why.empty()) NIMBRA_MISSING_COMPONENT(why);
        ASSERT_TRUE(double_ && double_->running()) << (double_ ? double_->error() : "");
        double_->reset();
    }
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

    static inline ServiceDouble* double_ = nullptr;
};

}  // namespace nimbra::native::test
