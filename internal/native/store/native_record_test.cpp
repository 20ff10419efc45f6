// Native records, the owner of a data directory and the OpenCode preparation
// record.
#include "native/store/native_record.h"

#include <gtest/gtest.h>

#include "native/store/preparation.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using test::TempDir;

constexpr std::string_view kEndpoint = "https://service.example";
const std::string kSelectionKey = "native-selection:" + std::string(kEndpoint);
const std::string kActiveKey = "native-active:" + std::string(kEndpoint);

Result<void> writeRecord(const Store& store, std::string_view key, const protocol::Value& value) {
    return store.With(Context::background(), Access::Write, [&](const std::string& d) -> Result<void> {
        return uploadNativeRecordWithin(d, key, value);
    });
}

protocol::Value json(std::string_view text) {
    auto v = protocol::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : protocol::Value();
}

TEST(NativeRecord, LivesUnderTheDigestOfItsKey) {
    EXPECT_EQ(connectionRecordPath("/data", kSelectionKey),
              "/data/native-v2/records/39de151d7ac16e2454da35e1225f491c7b99236aa13df89de404ea59055562f9.json");

    TempDir tmp;
    auto store = *NewStore(tmp.path(), kEndpoint);
    ASSERT_TRUE(writeRecord(store, kSelectionKey, json(R"({"version":1,"b":[1.50]})")));
    const std::string path = connectionRecordPath(tmp.path(), kSelectionKey);
    EXPECT_EQ(test::readFile(path), "{\"b\":[1.50],\"version\":1}\n");
    EXPECT_EQ(test::fileMode(path), 0600);
    EXPECT_EQ(test::fileMode(tmp / "native-v2"), 0700);
    EXPECT_EQ(test::fileMode(tmp / "native-v2/records"), 0700);
}

TEST(NativeRecord, RefusesOversizedValuesAndPrivateKeys) {
    TempDir tmp;
    auto store = *NewStore(tmp.path(), "");
    // A string of n characters encodes to n + 2 bytes.
    ASSERT_TRUE(writeRecord(store, "exact", protocol::Value(std::string(kMaxRecordBytes - 2, 'x'))));
    EXPECT_EQ(std::filesystem::file_size(connectionRecordPath(tmp.path(), "exact")), kMaxRecordBytes + 1);

    const std::string publicKey = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n";
    ASSERT_TRUE(writeRecord(store, "public", protocol::Object{{"key", publicKey}}));

    struct Case {
        const char* name;
        protocol::Value value;
    };
    const Case refused[] = {
        {"one byte over", protocol::Value(std::string(kMaxRecordBytes - 1, 'x'))},
        {"pkcs8", protocol::Object{{"k", "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEI\n-----END PRIVATE KEY-----"}}},
        {"rsa", protocol::Array{"x -----BEGIN RSA PRIVATE KEY----- y"}},
    };
    for (const auto& c : refused) {
        auto r = writeRecord(store, c.name, c.value);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code(), "native_record_invalid") << c.name;
        EXPECT_EQ(r.error().status(), 409);
        EXPECT_FALSE(std::filesystem::exists(connectionRecordPath(tmp.path(), c.name))) << c.name;
    }
}

TEST(ReadFallback, PrefersTheCurrentNameAndLeavesTheTargetWhenBothAreAbsent) {
    TempDir tmp;
    std::optional<protocol::Object> doc;
    ASSERT_TRUE(readFallback(tmp.path(), "new.json", "old.json", doc));
    EXPECT_FALSE(doc);
    test::writeFile(tmp / "old.json", R"({"id":"old"})");
    ASSERT_TRUE(readFallback(tmp.path(), "new.json", "old.json", doc));
    EXPECT_EQ(doc->at("id").string(), "old");
    test::writeFile(tmp / "new.json", R"({"id":"new"})");
    ASSERT_TRUE(readFallback(tmp.path(), "new.json", "old.json", doc));
    EXPECT_EQ(doc->at("id").string(), "new");
}

