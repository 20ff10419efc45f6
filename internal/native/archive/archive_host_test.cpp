// The archive's rows of the trusted host protocol: settings, configuration
// with the scope current at the call, and capture.
#include <filesystem>

#include <gtest/gtest.h>

#include "native/archive/archive_test_support.h"
#include "native/host/host_protocol.h"

namespace nimbra::native {
namespace {

using test::code;
using test::encoded;

class ArchiveHost : public test::ArchiveFixture {
protected:
    Result<protocol::Value> call(std::string_view method, std::string_view params) {
        return hostCall(ctx_, store_, method, params);
    }
};

TEST_F(ArchiveHost, SettingsTakeAnEmptyObject) {
    EXPECT_EQ(code(call("archive.settings", "")), "native_host_params_invalid");
    EXPECT_EQ(code(call("archive.settings", "null")), "native_host_params_invalid");
    EXPECT_EQ(code(call("archive.settings", R"({"nimbraId":"x"})")), "invalid_request");
    auto settings = call("archive.settings", "{}");
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(encoded(*settings), R"({"nimbraId":")" + owner_ +
                                      R"(","settings":{"enabled":false,"sessions":[],"autoCleanAfterDays":null},)"
                                      R"("localOnly":true,"uploadStarted":false})");
}

TEST_F(ArchiveHost, ConfigureNamesTheIdentityAndCaptureFollows) {
    const std::string sessions = R"("enabled":true,"sessions":[{"host":"codex","sessionId":"s1"}])";
    EXPECT_EQ(code(call("archive.configure", "{" + sessions + "}")), "local_archive_identity_required");
    EXPECT_EQ(code(call("archive.configure", R"({"nimbraId":"",)" + sessions + "}")),
              "local_archive_identity_required");
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
    EXPECT_EQ(code(call("archive.configure", R"({"nimbraId":"XQID1OTHER",)" + sessions + "}")),
              "local_archive_identity_changed");
    auto configured = call("archive.configure", R"({"nimbraId":")" + owner_ + "\"," + sessions + "}");
    ASSERT_TRUE(configured) << configured.error().text();
    EXPECT_EQ(encoded(*configured),
              R"({"nimbraId":")" + owner_ +
                  R"(","settings":{"enabled":true,"sessions":[{"host":"codex","sessionId":"s1"}],)"
                  R"("autoCleanAfterDays":null},"deletedMessages":0,"uploadStarted":false,"localOnly":true})");

    EXPECT_EQ(code(call("archive.captureMessage", "[]")), "native_host_params_invalid");
    EXPECT_EQ(code(call("archive.captureMessage", R"({"host":"codex","bogus":1})")), "invalid_request");
    auto captured = call("archive.captureMessage",
                         R"({"host":"codex","sessionId":"s1","messageId":"m1","message":{"z":1,"a":"Bearer )"
                         R"(abcdefghijklmnopqrstuvwxyz0123"}})");
    ASSERT_TRUE(captured) << captured.error().text();
    EXPECT_EQ(*captured->findString("sourceKind"), "host-original-with-exclusions");
    EXPECT_EQ(rows("SELECT body_json FROM archive_messages"),
              std::vector<std::string>{R"({"message":{"z":1,"a":"[excluded credential]"},)"
                                       R"("exclusions":[{"path":"$.message.a","kind":"credential"}]})"});
}

}  // namespace
}  // namespace nimbra::native
