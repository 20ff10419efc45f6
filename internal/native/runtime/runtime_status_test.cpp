// The runtime status: the identity and connection choice it reports, the
// guarantee that it never mixes two connection choices, the official
// account members, and the value helpers it relies on.
#include <gtest/gtest.h>

#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Value;

const std::string kOfficial = "https://" + std::string(kOfficialServiceHost);

class RuntimeStatus : public ::testing::Test {
protected:
    void open(const std::string& endpoint = "https://service.test") {
        endpoint_ = endpoint;
        connection_ = std::make_shared<test::FakeConnection>();
        Configuration c;
        c.version = 2;
        c.endpoint = endpoint;
        c.website = "https://www.service.test";
        c.dataDirectory = dir_.path();
        runtime_ = *newRuntimeOn(*NewStore(dir_.path(), endpoint), c, connection_);
    }
    void SetUp() override { open(); }

    Result<Value> status(RuntimeStatusOptions options = {}) { return runtime_->Status(Context::background(), options); }
    static std::string encode(const Value* v) { return v ? *protocol::Encode(*v) : "(absent)"; }

    test::TempDir dir_;
    std::string endpoint_;
    std::shared_ptr<test::FakeConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
};

TEST_F(RuntimeStatus, AFreshDirectoryIsDisconnectedWithTheDocumentsIdentity) {
    test::writeFile(dir_ / "nimbra-id.json", R"({"id":"XQID1","subjectType":"person","clientKind":"cli"})");
    auto s = status({.RestoreSelected = true});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(
        *protocol::Encode(*s),
        R"({"access":{"kind":"service","state":"disconnected"},"activeEntries":["match","publish","participate"],)"
        R"("clientKind":"cli","connected":false,"connection":null,)"
        R"("connectionChoice":{"deviceId":null,"enabled":false,"revision":0,"subjectId":null},)"
        R"("embeddedUi":"unverified","endpoint":"https://service.test",)"
        R"("helpPaths":["continue-current-ai","capsule-or-history","open-assistance","bounty-or-expert"],)"
        R"("identity":"XQID1","localInitialized":false,"modelService":"user-host","subjectType":"person",)"
        R"("version":2,"website":"https://www.service.test"})");
}

TEST_F(RuntimeStatus, LocalInitializationFollowsTheSelectedIdentity) {
    test::writeFile(dir_ / "nimbra-id.json", R"({"id":"XQID1","subjectType":"person","clientKind":"cli"})");
    test::writeFile(dir_ / "local-state.json", R"({"integration":{"modules":[]}})");
    EXPECT_EQ(encode(status()->find("localInitialized")), "true");

    connection_->current = test::makeSelection("f", "XQID1");
    EXPECT_EQ(encode(status()->find("localInitialized")), "true");

    // Another identity than the document's: its own record decides, and the
    // document's descriptions do not apply to it.
    connection_->current = test::makeSelection("f", "XQID2");
    auto other = status();
    EXPECT_EQ(encode(other->find("identity")), R"("XQID2")");
    EXPECT_EQ(encode(other->find("localInitialized")), "false");
    EXPECT_EQ(encode(other->find("subjectType")), "null");
    EXPECT_EQ(encode(other->find("clientKind")), "null");
    EXPECT_EQ(encode(other->find("connectionChoice")),
              R"({"deviceId":"device-1","enabled":false,"revision":0,"subjectId":"XQID2"})");
    test::writeFile(connectionRecordPath(dir_.path(), "native-modules:https://service.test:XQID2"),
                    R"({"plan":"p","selectedAt":"t"})");
    EXPECT_EQ(encode(status()->find("localInitialized")), "true");
}

TEST_F(RuntimeStatus, AFailedRestoreIsReportedInsideTheStatus) {
    connection_->current = test::makeSelection("f", "XQID1", true, 3);
    connection_->onConnect = [](const Context&) -> Result<ConnectionSnapshot> {
        return std::unexpected(fault::Error::plain("dial tcp: network is unreachable"));
    };
    auto s = status({.RestoreSelected = true});
    ASSERT_TRUE(s);
    EXPECT_EQ(encode(s->find("connectionError")), R"("native_connection_unavailable")");
    EXPECT_EQ(encode(s->find("connected")), "false");
    EXPECT_EQ(encode(status({.RestoreSelected = false})->find("connectionError")), "(absent)");
}

TEST_F(RuntimeStatus, ALiveSessionCountsOnlyWhileTheConnectionIsInForce) {
    connection_->current = test::makeSelection("f", "XQID1", true, 2);
    connection_->live = test::makeSnapshot("XQID1", 7);
    auto s = status();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(encode(s->find("connected")), "true");
    EXPECT_EQ(encode(s->find("connection")->find("generation")), "7");
    EXPECT_EQ(encode(s->find("access")), R"({"kind":"service","state":"ready"})");

    runtimeTestAccess::setConnecting(*runtime_, true);
    s = status();
    EXPECT_EQ(encode(s->find("connected")), "false");
    EXPECT_EQ(encode(s->find("connection")), "null");
    EXPECT_EQ(encode(s->find("access")), R"({"kind":"service","state":"disconnected"})");
}

TEST_F(RuntimeStatus, NeverMixesTwoConnectionChoices) {
    struct Case {
        const char* name;
        std::function<void(test::FakeConnection&)> script;
    };
    const Case cases[] = {
        {"record replaced before the locked read",
         [](test::FakeConnection& c) {
             c.selectionScript = {test::makeSelection("a"), test::makeSelection("a"), test::makeSelection("b")};
         }},
        {"record replaced after the locked read",
         [](test::FakeConnection& c) {
             c.selectionScript = {test::makeSelection("a"), test::makeSelection("a"), test::makeSelection("a"),
                                  test::makeSelection("b")};
         }},
        {"session of another identity",
         [](test::FakeConnection& c) {
             c.current = test::makeSelection("a", "XQID1");
             c.live = test::makeSnapshot("XQID2", 1);
         }},
        {"session without an active identity",
         [](test::FakeConnection& c) { c.live = test::makeSnapshot("XQID1", 1); }},
        {"session generation moved",
         [](test::FakeConnection& c) {
             c.current = test::makeSelection("a", "XQID1");
             c.snapshotScript = {test::makeSnapshot("XQID1", 1), test::makeSnapshot("XQID1", 2)};
         }},
        {"session ended meanwhile",
         [](test::FakeConnection& c) {
             c.current = test::makeSelection("a", "XQID1");
             c.snapshotScript = {test::makeSnapshot("XQID1", 1), std::nullopt};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        c.script(*connection_);
        auto s = status();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code(), "native_connection_selection_changed");
        EXPECT_EQ(s.error().status(), 409);
    }
    runtime_->Close();
    EXPECT_EQ(status().error().code(), "native_runtime_closed");
}

TEST_F(RuntimeStatus, TheOfficialServiceAddsItsAccount) {
    EXPECT_EQ(encode(status()->find("officialAccount")), "(absent)");
    EXPECT_EQ(encode(status()->find("accountAccess")), "(absent)");

    open(kOfficial);
    auto s = status();
    EXPECT_EQ(encode(s->find("officialAccount")), R"({"state":"unavailable"})");
    EXPECT_EQ(encode(s->find("accountAccess")), R"({"kind":"official-account","state":"unknown"})");
    s = status({.SkipAccount = true});
    EXPECT_EQ(encode(s->find("officialAccount")), R"({"state":"unknown"})");
    EXPECT_EQ(encode(s->find("accountAccess")), R"({"kind":"official-account","state":"unknown"})");

    connection_->current = test::makeSelection("f", "XQID1", true);
    connection_->live = test::makeSnapshot("XQID1", 3);
    s = status();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(encode(s->find("officialAccount")), R"({"state":"unavailable"})");
    // A connection choice that changes while the account is read fails the status.
    connection_->snapshotScript = {test::makeSnapshot("XQID1", 3), test::makeSnapshot("XQID1", 3),
                                   test::makeSnapshot("XQID1", 4)};
    EXPECT_EQ(status().error().code(), "native_connection_selection_changed");
}

TEST(ProjectNativeAccess, ReadsTheAccountOnlyWhenConnected) {
    struct Case {
        const char* connected;
        const char* account;  // nullptr: none given
        const char* accountAccess;
    };
    const Case cases[] = {
        {"true", R"({"state":"linked"})", "ready"},        {"true", R"({"state":"unlinked"})", "account-required"},
        {"true", R"({"state":"unavailable"})", "unknown"}, {"false", R"({"state":"linked"})", "unknown"},
        {R"("true")", R"({"state":"linked"})", "unknown"}, {"true", nullptr, "unknown"},
    };
    for (const auto& c : cases) {
        Value status =
            *protocol::Parse(std::string(R"({"endpoint":")") + kOfficial + R"(","connected":)" + c.connected + "}");
        std::optional<Value> account;
        if (c.account) account = *protocol::Parse(c.account);
        projectNativeAccess(status, account ? &*account : nullptr);
        EXPECT_EQ(*status.find("accountAccess")->findString("state"), c.accountAccess) << c.connected << c.account;
        EXPECT_EQ(*status.find("officialAccount"), account.value_or(*protocol::Parse(R"({"state":"unavailable"})")));
    }
}

TEST(OfficialAuthority, OnlyTheBareOriginOfTheOfficialHost) {
    const std::string host(kOfficialServiceHost);
    std::string upper = host;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& yes : {"https://" + host, "HTTPS://" + upper, "https://" + host + ":443"})
        EXPECT_TRUE(isOfficialNativeAuthority(yes)) << yes;
    for (const std::string& no :
         {"http://" + host, "https://" + host + ":8443", "https://" + host + "/", "https://" + host + "?",
          "https://" + host + "#x", "https://user@" + host, "https://" + host + ":", "https://other." + host,
          std::string("https://service.test"), host})
        EXPECT_FALSE(isOfficialNativeAuthority(no)) << no;
}

TEST(RuntimeTruthy, CountsStoredValues) {
    using protocol::Number;
    EXPECT_FALSE(runtimeTruthy(nullptr));
    const std::pair<Value, bool> cases[] = {
        {Value(), false},
        {Value(false), false},
        {Value(true), true},
        {Value(Number{"0"}), false},
        {Value(Number{"0.0"}), false},
        {Value(Number{"2"}), true},
        {Value(Number{"1e999"}), false},
        {Value("0"), true},
        {Value(""), false},
        {Value(protocol::Array{}), true},
        {Value(protocol::Object{}), true},
    };
    for (const auto& [value, truthy] : cases) EXPECT_EQ(runtimeTruthy(&value), truthy) << *protocol::Encode(value);
}

}  // namespace
}  // namespace nimbra::native