// A data directory laid out for the owner lookup.
struct OwnerCase {
    const char* name;
    const char* identity;     // nimbra-id.json, or nullptr
    const char* earlierIdentity;  // node.json, or nullptr
    const char* selection;    // native-selection record, or nullptr
    const char* active;       // native-active record, or nullptr
    const char* journal;      // a journal file name, or nullptr
    const char* endpoint;
    const char* requested;
    const char* wantOwner;    // nullptr when a failure is expected
    const char* wantCode;
};

const OwnerCase kOwnerCases[] = {
    {"nothing at all", nullptr, nullptr, nullptr, nullptr, nullptr, "https://service.example", "", "", nullptr},
    {"identity document", R"({"id":"XQID-LOCAL"})", nullptr, nullptr, nullptr, nullptr, "", "", "XQID-LOCAL", nullptr},
    {"earlier identity name", nullptr, R"({"id":"XQID-NODE"})", nullptr, nullptr, nullptr, "", "", "XQID-NODE", nullptr},
    {"identity id not a text", R"({"id":5})", nullptr, nullptr, nullptr, nullptr, "", "", "", nullptr},
    {"selection names the active subject", R"({"id":"XQID-LOCAL"})", nullptr,
     R"({"version":1,"revision":3,"active":{"subjectId":"XQID-SEL","deviceId":"d"},"permission":null})", nullptr,
     nullptr, "https://service.example", "", "XQID-SEL", nullptr},
    {"selection ignored without endpoint", R"({"id":"XQID-LOCAL"})", nullptr,
     R"({"version":1,"revision":3,"active":{"subjectId":"XQID-SEL"},"permission":null})", nullptr, nullptr, "", "",
     "XQID-LOCAL", nullptr},
    {"selection with null active", R"({"id":"XQID-LOCAL"})", nullptr,
     R"({"version":1,"revision":1,"active":null,"permission":{}})", R"({"subjectId":"XQID-ACT"})", nullptr,
     "https://service.example", "", "XQID-LOCAL", nullptr},
    {"selection beats active record", R"({"id":"XQID-LOCAL"})", nullptr,
     R"({"version":1,"revision":9007199254740991,"active":{"subjectId":"XQID-SEL"},"permission":null})",
     R"({"subjectId":"XQID-ACT"})", nullptr, "https://service.example", "", "XQID-SEL", nullptr},
    {"active record without selection", R"({"id":"XQID-LOCAL"})", nullptr, nullptr, R"({"subjectId":"XQID-ACT"})",
     nullptr, "https://service.example", "", "XQID-ACT", nullptr},
    {"empty active record", R"({"id":"XQID-LOCAL"})", nullptr, nullptr, R"({"subjectId":""})", nullptr,
     "https://service.example", "", "XQID-LOCAL", nullptr},
    {"selection version 2", R"({"id":"XQID-LOCAL"})", nullptr,
     R"({"version":2,"revision":1,"active":null,"permission":null})", nullptr, nullptr, "https://service.example", "",
     nullptr, "native_selection_invalid"},
    {"selection revision 0", R"({"id":"XQID-LOCAL"})", nullptr,
     R"({"version":1,"revision":0,"active":null,"permission":null})", nullptr, nullptr, "https://service.example", "",
     nullptr, "native_selection_invalid"},
    {"selection revision beyond 2^53-1", nullptr, nullptr,
     R"({"version":1,"revision":9007199254740992,"active":null,"permission":null})", nullptr, nullptr,
     "https://service.example", "", nullptr, "native_selection_invalid"},
    {"selection without permission", R"({"id":"XQID-LOCAL"})", nullptr, R"({"version":1,"revision":1,"active":null})",
     nullptr, nullptr, "https://service.example", "", nullptr, "native_selection_invalid"},
    {"selection active not an object", nullptr, nullptr,
     R"({"version":1,"revision":1,"active":"XQID","permission":null})", nullptr, nullptr, "https://service.example", "",
     nullptr, "native_selection_invalid"},
    {"selection subjectId not a text", nullptr, nullptr,
     R"({"version":1,"revision":1,"active":{"subjectId":1},"permission":null})", nullptr, nullptr,
     "https://service.example", "", nullptr, "native_selection_invalid"},
    {"initialization journal", R"({"id":"XQID-LOCAL"})", nullptr, nullptr, nullptr, ".nimbra-initialization.json", "",
     "", nullptr, "local_work_identity_recovery_required"},
    {"reset journal", R"({"id":"XQID-LOCAL"})", nullptr, nullptr, nullptr, ".nimbra-reset.json", "", "", nullptr,
     "local_work_identity_recovery_required"},
    {"requested owner matches", R"({"id":"XQID-LOCAL"})", nullptr, nullptr, nullptr, nullptr, "", "XQID-LOCAL",
     "XQID-LOCAL", nullptr},
    {"requested owner differs", nullptr, nullptr,
     R"({"version":1,"revision":2,"active":{"subjectId":"XQID-SEL"},"permission":null})", nullptr, nullptr,
     "https://service.example", "XQID-LOCAL", nullptr, "local_work_identity_changed"},
    {"requested owner without any", nullptr, nullptr, nullptr, nullptr, nullptr, "", "XQID-LOCAL", nullptr,
     "local_work_identity_changed"},
};

