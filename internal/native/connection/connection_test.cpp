// The connection as this build carries it: the selection record and its
// fingerprint, the configuration it accepts, its generation, and the failures
// of a call with the outcome each of them tells.
#include "native/connection/connection.h"

#include <gtest/gtest.h>

#include "native/store/native_record.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kEndpoint = "https://service.test";

class Selection : public ::testing::Test {
protected:
    void SetUp() override { store_ = *NewStore(dir_.path(), kEndpoint); }
    void writeRecord(std::string_view kind, const std::string& json) {
        test::writeFile(connectionRecordPath(dir_.path(), std::string(kind) + std::string(kEndpoint)), json);
    }
    Result<connectionSelection> read() {
        Result<connectionSelection> out = fail("unread", 500);
        (void)store_->With(Context::background(), Access::Read, [&](const std::string& directory) -> Result<void> {
            out = selectionWithin(*store_, directory);
            return {};
        });
        return out;
    }
    test::TempDir dir_;
    std::optional<Store> store_;
};

TEST_F(Selection, AssemblesTheEarlierRecordsWhenThereIsNoSelection) {
    auto empty = read();
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->Revision, 0);
    EXPECT_FALSE(empty->Active);
    EXPECT_FALSE(empty->permissionEnabled());

    writeRecord("native-active:", R"({"subjectId":"XQID1","deviceId":"d1","installationId":"i1"})");
    writeRecord("native-connection:", R"({"enabled":true,"subjectId":"XQID1","deviceId":"d1","scopes":["binding"]})");
    auto earlier = read();
    ASSERT_TRUE(earlier);
    EXPECT_EQ(earlier->activeSubject(), "XQID1");
    EXPECT_TRUE(earlier->permissionEnabled());
    EXPECT_NE(earlier->Fingerprint, empty->Fingerprint);

    // The selection record, once written, wins over the earlier ones.
    writeRecord("native-selection:", R"({"version":1,"revision":4,"active":null,"permission":{"enabled":false}})");
    auto current = read();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->Revision, 4);
    EXPECT_EQ(current->activeSubject(), "");
    // The fingerprint is of the record as stored, whatever its layout.
    writeRecord("native-selection:", R"({ "permission":{"enabled":false},"active":null,"revision":4,"version":1 })");
    EXPECT_EQ(read()->Fingerprint, current->Fingerprint);
}

TEST_F(Selection, RefusesAMalformedRecord) {
    for (const char* bad : {R"({"version":2,"revision":1,"active":null,"permission":null})",
                            R"({"version":1,"revision":0,"active":null,"permission":null})",
                            R"({"version":1,"revision":1.5,"active":null,"permission":null})",
                            R"({"version":1,"revision":1,"permission":null})",
                            R"({"version":1,"revision":1,"active":"XQID1","permission":null})"}) {
        writeRecord("native-selection:", bad);
        auto r = read();
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code(), "native_selection_invalid") << bad;
    }
}

TEST(NewConnection, AcceptsOnlyACanonicalConfigurationOfItsStore) {
    test::TempDir dir;
    auto base = [&] {
        Configuration c;
        c.version = 2;
        c.endpoint = std::string(kEndpoint);
        c.website = "https://www.service.test";
        c.dataDirectory = dir.path() + "/";
        c.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.publicKeyPem = "pem"}}};
        return c;
    };
    EXPECT_TRUE(NewConnection(*NewStore(dir.path(), kEndpoint), base()));
    struct Case {
        const char* name;
        std::function<void(Configuration&)> change;
        std::string storeEndpoint = std::string(kEndpoint);
    };
    const Case cases[] = {
        {"no key at all", [](Configuration& c) { c.trustedKeys = std::map<std::string, Pin>{}; }},
        {"upper-case host", [](Configuration& c) { c.endpoint = "https://Service.test"; }, "https://Service.test"},
        {"explicit port 443", [](Configuration& c) { c.endpoint = "https://service.test:443"; },
         "https://service.test:443"},
        {"another endpoint than the store's", [](Configuration& c) { c.endpoint = "https://other.test"; }},
        {"another directory", [](Configuration& c) { c.dataDirectory = "/elsewhere"; }},
        {"root pins without trust directory",
         [](Configuration& c) {
             c.rootPins = std::map<std::string, Pin>{{"r", Pin{}}};
         }},
        {"trust directory without root pins", [](Configuration& c) { c.trustDirectory = "/trust"; }},
        {"network type", [](Configuration& c) { c.networkType = "Official"; }},
        {"private network", [](Configuration& c) { c.networkType = "private"; }},
        {"trailing slash", [](Configuration& c) { c.endpoint += "/"; }, std::string(kEndpoint) + "/"},
        {"a path", [](Configuration& c) { c.endpoint += "/api"; }, std::string(kEndpoint) + "/api"},
        {"a query", [](Configuration& c) { c.endpoint += "?a=1"; }, std::string(kEndpoint) + "?a=1"},
        {"plain http", [](Configuration& c) { c.endpoint = "http://service.test"; }, "http://service.test"},
        {"relative trust directory",
         [](Configuration& c) {
             c.rootPins = std::map<std::string, Pin>{{"r", Pin{}}};
             c.trustDirectory = "trust";
         }},
    };
    for (const auto& c : cases) {
        Configuration configuration = base();
        c.change(configuration);
        auto connection = NewConnection(*NewStore(dir.path(), c.storeEndpoint), configuration);
        ASSERT_FALSE(connection) << c.name;
        EXPECT_EQ(connection.error().code(), "native_connection_configuration_invalid") << c.name;
        EXPECT_EQ(connection.error().status(), 400);
    }
    Configuration pinned = base();
    pinned.trustedKeys.reset();
    pinned.rootPins = std::map<std::string, Pin>{{"r", Pin{}}};
    pinned.trustDirectory = "/trust";
    pinned.endpoint = "https://service.test:8443";
    EXPECT_TRUE(NewConnection(*NewStore(dir.path(), pinned.endpoint), pinned));
}

