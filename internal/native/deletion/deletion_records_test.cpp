// The deletion records as a host adapter keeps them through the host methods
// local.deletion.*: member sets, intents, merging, limits and a record file
// that is not what it should be.
#include "native/deletion/deletion_records.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/archive/archive_test_support.h"
#include "native/host/host_protocol.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using test::encoded;

constexpr const char* kEndpoint = "https://service.example";
constexpr const char* kRequest = "6f1c1a60-0d7e-4a44-9d7a-2f0c2e7f4b11";
constexpr const char* kBinding = "0b6e7a2c-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

class Records : public test::ArchiveFixture {
protected:
    std::string call(const std::string& method, const std::string& params) {
        auto r = hostCall(ctx_, store_, method, params);
        return r ? encoded(*r) : std::string(r.error().code());
    }
    std::string file() const { return dir_ / "nimbra-deletion-records.json"; }
    std::string content() const {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A deletion intent of this identity with the members changed or removed
    // (a null value removes one).
    Object intent(const Object& changes = {}, std::string action = "request") {
        Object v{{"version", 1},         {"id", kRequest},        {"endpoint", kEndpoint},
                 {"subjectId", owner_},  {"bindingId", kBinding}, {"issuedAt", 1000},
                 {"expiresAt", 1300},    {"action", action}};
        if (action == "request") {
            v["scope"] = "all-owned-service-data";
            v["reason"] = "privacy";
            v["takeout"] = "not-needed";
        } else {
            v["requestId"] = kRequest;
            v["expectedRevision"] = 1;
            v["id"] = "1b6e7a2c-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
        }
        for (const auto& [key, value] : changes) {
            if (value.isNull())
                v.erase(key);
            else
                v[key] = value;
        }
        return v;
    }
    std::string remember(const Object& payload, const std::string& requestId = kRequest) {
        const std::string json = encoded(Value(payload));
        return encoded(Value(Object{
            {"endpoint", kEndpoint},
            {"preview", Object{{"payloadJson", json}, {"endpoint", kEndpoint}, {"requestId", requestId}}}}));
    }
    std::string observe(const Object& result) {
        return encoded(Value(Object{{"endpoint", kEndpoint}, {"result", result}}));
    }
    std::string list() { return call("local.deletion.list", R"({"endpoint":"https://service.example"})"); }
};

TEST_F(Records, RefusalsWriteNothing) {
    const std::string other = "XQID1" + std::string(27, 'A');
    struct Case {
        std::string method;
        std::string params;
        std::string code;
    };
    const Case cases[] = {
        {"local.deletion.list", "null", "native_host_params_invalid"},
        {"local.deletion.list", "[]", "native_host_params_invalid"},
        {"local.deletion.list", R"({"endpoint":"x:y","filter":1})", "invalid_request"},
        {"local.deletion.list", R"({"endpoint":"x:y","preview":"text"})", "invalid_request"},
        {"local.deletion.list", R"({"endpoint":"x:y","preview":{}})", "local_deletion_record_invalid"},
        {"local.deletion.list", R"({})", "local_deletion_record_invalid"},
        {"local.deletion.observe", R"({"endpoint":"x:y"})", "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", R"({"endpoint":"x:y","result":{"state":"approved"}})",
         "local_deletion_record_invalid"},
        // Results.
        {"local.deletion.observe", observe({{"state", "gone"}, {"id", kRequest}}), "local_deletion_record_invalid"},
        {"local.deletion.observe", observe({{"id", kRequest}}), "local_deletion_record_invalid"},
        {"local.deletion.observe", observe({{"state", "approved"}}), "local_deletion_record_invalid"},
        {"local.deletion.observe", observe({{"state", "approved"}, {"id", Value()}}), "local_deletion_record_invalid"},
        {"local.deletion.observe", observe({{"state", "approved"}, {"id", "not-a-uuid"}}),
         "local_deletion_record_invalid"},
        {"local.deletion.observe", observe({{"state", "approved"}, {"id", kRequest}, {"subjectId", ""}}),
         "local_deletion_record_invalid"},
        {"local.deletion.observe", observe({{"state", "approved"}, {"id", kRequest}, {"subjectId", other}}),
         "local_deletion_identity_changed"},
        {"local.deletion.observe", observe({{"state", "approved"}, {"id", kRequest}, {"endpoint", "x:y"}}),
         "local_deletion_record_invalid"},
        {"local.deletion.observe", R"({"endpoint":"not a url","result":{"state":"approved","id":")" +
                                       std::string(kRequest) + "\"}}",
         "local_deletion_record_invalid"},
        // Intents.
        {"local.deletion.rememberPreview", remember(intent({{"expiresAt", 1301}})), "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"expiresAt", 1000}})), "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"version", 2}})), "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"issuedAt", "1000"}})), "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"reason", Value()}})), "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"extra", 1}})), "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"exportManifestSha256", std::string(64, 'a')}})),
         "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"requestId", kRequest}})),
         "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"expectedRevision", 0}}, "cancel"), kRequest),
         "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"endpoint", "https://other.example"}})),
         "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent(), "ffffffff-ffff-ffff-ffff-ffffffffffff"),
         "local_deletion_record_invalid"},
        {"local.deletion.rememberPreview", remember(intent({{"subjectId", other}})), "local_deletion_identity_changed"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.code) << c.method << " " << c.params;
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(list(), R"({"source":"local-history","currentStateVerified":false,"records":[]})");
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(Records, RememberedAndObservedRequestsMergeIntoOneRecord) {
    const Object payload = intent({{"expiresAt", 1300}, {"takeout", "already-exported"},
                                   {"exportManifestSha256", std::string(64, 'b')}});
    const std::string hash = identityformat::Digest(encoded(Value(payload)));
    Value first = *protocol::Parse(call("local.deletion.rememberPreview", remember(payload)));
    ASSERT_TRUE(first.isObject()) << encoded(first);
    EXPECT_EQ(*first.findString("requestHash"), hash);
    EXPECT_EQ(*first.findString("lastAction"), "request");
    EXPECT_EQ(*first.findString("subjectId"), owner_);
    const std::string stored = content();

    // The same payload again changes nothing but is answered the same.
    EXPECT_EQ(call("local.deletion.rememberPreview", remember(payload)), encoded(first));
    EXPECT_EQ(content(), stored);
    EXPECT_EQ(call("local.deletion.rememberPreview", remember(intent({{"reason", "other"}}))),
              "local_deletion_request_changed");
    EXPECT_EQ(content(), stored);

    // An observation keyed by requestId when id is null keeps the request's members.
    Value seen = *protocol::Parse(call("local.deletion.observe", observe({{"state", "approved"},
                                                                          {"id", Value()},
                                                                          {"requestId", kRequest},
                                                                          {"subjectId", Value()},
                                                                          {"endpoint", kEndpoint}})));
    EXPECT_EQ(*seen.findString("observedState"), "approved");
    EXPECT_EQ(*seen.findString("requestHash"), hash);
    EXPECT_EQ(integer(*seen.find("recordedAt")), integer(*first.find("recordedAt")));
    // Ids differing in letter case are different requests; a cancellation
    // remembered first makes a record without a hash.
    std::string upper = kRequest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    Value cancel = *protocol::Parse(
        call("local.deletion.rememberPreview", remember(intent({{"requestId", upper}}, "cancel"), upper)));
    EXPECT_EQ(*cancel.findString("lastAction"), "cancel");
    EXPECT_EQ(cancel.find("requestHash"), nullptr);

    Value listed = *protocol::Parse(list());
    ASSERT_EQ(listed.find("records")->array().size(), 2u);
    EXPECT_EQ(call("local.deletion.list", R"({"endpoint":"https://other.example"})"),
              R"({"source":"local-history","currentStateVerified":false,"records":[]})");
    EXPECT_EQ(content().back(), '\n');
    EXPECT_EQ((std::filesystem::status(file()).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Records, ListIsNewestFirstAndTheFileHoldsAtMost128) {
    // Records of another identity and endpoint count towards the limit but are never listed.
    protocol::Array records;
    char id[37];
    for (int i = 0; i < 128; ++i) {
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        const bool mine = i < 3;
        records.emplace_back(Object{{"requestId", std::string(id)},
                                    {"subjectId", mine ? owner_ : "XQID1" + std::string(27, 'B')},
                                    {"endpoint", kEndpoint},
                                    {"recordedAt", i == 1 ? 5 : 7}});
    }
    test::writeFile(file(), encoded(Value(Object{{"version", 1}, {"records", records}})));
    Value listed = *protocol::Parse(list());
    std::vector<std::string> order;
    for (const auto& r : listed.find("records")->array()) order.push_back(r.findString("requestId")->substr(24));
    EXPECT_EQ(order, (std::vector<std::string>{"000000000000", "000000000002", "000000000001"}));

    EXPECT_EQ(call("local.deletion.observe", observe({{"state", "approved"}, {"id", kRequest}})),
              "local_deletion_archive_full");
    Value updated = *protocol::Parse(
        call("local.deletion.observe", observe({{"state", "partial"}, {"id", "00000000-0000-4000-8000-000000000001"}})));
    EXPECT_EQ(integer(*updated.find("recordedAt")), 5);
    EXPECT_EQ(*updated.findString("observedState"), "partial");
}

TEST_F(Records, AFileThatIsNotARecordFileStopsEveryMethod) {
    const std::string valid = R"({"version":1,"records":[]})";
    std::string large = R"({"version":1,"records":[]})" + std::string(524288, ' ');
    const std::string cases[] = {
        R"({"version":2,"records":[]})",
        R"({"version":1,"records":[],"extra":1})",
        R"({"version":1.0,"records":[]})",
        R"({"version":1,"records":[{"requestId":"x"}]})",
        R"({"version":1,"records":[]} {})",
        large,
        "link",
        "fifo",
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        if (c == "link") {
            test::writeFile(dir_ / "elsewhere.json", valid);
            std::filesystem::create_symlink(dir_ / "elsewhere.json", file());
        } else if (c == "fifo") {
            ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
        } else {
            test::writeFile(file(), c);
        }
        EXPECT_EQ(list(), "local_deletion_record_invalid") << c.substr(0, 60);
        EXPECT_EQ(call("local.deletion.observe", observe({{"state", "approved"}, {"id", kRequest}})),
                  "local_deletion_record_invalid")
            << c.substr(0, 60);
    }
    std::filesystem::remove(file());
    test::writeFile(file(), valid);
    EXPECT_NE(list().find("\"records\":[]"), std::string::npos);
}

TEST_F(Records, TheIdentityMustBeCertifiedAndSettled) {
    test::writeFile(dir_ / ".nimbra-reset.json", "{}");
    EXPECT_EQ(list(), "local_recovery_required");
    std::filesystem::remove(dir_ / ".nimbra-reset.json");

    const std::string idPath = dir_ / "nimbra-id.json";
    std::ifstream in(idPath);
    const std::string document((std::istreambuf_iterator<char>(in)), {});
    Value doc = *protocol::Parse(document);
    doc.object()["id"] = "XQID1" + std::string(27, 'C');
    test::writeFile(idPath, encoded(doc));
    EXPECT_EQ(list(), "local_deletion_record_invalid");
    std::filesystem::remove(idPath);
    std::filesystem::create_symlink(dir_ / "elsewhere.json", idPath);
    EXPECT_EQ(list(), "local_deletion_record_invalid");
    std::filesystem::remove(idPath);
    EXPECT_EQ(list(), "internal_error");
}

}  // namespace
}  // namespace nimbra::native