TEST(OwnerWithin, FollowsTheOrderOfAuthority) {
    for (const auto& c : kOwnerCases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto store = *NewStore(tmp.path(), c.endpoint);
        if (c.identity) test::writeFile(tmp / "nimbra-id.json", c.identity);
        if (c.earlierIdentity) test::writeFile(tmp / "node.json", c.earlierIdentity);
        if (c.selection) test::writeFile(connectionRecordPath(tmp.path(), kSelectionKey), c.selection);
        if (c.active) test::writeFile(connectionRecordPath(tmp.path(), kActiveKey), c.active);
        if (c.journal) test::writeFile(tmp / c.journal, "{}");
        Result<std::string> owner = std::string();
        ASSERT_TRUE(store.With(Context::background(), Access::Read, [&](const std::string& d) -> Result<void> {
            owner = ownerWithin(store, d, c.requested);
            return {};
        }));
        if (c.wantOwner != nullptr) {
            ASSERT_TRUE(owner) << owner.error().text();
            EXPECT_EQ(*owner, c.wantOwner);
        } else {
            ASSERT_FALSE(owner) << *owner;
            EXPECT_EQ(owner.error().code(), c.wantCode);
            EXPECT_EQ(owner.error().status(), 409);
        }
    }
}

TEST(Owner, RunsUnderAReadAndReportsFailures) {
    TempDir tmp;
    auto store = *NewStore(tmp.path(), kEndpoint);
    EXPECT_EQ(Owner(Context::background(), store), std::string());
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-LOCAL","subjectType":"person"})");
    EXPECT_EQ(Owner(Context::background(), store), std::string("XQID-LOCAL"));
    test::writeFile(tmp / ".nimbra-reset.json", "{}");
    auto r = Owner(Context::background(), store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "local_work_identity_recovery_required");
}

TEST(Identity, ReturnsTheDocumentOrNothing) {
    TempDir tmp;
    auto store = *NewStore(tmp.path(), "");
    auto none = Identity(Context::background(), store);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    test::writeFile(tmp / "node.json", R"({"id":"XQID-NODE","clientKind":"cli"})");
    auto doc = Identity(Context::background(), store);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((**doc).at("clientKind").string(), "cli");
    test::writeFile(tmp / "nimbra-id.json", "[1]");
    EXPECT_FALSE(Identity(Context::background(), store));
}

TEST(OpenCodePreparation, IsDeferredOnlyAfterItWasSet) {
    TempDir tmp;
    auto store = *NewStore(tmp / "data", "");
    auto status = OpenCodePreparationStatus(Context::background(), store);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->deferred);
    ASSERT_TRUE(SetOpenCodePreparationDeferred(Context::background(), store, true));
    EXPECT_TRUE(OpenCodePreparationStatus(Context::background(), store)->deferred);
    EXPECT_EQ(test::readFile(tmp / "data/opencode-local-preparation.json"), "{\"deferred\":true,\"version\":1}\n");
    EXPECT_EQ(*protocol::Encode(*status), "{\"deferred\":false}");
    test::writeFile(tmp / "data/opencode-local-preparation.json", R"({"deferred":"true","version":1})");
    EXPECT_FALSE(OpenCodePreparationStatus(Context::background(), store)->deferred);
}

}  // namespace
}  // namespace nimbra::native
