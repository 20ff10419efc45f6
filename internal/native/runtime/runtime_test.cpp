// The runtime's gate: refusals by state, the lifecycle and generation of
// operations, answers dropped after a change of the connection choice, the
// stop of the connection, attached components and the close.
#include "native/runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "native/personal/personal_summary_store.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/watch/watch_runtime.h"

namespace nimbra::native {
namespace {

// A reminder component with nothing to turn off.
struct quietNotifications final : RuntimeNotificationDisabler {
    Result<void> Disable(const Context&) override { return {}; }
};


using protocol::Value;

using test::configurationFor;
using test::kEndpoint;

class RuntimeGate : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_shared<test::FakeConnection>();
        auto store = NewStore(dir_.path(), kEndpoint);
        ASSERT_TRUE(store);
        auto runtime = newRuntimeOn(*store, configurationFor(dir_.path()), connection_);
        ASSERT_TRUE(runtime);
        runtime_ = *runtime;
    }

    Result<Value> call(bool unauthenticated = false, std::string* raw = nullptr) {
        return runtime_->Call(Context::background(), "/v2/things", Value(protocol::Object{}),
                              ConnectionCallOptions{.Unauthenticated = unauthenticated, .ResponseJSON = raw});
    }

    // Stops the connection as the person's disconnect does; the record it
    // writes to the data directory is what the fake shows from then on.
    void stop(const std::string& fingerprint) {
        connection_->current = test::makeSelection(fingerprint);
        auto stopped = runtime_->Disconnect(Context::background());
        ASSERT_TRUE(stopped) << stopped.error().text();
        Result<connectionSelection> written = fail("unread", 500);
        ASSERT_TRUE(runtime_->store().With(Context::background(), Access::Read, [&](const std::string& directory) {
            written = selectionWithin(runtime_->store(), directory);
            return Result<void>();
        }));
        ASSERT_TRUE(written);
        connection_->current = test::makeSelection(written->Fingerprint);
    }

