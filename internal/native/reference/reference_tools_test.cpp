// The display names of known identities, read from the service double over
// TLS: rows, repeats, failures, batches of four, and the tool's input table.
#include <gtest/gtest.h>

#include <chrono>

#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

// A well-formed identity number ending in the digit.
std::string subject(int n) {
    std::string digits = std::to_string(n);
    return "XQID" + std::string(28 - digits.size(), 'A') + digits;
}

class ProfileNames : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config.endpoint);
        runtime_ = *NewRuntime(*store_, config, ConnectionOptions{.HTTPClient = double_->client()});
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    // Seeds the history answers of identities: subject -> {status, json, delay}.
    void profiles(std::string_view members) {
        double_->control("/control/state", R"({"profiles":{)" + std::string(members) + "}}");
    }
    std::size_t reads() {
        std::size_t n = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array()) n += entry.find("path")->string() == "/v1/history/query";
        return n;
    }
    std::string encoded(const Result<Value>& value) {
        return value ? *protocol::Encode(*value) : "error " + std::string(value.error().code());
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    Context ctx_ = Context::background();
};

TEST_F(ProfileNames, ReadsEachIdentityOnceInItsOrderWithItsOwnFailure) {
    const std::string a = subject(1), b = subject(2), c = subject(3), d = subject(4), e = subject(5);
    profiles(R"(")" + a + R"(":{"json":{"selfDeclared":{"displayName":"\u3000 Ada\u2028\ufeff"},
                                     "selfDeclaredReadExpiresAt":"2027-01-01T00:00:00Z"}},
              ")" + b + R"(":{"json":{"selfDeclared":{"displayName":" \t\u00a0"},"selfDeclaredReadExpiresAt":null}},
              ")" + c + R"(":{"status":403,"json":{"error":"profile_hidden"}},
              ")" + d + R"(":{"json":{"selfDeclared":{"displayName":7}}},
              ")" + e + R"(":{"json":{"selfDeclared":{"displayName":"Eve"}}})");
    // A fresh runtime: the first read makes the session.
    auto names = runtime_->ReadProfileNames(ctx_, {a, b, c, a, d, e});
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(encoded(names),
              R"({"items":[)"
              R"({"subjectId":")" + a + R"(","displayName":"Ada","readExpiresAt":"2027-01-01T00:00:00Z"},)"
              R"({"subjectId":")" + b + R"(","displayName":null,"readExpiresAt":null},)"
              R"({"subjectId":")" + c + R"(","displayName":null,"error":"profile_hidden"},)"
              R"({"subjectId":")" + d + R"(","displayName":null},)"
              R"({"subjectId":")" + e + R"(","displayName":"Eve"}]})");
    EXPECT_EQ(reads(), 5u);
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        if (entry.find("path")->string() == "/v1/history/query") {
            EXPECT_TRUE(entry.find("body")->string().ends_with(R"(,"limit":1})")) << entry.find("body")->string();
        }
    }
}

TEST_F(ProfileNames, ASessionThatExpiresDuringTheReadsIsAChangedBindingNotAChangedSelection) {
    const std::string expired = R"({"status":401,"json":{"error":"session_expired"}})";
    const std::string named = R"({"json":{"selfDeclared":{"displayName":"n"}}})";
    struct Case {
        const char* name;
        int subjects;  // the last one's read finds the session expired
    };
    for (const Case& c : {Case{"the only read", 1}, Case{"the read after a full batch", 5}}) {
        SCOPED_TRACE(c.name);
        std::string members;
        std::vector<std::string> asked;
        for (int i = 1; i <= c.subjects; ++i) {
            members += (i > 1 ? "," : "") + ("\"" + subject(i) + "\":" + (i == c.subjects ? expired : named));
            asked.push_back(subject(i));
        }
        profiles(members);
        EXPECT_EQ(encoded(runtime_->ReadProfileNames(ctx_, asked)),
                  "error device_management_native_connection_changed");
        // The next read makes a new session and reads again.
        profiles("\"" + subject(1) + "\":" + named);
        auto again = runtime_->ReadProfileNames(ctx_, {subject(1)});
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(*again->find("items")->array()[0].findString("displayName"), "n");
    }
}