TEST(CallFailures, OnlyASentRequestCanHaveAnUnknownOutcome) {
    fault::Error transport = ConnectionRequestError("request_timeout");
    EXPECT_EQ(transport.code(), "request_timeout");
    EXPECT_EQ(transport.status(), 503);
    EXPECT_FALSE(nativeOutcomeUnknown(transport));  // not yet the send step's failure
    EXPECT_TRUE(nativeOutcomeUnknown(businessRequestError(transport)));
    fault::Error refused = businessRequestError(ConnectionHTTPError("quota_exceeded", 429));
    EXPECT_EQ(refused.code(), "quota_exceeded");
    EXPECT_EQ(refused.status(), 429);
    EXPECT_FALSE(nativeOutcomeUnknown(refused));

    const fault::Error changed("native_connection_selection_changed", 409);
    struct Case {
        const char* name;
        Result<Value> answer;
        bool unknown;
    };
    const Case cases[] = {
        {"answered", Value(protocol::Object{}), true},
        {"lost in transport", std::unexpected(businessRequestError(transport)), true},
        {"refused by the service", std::unexpected(refused), false},
        {"refused before sending", fail("native_api_path_invalid", 409), false},
    };
    for (const auto& c : cases) {
        fault::Error dropped = droppedAnswer(changed, c.answer);
        EXPECT_EQ(dropped.code(), "native_connection_selection_changed") << c.name;
        EXPECT_EQ(dropped.status(), 409) << c.name;
        EXPECT_EQ(nativeOutcomeUnknown(dropped), c.unknown) << c.name;
    }
}

// A caller who gives up while the request is out learns that the request may
// have taken effect, not that the connection is unavailable.
TEST(CallFailures, ACallCancelledAfterSendingKeepsItsUnknownOutcome) {
    Context ctx = Context::background();
    ctx.cancel();
    const fault::Error unreadable = contextError();
    const fault::Error lost = businessRequestError(ConnectionRequestError("request_cancelled"));
    const fault::Error refused = businessRequestError(ConnectionHTTPError("quota_exceeded", 429));
    struct Case {
        const char* name;
        Result<Value> answer;
        const char* code;
        bool unknown;
    };
    const Case cases[] = {
        {"answered before the check", Value(protocol::Object{}), "request_cancelled", true},
        {"cancelled in transport", std::unexpected(lost), "request_cancelled", true},
        {"refused by the service", std::unexpected(refused), "quota_exceeded", false},
    };
    for (const auto& c : cases) {
        fault::Error late = lateRefusal(ctx, unreadable, c.answer);
        EXPECT_EQ(late.code(), c.code) << c.name;
        EXPECT_EQ(late.status(), std::string_view(c.code) == "quota_exceeded" ? 429 : 503) << c.name;
        EXPECT_EQ(nativeOutcomeUnknown(late), c.unknown) << c.name;
    }
    // A refusal of its own still drops the answer, under a live context too.
    const fault::Error changed("native_connection_selection_changed", 409);
    fault::Error moved = lateRefusal(Context::background(), changed, Value(protocol::Object{}));
    EXPECT_EQ(moved.code(), "native_connection_selection_changed");
    EXPECT_TRUE(nativeOutcomeUnknown(moved));
    EXPECT_EQ(lateRefusal(ctx, changed, std::unexpected(refused)).code(), "native_connection_selection_changed");
}

}  // namespace
}  // namespace nimbra::native