    test::TempDir dir_;
    std::shared_ptr<test::FakeConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(RuntimeGate, RefusesByStateOnlyTheOperationsThatNeedTheConnection) {
    EXPECT_TRUE(call());
    EXPECT_TRUE(runtime_->QueryReceipt(Context::background(), {}));

    runtimeTestAccess::setConnecting(*runtime_, true);
    EXPECT_EQ(call().error().code(), "native_connection_in_progress");
    EXPECT_TRUE(call(true));
    EXPECT_TRUE(runtime_->QueryReceipt(Context::background(), {}));
    EXPECT_EQ(runtime_->Restore(Context::background()).error().code(), "native_connection_in_progress");
    runtimeTestAccess::setConnecting(*runtime_, false);

    stop("fingerprint-a");
    auto refused = call();
    EXPECT_EQ(refused.error().code(), "native_connection_choice_required");
    EXPECT_EQ(refused.error().status(), 409);
    EXPECT_TRUE(call(true));
    EXPECT_TRUE(runtime_->QueryReceipt(Context::background(), {}));

    runtime_->Close();
    EXPECT_EQ(call(true).error().code(), "native_runtime_closed");
    EXPECT_EQ(runtime_->QueryReceipt(Context::background(), {}).error().code(), "native_runtime_closed");
    EXPECT_EQ(runtime_->AttachNotifications(std::make_shared<quietNotifications>()).error().code(),
              "native_runtime_closed");
    EXPECT_EQ(runtime_->disableNotifications(Context::background()).error().code(), "native_runtime_closed");
    EXPECT_EQ(runtime_->checkOperation(runtimeTestAccess::generation(*runtime_)).error().code(),
              "native_runtime_closed");
}

TEST_F(RuntimeGate, AStopEndsWhenTheSelectionRecordIsReplacedElsewhere) {
    stop("fingerprint-a");
    // The stop wrote a record with its own fingerprint; the fake still shows
    // the one the stop read, which differs from the written one.
    connection_->current = test::makeSelection("written-by-another-process");
    EXPECT_TRUE(call());
    EXPECT_FALSE(runtimeTestAccess::stopped(*runtime_));
}

// A call in flight when the connection choice changes: its context ends, and
// whatever the service answered is dropped. When the request may have been
// applied, the failure keeps an unknown outcome so a writing tool reconciles
// by its receipt.
TEST_F(RuntimeGate, AnAnswerAfterAChangeIsDroppedWithItsOutcome) {
    struct Case {
        const char* name;
        Result<Value> answer;
        bool outcomeUnknown;
    };
    const Case cases[] = {
        {"the service answered", Value(protocol::Object{{"ok", true}}), true},
        {"transport failure after sending",
         std::unexpected(businessRequestError(ConnectionRequestError("request_timeout"))), true},
        {"the service refused", std::unexpected(businessRequestError(ConnectionHTTPError("quota_exceeded", 429))),
         false},
        {"refused before sending", fail("native_api_path_invalid", 409), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_->answer = c.answer;
        test::Latch entered;
        test::Latch rotated;
        bool cancelledInFlight = false;
        connection_->onCall = [&](const Context& ctx) {
            entered.open();
            rotated.wait();
            cancelledInFlight = ctx.cancelled();
        };
        std::string raw = "stale";
        Result<Value> result = Value();
        std::thread caller([&] { result = call(false, &raw); });
        entered.wait();
        runtimeTestAccess::rotate(*runtime_);
        rotated.open();
        caller.join();
        connection_->onCall = nullptr;

        EXPECT_TRUE(cancelledInFlight);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "native_connection_selection_changed");
        EXPECT_EQ(result.error().status(), 409);
        EXPECT_EQ(nativeOutcomeUnknown(result.error()), c.outcomeUnknown);
        EXPECT_EQ(raw, "");
    }
}

TEST_F(RuntimeGate, AnswersPassUnchangedWhileTheGenerationHolds) {
    std::string raw = "stale";
    auto ok = call(false, &raw);
    ASSERT_TRUE(ok);
    EXPECT_EQ(raw, R"({"ok":true})");

    connection_->answer = std::unexpected(businessRequestError(ConnectionRequestError("request_timeout")));
    auto failed = call(false, &raw);
    EXPECT_EQ(failed.error().code(), "request_timeout");
    EXPECT_TRUE(nativeOutcomeUnknown(failed.error()));
    EXPECT_EQ(raw, "");
}

TEST_F(RuntimeGate, AReceiptQueryDuringARotationLosesItsAuthority) {
    test::Latch entered;
    test::Latch rotated;
    connection_->onCall = [&](const Context&) {
        entered.open();
        rotated.wait();
    };
    Result<Value> result = Value();
    std::thread caller([&] { result = runtime_->QueryReceipt(Context::background(), ReceiptOperation{.Kind = "k"}); });
    entered.wait();
    runtimeTestAccess::rotate(*runtime_);
    rotated.open();
    caller.join();
    EXPECT_EQ(result.error().code(), "receipt_status_authority_changed");
    EXPECT_EQ(result.error().status(), 409);
}

TEST_F(RuntimeGate, RestoreDropsASessionMadeUnderAnEarlierGeneration) {
    connection_->onConnect = [](const Context&) -> Result<ConnectionSnapshot> {
        return test::makeSnapshot("XQID1", 4);
    };
    auto restored = runtime_->Restore(Context::background());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->Generation, 4u);

    connection_->onConnect = [&](const Context&) -> Result<ConnectionSnapshot> {
        runtimeTestAccess::rotate(*runtime_);
        return test::makeSnapshot("XQID1", 5);
    };
    EXPECT_EQ(runtime_->Restore(Context::background()).error().code(), "native_connection_selection_changed");
}

TEST_F(RuntimeGate, ReleasingAnOperationEndsItsContextOnly) {
    auto op = runtime_->operation(Context::background(), true);
    ASSERT_TRUE(op);
    auto other = runtime_->operation(Context::background(), false);
    ASSERT_TRUE(other);
    op->release();
    EXPECT_TRUE(op->context().cancelled());
    EXPECT_FALSE(other->context().cancelled());
    runtimeTestAccess::rotate(*runtime_);
    EXPECT_TRUE(other->context().cancelled());
    EXPECT_EQ(runtime_->checkOperation(other->generation()).error().code(), "native_connection_selection_changed");
    EXPECT_TRUE(runtime_->checkOperation(runtimeTestAccess::generation(*runtime_)));
}

TEST(RuntimeErrorCode, NamesAFailureWithoutCodeAsUnavailable) {
    EXPECT_EQ(runtimeErrorCode(fault::Error::plain("dial tcp: refused")), "native_connection_unavailable");
    EXPECT_EQ(runtimeErrorCode(fault::Error("native_connection_choice_required", 409)),
              "native_connection_choice_required");
    EXPECT_EQ(runtimeErrorCode(businessRequestError(ConnectionRequestError("request_timeout"))), "request_timeout");
}

