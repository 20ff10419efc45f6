// The upload privacy gate: privacy levels against declared, derived and
// local-context data types, selected sessions, credentials in what is sent,
// and the selection it is checked under.
#include "native/connection/connection_privacy.h"

#include <gtest/gtest.h>

#include "native/connection/connection_state.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kEndpoint = "https://service.test";
constexpr const char* kToken = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

class UploadGate : public ::testing::Test {
protected:
    void SetUp() override {
        Configuration c;
        c.version = 2;
        c.endpoint = std::string(kEndpoint);
        c.dataDirectory = dir_.path();
        c.trustedKeys = std::map<std::string, Pin>{{"k", Pin{.publicKeyPem = "x"}}};
        connection_ = std::static_pointer_cast<ServiceConnection>(*NewConnection(*NewStore(dir_.path(), kEndpoint), c));
    }
    void level(std::string_view level, bool full = false) {
        test::writeFile(dir_ / "nimbra-local-state.json",
                        R"({"uploadPrivacy":{"version":1,"revision":1,"level":")" + std::string(level) +
                            R"(","includeFullConversations":)" + (full ? "true" : "false") +
                            R"(,"sessionIds":["s1"]}})");
    }
    Result<void> gate(std::string_view path, const std::string& body, ConnectionLocalUpload upload = {},
                      std::string_view method = "POST") {
        auto held = connection_->lease(ctx_, false);
        if (!held) return std::unexpected(held.error());
        std::optional<Value> input;
        if (!body.empty()) input = *protocol::Parse(body);
        return connection_->checkUpload(ctx_, path, input, method, *held, upload);
    }
    test::TempDir dir_;
    Context ctx_ = Context::background();
    std::shared_ptr<ServiceConnection> connection_;
};

TEST_F(UploadGate, AllowsOnlyWhatTheLevelLetsLeave) {
    const std::string token = kToken;
    struct Case {
        const char* name;
        const char* level;
        bool full;
        const char* path;
        std::string body;
        ConnectionLocalUpload upload;
        const char* code;  // "" when it passes
    };
    const Case cases[] = {
        {"nothing declared, local only", "local-only", false, "/v2/x", R"({"a":1})", {}, ""},
        {"declared, local only", "local-only", false, "/v2/x", R"({"a":1})", {{"history-metadata"}, ""},
         "local_upload_type_not_allowed"},
        {"full conversations need the archive level", "work-content", true, "/v2/x", R"({"a":1})",
         {{"full-conversation"}, "s1"}, "local_upload_type_not_allowed"},
        {"overview allows metadata", "history-overview", false, "/v2/x", R"({"a":1})",
         {{"history-metadata", "environment-versions"}, ""}, ""},
        {"overview refuses content", "history-overview", false, "/v2/x", R"({"a":1})", {{"work-content"}, ""},
         "local_upload_type_not_allowed"},
        {"full conversation of a selected session", "conversation-archive", true, "/v2/x", R"({"a":1})",
         {{"full-conversation"}, "s1"}, ""},
        {"full conversation of another session", "conversation-archive", true, "/v2/x", R"({"a":1})",
         {{"full-conversation"}, "s2"}, "local_upload_type_not_allowed"},
        {"case events need summaries", "history-overview", false, "/v2/cases/c1/events", R"({"a":1})", {},
         "local_upload_type_not_allowed"},
        {"two segments are not case events", "history-overview", false, "/v2/cases/c1/x/events", R"({"a":1})", {},
         ""},
        {"personal notes need content", "history-overview", false, "/v2/personal-summaries/put",
         R"({"content":{"fragments":[{"kind":"personal-note"}]}})", {}, "local_upload_type_not_allowed"},
        {"personal notes at work content", "work-content", false, "/v2/personal-summaries/put",
         R"({"content":{"fragments":[{"kind":"personal-note"},{"kind":"personal-note"}]}})", {}, ""},
        {"grant materials", "history-overview", false, "/v2/context/grants",
         R"({"payloadJson":"{\"materials\":[1]}"})", {}, "local_upload_type_not_allowed"},
        {"grant materials with a credential", "work-content", false, "/v2/context/grants",
         R"({"payloadJson":"{\"materials\":[\")" + token + R"(\"]}"})", {}, "local_work_credentials_excluded"},
        {"local context null", "work-content", false, "/v2/x", R"({"localContext":null})", {},
         "local_upload_data_type_required"},
        {"local context empty", "local-only", false, "/v2/x", R"({"localContext":[]})", {}, ""},
        {"local context names a level", "work-content", false, "/v2/x",
         R"({"localContext":[{"dataType":"conversation-archive"}]})", {}, "local_upload_data_type_required"},
        {"local context not allowed", "history-overview", false, "/v2/x",
         R"({"localContext":[{"dataType":"work-artifact"}]})", {}, "local_upload_type_not_allowed"},
        {"local context session", "conversation-archive", true, "/v2/x",
         R"({"localContext":[{"dataType":"full-conversation","sessionId":"s2"}]})", {},
         "local_upload_type_not_allowed"},
        {"local context credential", "work-content", false, "/v2/x",
         R"({"localContext":[{"dataType":"work-content","text":")" + token + R"("}]})", {},
         "local_work_credentials_excluded"},
        {"token in payload, declared", "work-content", false, "/v2/x",
         R"({"payloadJson":"{\"token\":\")" + token + R"(\"}"})", {{"work-content"}, ""},
         "local_work_credentials_excluded"},
        {"token in payload, nothing declared", "work-content", false, "/v2/x",
         R"({"payloadJson":"{\"token\":\")" + token + R"(\"}"})", {}, ""},
        {"payload not an object", "work-content", false, "/v2/x", R"({"payloadJson":"[1]"})", {},
         "local_upload_payload_invalid"},
        {"body not an object", "work-content", false, "/v2/x", R"([1])", {}, "local_upload_payload_invalid"},
    };
    for (const auto& c : cases) {
        level(c.level, c.full);
        auto r = gate(c.path, c.body, c.upload);
        if (std::string_view(c.code).empty())
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        else
            EXPECT_EQ(r ? std::string("passed") : std::string(r.error().code()), c.code) << c.name;
    }
}

TEST_F(UploadGate, PassesReadsAndEmptyRequestsBeforeReadingAnything) {
    // A broken settings file would fail any read of the settings.
    test::writeFile(dir_ / "nimbra-upload-privacy.json", R"({"version":2})");
    ConnectionLocalUpload declared{{"work-content"}, ""};
    EXPECT_TRUE(gate("/v2/x", R"({"localContext":null})", declared, "GET"));
    EXPECT_TRUE(gate("/v2/x", "", declared));
    EXPECT_EQ(gate("/v2/x", R"({"a":1})", declared).error().code(), "local_upload_privacy_file_invalid");
}

TEST_F(UploadGate, RefusesAMovedSelection) {
    level("work-content");
    auto held = *connection_->lease(ctx_, false);
    test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + std::string(kEndpoint)),
                    R"({"version":1,"revision":1,"active":null,"permission":null})");
    EXPECT_EQ(connection_->checkUpload(ctx_, "/v2/x", Value(protocol::Object{{"a", 1}}), "POST", held, {})
                  .error()
                  .code(),
              "native_connection_selection_changed");
}

}  // namespace
}  // namespace nimbra::native