TEST_F(ProfileNames, ReadsInBatchesOfFour) {
    std::string members;
    for (int i = 1; i <= 6; ++i)
        members += (i > 1 ? "," : "") + ("\"" + subject(i) + R"(":{"delay":0.3,"json":{"selfDeclared":{"displayName":"n"}}})");
    profiles(members);
    std::vector<std::string> asked;
    for (int i = 1; i <= 6; ++i) asked.push_back(subject(i));
    ASSERT_TRUE(runtime_->Restore(ctx_));
    const auto started = std::chrono::steady_clock::now();
    auto names = runtime_->ReadProfileNames(ctx_, asked);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(names->find("items")->array().size(), 6u);
    EXPECT_EQ(*double_->controlGet("/control/state").find("historyReads")->find("most"), Value(4));
    // The second batch waits for the slowest read of the first.
    EXPECT_GE(took, std::chrono::milliseconds(600));
}

TEST_F(ProfileNames, RefusesBadNumbersBeforeAnyReadAndTakesTheLeaseForAnEmptyList) {
    std::vector<std::string> many;
    for (int i = 1; i <= 21; ++i) many.push_back(subject(i));
    EXPECT_EQ(encoded(runtime_->ReadProfileNames(ctx_, many)), "error profile_names_input_invalid");
    many.pop_back();
    many.back() = many.front();
    profiles("");
    auto twenty = runtime_->ReadProfileNames(ctx_, many);
    ASSERT_TRUE(twenty) << twenty.error().text();
    EXPECT_EQ(twenty->find("items")->array().size(), 19u);
    double_->control("/control/log/clear", "{}");
    EXPECT_EQ(encoded(runtime_->ReadProfileNames(ctx_, {subject(1), "xqid" + subject(1).substr(4)})),
              "error profile_names_input_invalid");
    EXPECT_EQ(reads(), 0u);

    EXPECT_EQ(encoded(runtime_->ReadProfileNames(ctx_, {})), R"({"items":[]})");
    runtime_->Close();
    EXPECT_EQ(encoded(runtime_->ReadProfileNames(ctx_, {})), "error native_runtime_closed");
}

TEST_F(ProfileNames, TheToolValidatesItsInput) {
    auto server = NewRuntimeToolServer(*store_, runtime_, {});
    ASSERT_TRUE(server) << server.error().text();
    {
        native::testing::TestClient client((*server)->server());
        std::string many;
        for (int i = 1; i <= 21; ++i) many += (i > 1 ? ",\"" : "\"") + subject(i) + "\"";
        const std::string tooMany = R"({"subjectIds":[)" + many + "]}";
        const std::string lower = R"({"subjectIds":["xqid)" + subject(1).substr(4) + R"("]})";
        const std::string extra = R"({"subjectIds":[],"limit":1})";
        for (const std::string& args : {tooMany, lower, extra, std::string("{}"), std::string("[]"),
                                        std::string(R"({"subjectIds":"x"})"), std::string(R"({"subjectIds":[7]})")}) {
            Value answer = client.call("nimbra_profile_names", args.c_str());
            EXPECT_EQ(*protocol::Encode(*answer.find("structuredContent")), R"({"error":"profile_names_input_invalid"})")
                << args;
            EXPECT_TRUE(answer.find("isError")->asBool());
        }
        profiles("\"" + subject(1) + R"(":{"json":{"selfDeclared":{"displayName":"Ada"}}})");
        const std::string one = R"({"subjectIds":[")" + subject(1) + R"("]})";
        Value answer = client.call("nimbra_profile_names", one.c_str());
        EXPECT_EQ(*answer.find("structuredContent"),
                  *protocol::Parse(R"({"items":[{"subjectId":")" + subject(1) + R"(","displayName":"Ada"}]})"));
    }
    (*server)->Close();
}

}  // namespace
}  // namespace nimbra::native
