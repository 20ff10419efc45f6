// The runtime on a real connection to the service double: the status that
// restores the saved connection, and identity leases across sessions,
// selection changes and a second process sharing the data directory.
#include "native/runtime/runtime_identity_lease.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "native/connection/connection_state.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

class ConnectedRuntime : public test::ServiceDoubleSuite {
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
        runtime_ = make();
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    // Makes no request: safe in a forked child.
    std::shared_ptr<Runtime> make() {
        auto made = NewRuntime(*NewStore(dir_.path(), config_.endpoint), config_,
                               ConnectionOptions{.HTTPClient = double_->client()});
        return made ? *made : nullptr;
    }
    std::size_t sent(std::string_view path) {
        std::size_t n = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array()) n += entry.find("path")->string() == path;
        return n;
    }
    void rewriteSelectionFromAnotherProcess() {
        std::string text = identity_.selection;
        text.replace(text.find(R"("revision":1)"), 12, R"("revision":2)");
        const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint());
        const pid_t child = ::fork();
        if (child == 0) {
            test::writeFile(path, text);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    test::TempDir dir_;
    Configuration config_;
    Context ctx_ = Context::background();
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(ConnectedRuntime, StatusRestoresTheSavedConnectionOnce) {
    auto status = runtime_->Status(ctx_, RuntimeStatusOptions{.RestoreSelected = true});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->find("connected")->asBool());
    EXPECT_EQ(status->find("access")->findString("state") ? *status->find("access")->findString("state") : "",
              "ready");
    EXPECT_EQ(status->find("connection")->find("subjectId")->string(), identity_.subject);
    EXPECT_EQ(status->find("connectionError"), nullptr);
    EXPECT_EQ(sent("/v1/sessions"), 1u);

    double_->control("/control/log/clear", "{}");
    auto again = runtime_->Status(ctx_, RuntimeStatusOptions{.RestoreSelected = true});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->find("connected")->asBool());
    EXPECT_TRUE(double_->log().array().empty());
}

TEST_F(ConnectedRuntime, StatusReportsAFailedRestoreAsDisconnected) {
    double_->control("/control/state", R"({"handshake":{"refuseBinding":409}})");
    auto status = runtime_->Status(ctx_, RuntimeStatusOptions{.RestoreSelected = true});
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_FALSE(status->find("connected")->asBool());
    EXPECT_EQ(status->find("connectionError")->string(), "binding_refused");
}

TEST_F(ConnectedRuntime, ASessionLeaseCallsSignsAndKeepsRecords) {
    auto handle = runtime_->identityLease(ctx_, true);
    ASSERT_TRUE(handle) << handle.error().text();
    const auto& lease = handle->lease;
    const Context& op = handle->operation.context();
    EXPECT_EQ(lease.scope.Owner, identity_.subject);
    EXPECT_EQ(lease.scope.DeviceID, identity_.deviceId);
    EXPECT_FALSE(lease.connection.bindingID.empty());

    auto answer = lease.call(op, "/v2/session/echo", Value(protocol::Object{}), false);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->find("bindingId")->string(), lease.connection.bindingID);
    auto document = lease.control(op);
    ASSERT_TRUE(document) << document.error().text();
    EXPECT_EQ(document->find("subjectId")->string(), identity_.subject);
    auto token = lease.sign(op, "payload", "nimbra-test+jws");
    ASSERT_TRUE(token) << token.error().text();

    const std::string key = "lease-test:" + identity_.subject;
    auto absent = lease.read(op, key);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    ASSERT_TRUE(lease.update(op, key, [](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        EXPECT_FALSE(current.has_value());
        return protocol::Object{{"count", 1}};
    }));
    // A failing change writes nothing.
    auto refused = lease.update(op, key, [](std::optional<protocol::Object>) -> Result<protocol::Object> {
        return fail("change_refused", 409);
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "change_refused");
    auto stored = lease.read(op, key);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ(protocol::Encode(Value(**stored)).value(), R"({"count":1})");

    // A new session replaces the lease's binding.
    runtime_->connection().Disconnect();
    EXPECT_EQ(lease.check(op).error().code(), "native_connection_selection_changed");
}