// A reminder component whose close detaches itself through the runtime, as
// the real one does: a close that held the runtime's lock would hang here.
class CountingNotifications final : public RuntimeNotificationDisabler {
public:
    explicit CountingNotifications(Runtime* runtime) : runtime_(runtime) {}
    Result<void> Disable(const Context&) override {
        ++disables;
        return {};
    }
    void Close() override {
        runtime_->detachNotifications(this);
        ++closes;
    }
    int disables = 0;
    int closes = 0;

private:
    Runtime* runtime_;
};

TEST_F(RuntimeGate, AttachesOneReminderComponentAndClosesComponentsOutsideItsLock) {
    EXPECT_EQ(runtime_->AttachNotifications(nullptr).error().code(), "notification_runtime_configuration_invalid");
    auto notifications = std::make_shared<CountingNotifications>(runtime_.get());
    ASSERT_TRUE(runtime_->AttachNotifications(notifications));
    auto second = runtime_->AttachNotifications(std::make_shared<CountingNotifications>(runtime_.get()));
    EXPECT_EQ(second.error().code(), "notification_runtime_already_attached");
    EXPECT_EQ(second.error().status(), 409);
    ASSERT_TRUE(runtime_->disableNotifications(Context::background()));
    EXPECT_EQ(notifications->disables, 1);
    auto watch = NativeWatchRuntime::of(*runtime_);
    EXPECT_EQ(NativeWatchRuntime::of(*runtime_), watch);

    auto op = runtime_->operation(Context::background(), false);
    ASSERT_TRUE(op);
    const uint64_t before = runtimeTestAccess::generation(*runtime_);
    runtime_->Close();
    EXPECT_TRUE(op->context().cancelled());
    EXPECT_EQ(runtimeTestAccess::generation(*runtime_), before + 1);
    EXPECT_EQ(notifications->closes, 1);
    EXPECT_TRUE(watch->closed());
    EXPECT_TRUE(NativePersonalSummaries::of(*runtime_).closed());
    EXPECT_EQ(connection_->closes, 1);

    // A second close changes no state; the components are asked again.
    runtime_->Close();
    EXPECT_EQ(runtimeTestAccess::generation(*runtime_), before + 1);
    EXPECT_EQ(connection_->closes, 2);
    EXPECT_EQ(notifications->closes, 1);  // it detached itself the first time
}