TEST_F(ConnectedRuntime, ALeaseWithoutSessionFailsOnceASessionAppears) {
    auto handle = runtime_->identityLease(ctx_, false);
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_TRUE(handle->lease.connection.bindingID.empty());
    EXPECT_TRUE(double_->log().array().empty());
    ASSERT_TRUE(runtime_->Restore(ctx_));
    auto checked = handle->lease.check(handle->operation.context());
    ASSERT_FALSE(checked);
    // The handshake moved the connection's generation as well.
    EXPECT_EQ(checked.error().code(), "native_connection_selection_changed");

    // A session that ends without moving the generation (the service refused
    // its credential) fails the binding test itself.
    auto again = runtime_->identityLease(ctx_, false);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->lease.connection.bindingID.empty());
    double_->control("/control/sessions/expire", "{}");
    EXPECT_EQ(runtime_->Call(ctx_, "/v2/session/echo", Value(protocol::Object{})).error().code(), "session_expired");
    EXPECT_EQ(again->lease.check(again->operation.context()).error().code(),
              "device_management_native_connection_changed");
}

TEST_F(ConnectedRuntime, ALeaseStopsWhenAnotherProcessRewritesTheSelection) {
    auto handle = runtime_->identityLease(ctx_, true);
    ASSERT_TRUE(handle) << handle.error().text();
    const auto& lease = handle->lease;
    const Context& op = handle->operation.context();
    rewriteSelectionFromAnotherProcess();
    const std::string key = "lease-test:" + identity_.subject;
    auto updated = lease.update(op, key, [](std::optional<protocol::Object>) -> Result<protocol::Object> {
        ADD_FAILURE() << "the change ran after the selection changed";
        return protocol::Object{};
    });
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code(), "native_connection_selection_changed");
    auto read = runtime_->identityLease(ctx_, false);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(read->lease.read(read->operation.context(), key)->has_value());
}

TEST_F(ConnectedRuntime, AnAnswerAfterADisconnectIsReplacedByTheConflict) {
    auto handle = runtime_->identityLease(ctx_, true);
    ASSERT_TRUE(handle) << handle.error().text();
    double_->control("/control/state", R"({"handshake":{"delay":{"/v2/session/echo":0.5}}})");
    std::thread stop([&] {
        std::this_thread::sleep_for(150ms);
        runtime_->connection().Disconnect();
    });
    auto answer = handle->lease.call(handle->operation.context(), "/v2/session/echo", Value(protocol::Object{}), false);
    stop.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "native_connection_selection_changed");
    EXPECT_EQ(sent("/v2/session/echo"), 1u);
}

TEST_F(ConnectedRuntime, UpdatesFromTwoProcessesNeverLoseAWrite) {
    const std::string key = "lease-counter:" + identity_.subject;
    auto increment = [&](std::shared_ptr<Runtime> runtime) -> bool {
        for (int i = 0; i < 20; ++i) {
            auto handle = runtime->identityLease(Context::background(), false);
            if (!handle) return false;
            auto done = handle->lease.update(handle->operation.context(), key,
                                             [](std::optional<protocol::Object> current) -> Result<protocol::Object> {
                                                 int64_t count = 0;
                                                 if (current)
                                                     if (auto it = current->find("count"); it != current->end())
                                                         count = std::stoll(it->second.number().text);
                                                 return protocol::Object{{"count", count + 1}};
                                             });
            if (!done) return false;
        }
        return true;
    };
    const pid_t child = ::fork();
    if (child == 0) {
        auto own = make();
        ::_exit(own && increment(own) ? 0 : 1);
    }
    const bool mine = increment(runtime_);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto handle = runtime_->identityLease(ctx_, false);
    ASSERT_TRUE(handle);
    auto stored = handle->lease.read(handle->operation.context(), key);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->find("count")->second.number().text, "40");
}

}  // namespace
}  // namespace nimbra::native