// A family's component that writes its name to a shared log when closed.
struct loggedComponent final : RuntimeComponent {
    loggedComponent(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void Close() override { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

constexpr RuntimeComponentKey kFirstKey{"first"};
constexpr RuntimeComponentKey kSecondKey{"second"};
constexpr RuntimeComponentKey kAttachedKey{"attached"};

TEST(RuntimeComponents, MadeInOrderFoundByKeyAttachedOnceAndClosedMadeFirst) {
    test::TempDir dir;
    auto store = NewStore(dir.path(), kEndpoint);
    ASSERT_TRUE(store);
    std::vector<std::string> closed;
    auto maker = [&](const RuntimeComponentKey& key, std::string name) {
        return RuntimeComponentMaker{&key, [&closed, name](Runtime*) {
                                         return std::make_unique<loggedComponent>(closed, name);
                                     }};
    };
    auto runtime = newRuntimeWith(*store, configurationFor(dir.path()), std::make_shared<test::FakeConnection>(),
                                  {maker(kFirstKey, "first"), maker(kSecondKey, "second")});
    ASSERT_TRUE(runtime);
    Runtime& made = **runtime;
    EXPECT_EQ(static_cast<loggedComponent*>(made.component(kFirstKey))->name, "first");
    EXPECT_EQ(static_cast<loggedComponent*>(made.component(kSecondKey))->name, "second");
    // Keys are told apart by address, not by name.
    constexpr RuntimeComponentKey kSameName{"first"};
    EXPECT_EQ(made.component(kSameName), nullptr);
    EXPECT_EQ(made.component(kAttachedKey), nullptr);

    int makes = 0;
    auto make = [&](Runtime*) {
        ++makes;
        return std::make_shared<loggedComponent>(closed, "attached");
    };
    auto attached = made.attach(kAttachedKey, make);
    EXPECT_EQ(made.attach(kAttachedKey, make), attached);
    EXPECT_EQ(makes, 1);
    // A detach by a component that is no longer the attached one forgets nothing.
    loggedComponent stale(closed, "stale");
    made.detach(kAttachedKey, &stale);
    EXPECT_EQ(made.attach(kAttachedKey, make), attached);
    EXPECT_EQ(makes, 1);

    made.Close();
    EXPECT_EQ(closed, (std::vector<std::string>{"first", "second", "attached"}));

    made.detach(kAttachedKey, attached.get());
    EXPECT_NE(made.attach(kAttachedKey, make), attached);
    EXPECT_EQ(makes, 2);
}

TEST_F(RuntimeGate, HelpIsReplacedOnlyOnceClosed) {
    auto help = runtime_->help();
    EXPECT_EQ(runtime_->help(), help);
    help->Close();
    auto renewed = runtime_->help();
    EXPECT_NE(renewed, help);
    EXPECT_FALSE(renewed->closed());
}

TEST_F(RuntimeGate, PrivateSyncIsArmedOnlyWhileTheRuntimeIsOpen) {
    PrivateSync& sync = PrivateSync::of(*runtime_);
    EXPECT_FALSE(sync.armed());
    sync.Resume(std::chrono::milliseconds(0));
    EXPECT_TRUE(sync.armed());
    sync.Pause();
    EXPECT_FALSE(sync.armed());
    runtime_->Close();
    sync.Resume(std::chrono::milliseconds(0));
    EXPECT_FALSE(sync.armed());
}

// The stop on the data directory: the record is rewritten with the
// permission off and its revision raised, under the offline connection.
class RuntimeStop : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = NewStore(dir_.path(), kEndpoint);
        ASSERT_TRUE(store);
        store_ = *store;
        auto runtime = NewRuntime(*store, configurationFor(dir_.path()));
        ASSERT_TRUE(runtime) << runtime.error().text();
        runtime_ = *runtime;
    }
    Value record() {
        return *protocol::Parse(
            test::readFile(connectionRecordPath(dir_.path(), "native-selection:" + std::string(kEndpoint))));
    }
    void writeRecord(const std::string& key, const std::string& json) {
        test::writeFile(connectionRecordPath(dir_.path(), key + std::string(kEndpoint)), json);
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(RuntimeStop, RewritesTheSelectionRecordWithThePermissionOff) {
    writeRecord("native-active:", R"({"subjectId":"XQID1","deviceId":"d1"})");
    auto result = runtime_->Disconnect(Context::background());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*protocol::Encode(*result), R"({"connected":false,"remoteBindingRevoked":false})");
    EXPECT_EQ(
        *protocol::Encode(record()),
        R"({"active":{"deviceId":"d1","subjectId":"XQID1"},"permission":{"enabled":false},"revision":1,"version":1})");
    EXPECT_EQ(runtime_->Call(Context::background(), "/v2/x", std::nullopt).error().code(),
              "native_connection_choice_required");
    // The record the stop wrote keeps the stop in force; a second stop raises
    // the revision again.
    ASSERT_TRUE(runtime_->Disconnect(Context::background()));
    EXPECT_EQ(record().find("revision")->number().text, "2");
    EXPECT_EQ(runtime_->Call(Context::background(), "/v2/x", std::nullopt).error().code(),
              "native_connection_choice_required");

    // Another process replaces the record: the stop no longer applies and the
    // call reaches the connection, whose handshake finds no active identity.
    writeRecord("native-selection:",
                R"({"version":1,"revision":3,"active":null,"permission":{"enabled":true,"subjectId":"XQID1"}})");
    EXPECT_EQ(runtime_->Call(Context::background(), "/v2/x", std::nullopt).error().code(),
              "native_connection_choice_required");
}

TEST_F(RuntimeStop, RefusesToRaiseTheLastSafeRevision) {
    writeRecord("native-selection:", R"({"version":1,"revision":9007199254740991,"active":null,"permission":null})");
    EXPECT_EQ(runtime_->Disconnect(Context::background()).error().code(), "native_selection_invalid");
    EXPECT_EQ(record().find("revision")->number().text, "9007199254740991");
}

TEST(NewRuntime, ReturnsTheConnectionsRefusalAndBuildsNothing) {
    test::TempDir dir;
    auto store = NewStore(dir.path(), kEndpoint);
    Configuration c = configurationFor(dir.path());
    c.trustedKeys = std::map<std::string, Pin>{};
    auto runtime = NewRuntime(*store, c);
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().code(), "native_connection_configuration_invalid");
    EXPECT_EQ(runtime.error().status(), 400);
}

}  // namespace
}  // namespace nimbra::native
