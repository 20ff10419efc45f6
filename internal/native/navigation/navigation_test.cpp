// Browser navigation: the website paths, the record and the launch through a
// recording opener first on PATH, the launch time-out, and the return to the
// same object against the service double.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "native/navigation/navigation.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

const std::string kTask = "3f0c8a52-7d1e-4b6a-9c2f-0a1b2c3d4e5f";
const std::string kVersion = "8d2e4f60-1a3b-4c5d-8e7f-9a0b1c2d3e4f";
const std::string kWebsite = "https://www.service.test";

Value parsed(std::string_view text) { return *protocol::Parse(text); }

std::string pathOf(std::string_view object) {
    auto normalised = navigationNormalize(parsed(R"({"object":)" + std::string(object) + "}"));
    if (!normalised) return "error " + std::string(normalised.error().code());
    auto path = navigationPath(*normalised->find("object"));
    return path ? *path : "error " + std::string(path.error().code());
}

TEST(NavigationPath, RoutesTrimsAndFormEncodes) {
    const std::string longQuery(161, 'q');
    for (const auto& [object, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"kind":"community","topic":"arts","query":"  a b*~  "})", "/app/community?topic=arts&q=a+b*%7E"},
             {R"({"kind":"community","query":"\u3000$(touch x)&y=1\u2028"})",
              "/app/community?q=%24%28touch+x%29%26y%3D1"},
             {R"({"kind":"community","query":"é"})", "/app/community?q=%C3%A9"},
             {R"({"kind":"community"})", "/app/community"},
             {R"({"kind":"capsule","id":")" + kTask + R"(","versionId":")" + kVersion + R"("})",
              "/app/capsules/" + kTask + "/versions/" + kVersion},
             {R"({"kind":"task","id":")" + kTask + R"("})", "/app/tasks/" + kTask},
             {R"({"kind":"post","id":")" + kTask + R"("})", "/app/community/posts/" + kTask},
             {R"({"kind":"messages"})", "/app/rooms"},
             {R"({"kind":"summaries"})", "/app/settings/summaries"},
             {R"({"kind":"account","section":"association"})", "/app/settings/identity?section=account"},
             {R"({"kind":"account","section":"access"})", "/app/account?section=access"},
             {R"({"kind":"account"})", "/app/account"},
             {R"({"kind":"community","query":" \t\u00a0 "})", "error navigation_reference_invalid"},
             {R"({"kind":"community","query":")" + longQuery + R"("})", "error navigation_reference_invalid"},
             {R"({"kind":"community","query":" )" + longQuery.substr(1) + R"( "})",
              "/app/community?q=" + longQuery.substr(1)},
             {R"({"kind":"task"})", "error navigation_reference_invalid"},
             {R"({"kind":"task","id":")" + kTask + R"(","note":"x"})", "error navigation_reference_invalid"},
             {R"({"kind":"messages","id":")" + kTask + R"("})", "error navigation_reference_invalid"},
             {R"({"kind":"task","id":"not-a-uuid"})", "error navigation_reference_invalid"},
             {R"({"kind":"settings"})", "error navigation_reference_invalid"},
         })
        EXPECT_EQ(pathOf(object), expected) << object;
    EXPECT_FALSE(navigationNormalize(parsed(R"({"object":{"kind":"search"},"origin":{"host":"h"}})")));
    EXPECT_FALSE(navigationNormalize(parsed(R"({"object":{"kind":"search"},"extra":1})")));
}

TEST(NavigationPath, ThePublishedSchemaDropsOnlyTheSearchTextBounds) {
    const std::string published = *protocol::Encode(navigationPublishedSchema());
    const std::string full = *protocol::Encode(navigationInputSchema());
    EXPECT_EQ(full.find(R"("query":{"type":"string"})"), std::string::npos);
    EXPECT_NE(published.find(R"("query":{"type":"string"})"), std::string::npos) << published;
    EXPECT_NE(published.find(R"("maxLength":500)"), std::string::npos);
}

class Navigation : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        seeded_ = double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = kWebsite;
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config.endpoint);
        runtime_ = *NewRuntime(*store_, config,
                               ConnectionOptions{.HTTPClient = double_->client(), .Now = [] {
                                                     return std::chrono::system_clock::time_point(
                                                         std::chrono::seconds(1'900'000'000));
                                                 }});
        // The clock above is far ahead of the double's: sessions are made
        // with a real clock runtime instead where a refresh needs one.
        live_ = *NewRuntime(*store_, config, ConnectionOptions{.HTTPClient = double_->client()});
        if (const char* path = std::getenv("PATH")) path_ = path;
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
        if (live_) live_->Close();
        ::setenv("PATH", path_.c_str(), 1);
    }

    // A recording xdg-open first on PATH: its argument count and arguments,
    // then whether it leads its session, then where its output goes.
    std::string fakeOpener(std::string_view extra = "") {
        const std::string bin = opener_.path() + "/bin";
        std::filesystem::create_directories(bin);
        const std::string script = bin + "/xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                              << extra << "\nout=" << opener_.path() << "/argv\n"
                              << "printf '%s\\n' \"$#\" \"$@\" > \"$out.tmp\"\n"
                              << "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                              << "[ \"$sid\" = \"$$\" ] && echo leader >> \"$out.tmp\"\n"
                              << "fd1=$(readlink /proc/$$/fd/1)\n"
                              << "echo \"$fd1\" >> \"$out.tmp\"\n"
                              << "mv \"$out.tmp\" \"$out\"\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (bin + ":" + path_).c_str(), 1);
        return opener_.path() + "/argv";
    }
    std::string waitForFile(const std::string& path) {
        for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Value record(std::string_view id) {
        Value out;
        EXPECT_TRUE(*readJSON(connectionRecordPath(dir_.path(), "navigation:" + std::string(id)), out));
        return out;
    }
    void seedAnswer(std::string_view method, std::string_view path, std::string_view answer) {
        double_->control("/control/answer", R"({"method":")" + std::string(method) + R"(","path":")" +
                                                std::string(path) + R"(",)" + std::string(answer) + "}");
    }
    std::string state(const Result<Value>& answer) {
        if (!answer) return "error " + std::string(answer.error().code());
        std::string out = answer->find("state")->string();
        if (const Value* source = answer->find("sourceError"); source != nullptr && source->isString())
            out += " " + source->string();
        return out;
    }
    std::string prepared(std::string_view object) {
        auto answer = runtime_->navigation().Prepare(ctx_, parsed(R"({"object":)" + std::string(object) + "}"));
        EXPECT_TRUE(answer) << answer.error().text();
        return answer ? answer->find("navigationId")->string() : std::string();
    }

    test::TempDir dir_;
    test::TempDir opener_;
    test::SeededIdentity seeded_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<Runtime> live_;
    std::string path_;
    Context ctx_ = Context::background();
};

TEST_F(Navigation, OpenWritesTheRecordOnceAndStartsTheOpenerWithTheURLAsItsOnlyArgument) {
    const std::string argv = fakeOpener();
    auto opened = runtime_->navigation().Open(
        ctx_, parsed(R"({"object":{"kind":"community","topic":"arts","query":"  a b*~  "},
                        "origin":{"host":"claude","workRef":"local/ref 1"}})"));
    ASSERT_TRUE(opened) << opened.error().text();
    const std::string id = opened->find("navigationId")->string();
    const std::string url = kWebsite + "/app/community?topic=arts&q=a+b*%7E";
    EXPECT_EQ(*protocol::Encode(*opened),
              R"({"navigationId":")" + id + R"(","targetPath":"/app/community?topic=arts&q=a+b*%7E","url":")" + url +
                  R"(","surface":"browser","opened":"unverified","businessMutation":false,"returnMode":"mcp-refresh",)"
                  R"("embeddedUi":"unverified","state":"launch-requested","launched":true})");
    EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(waitForFile(argv), "1\n" + url + "\nleader\n/dev/null\n");

    const Value saved = record(id);
    EXPECT_EQ(saved, parsed(R"({"object":{"kind":"community","topic":"arts","query":"a b*~"},
                               "origin":{"host":"claude","workRef":"local/ref 1"},"navigationId":")" + id +
                            R"(","owner":{"subjectId":")" + seeded_.subject + R"(","endpoint":")" +
                            double_->endpoint() + R"(","website":")" + kWebsite +
                            R"("},"createdAt":1900000000,"targetPath":"/app/community?topic=arts&q=a+b*%7E"})"));
    struct stat st {};
    ASSERT_EQ(::stat(connectionRecordPath(dir_.path(), "navigation:" + id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The URL names neither the host's reference nor anything of the origin.
    EXPECT_EQ(url.find("local"), std::string::npos);
    // Opening is navigation only: nothing went to the service.
    EXPECT_TRUE(double_->log().array().empty());
}

TEST_F(Navigation, ALaunchThatCannotStartOrDoesNotAnswerStillLeavesTheRecord) {
    ::setenv("PATH", opener_.path().c_str(), 1);
    auto failed = runtime_->navigation().Open(ctx_, parsed(R"({"object":{"kind":"search"}})"));
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(state(failed), "launch-failed");
    EXPECT_FALSE(failed->find("launched")->asBool());

    // A slow opener and a short wait: the wait ends, the opener's thread
    // finishes on its own.
    auto slow = std::make_shared<std::atomic<bool>>(false);
    NativeNavigation navigation(runtime_.get(), NavigationOptions{
                                                    .OpenBrowser =
                                                        [slow](const Context&, const std::string&) -> Result<Value> {
                                                            std::this_thread::sleep_for(std::chrono::milliseconds(400));
                                                            *slow = true;
                                                            return parsed(R"({"state":"launch-requested","launched":true})");
                                                        },
                                                    .Timeout = std::chrono::milliseconds(50),
                                                });
    auto timedOut = navigation.Open(ctx_, parsed(R"({"object":{"kind":"task","id":")" + kTask + R"("}})"));
    ASSERT_TRUE(timedOut) << timedOut.error().text();
    // Answered before the opener finished.
    EXPECT_EQ(state(timedOut), "launch-timeout");
    EXPECT_FALSE(timedOut->find("launched")->asBool());
    EXPECT_EQ(record(timedOut->find("navigationId")->string()).find("targetPath")->string(), "/app/tasks/" + kTask);
    for (int i = 0; i < 100 && !*slow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*slow);
}

TEST_F(Navigation, ReturnWithoutAnIdOnlyNavigatesAndAsksTheServiceNothing) {
    const std::string id = prepared(R"({"kind":"community","query":" x "})");
    auto back = runtime_->navigation().Resume(ctx_, id);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*protocol::Encode(*back),
              R"({"navigationId":")" + id + R"(","origin":null,"object":{"kind":"community","query":"x"},"url":")" +
                  kWebsite + R"(/app/community?q=x","data":null,"current":false,"sourceError":null,)"
                  R"("state":"navigation-only","businessMutation":false,"returnedToHost":"host-controlled",)"
                  R"("closedWindowDoesNotCancel":true})");
    EXPECT_TRUE(double_->log().array().empty());

    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(state(runtime_->navigation().Resume(ctx_, upper)), "error navigation_not_found");
    std::string bare = id;
    std::erase(bare, '-');
    EXPECT_EQ(state(runtime_->navigation().Resume(ctx_, bare)), "error navigation_reference_invalid");
}

TEST_F(Navigation, ReturnRefreshesTheObjectOnAFreshRuntimeAndMapsWhatTheServiceSays) {
    NativeNavigation& navigation = live_->navigation();
    auto prepare = [&](std::string_view object) {
        return navigation.Prepare(ctx_, parsed(R"({"object":)" + std::string(object) + "}"))->find("navigationId")->string();
    };
    const std::string task = prepare(R"({"kind":"task","id":")" + kTask + R"("})");
    seedAnswer("GET", "/v2/tasks/" + kTask, R"("json":{"taskId":")" + kTask + R"(","title":"T"})");
    // No session yet: the refresh makes it first.
    auto refreshed = navigation.Resume(ctx_, task);
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    EXPECT_EQ(state(refreshed), "refreshed");
    EXPECT_TRUE(refreshed->find("current")->asBool());
    EXPECT_EQ(refreshed->find("data")->find("title")->string(), "T");

    for (const auto& [answer, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"("status":404,"json":{"error":"task_not_found"})", "unavailable task_not_found"},
             {R"("status":503,"json":{"error":"Busy Now"})", "unavailable request_failed"},
             {R"("status":403,"json":{"error":"task_hidden"})", "unavailable task_hidden"},
             {R"("status":403,"json":{"error":"access_denied"})", "error access_denied"},
             {R"("status":401,"json":{"error":"unauthorized"})", "error unauthorized"},
             {R"("status":400,"json":{"error":"bad_request"})", "error bad_request"},
             {R"("json":{"taskId":")" + kVersion + R"("})", "error navigation_source_reference_mismatch"},
         }) {
        seedAnswer("GET", "/v2/tasks/" + kTask, answer);
        EXPECT_EQ(state(navigation.Resume(ctx_, task)), expected) << answer;
    }

    const std::string post = prepare(R"({"kind":"post","id":")" + kTask + R"(","versionId":")" + kVersion + R"("})");
    const std::string postPath = "/v2/community/posts/" + kTask + "/versions/" + kVersion;
    const std::string locator = R"("locator":{"postId":")" + kTask + R"(","versionId":")" + kVersion + R"("})";
    for (const auto& [availability, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"("available")", "refreshed"},
             {R"("withdrawn")", "unavailable forum_content_withdrawn"},
             {R"("expired")", "unavailable forum_content_expired"},
             {R"("hidden")", "unavailable forum_content_unavailable"},
             {"7", "unavailable forum_content_unavailable"},
         }) {
        seedAnswer("GET", postPath, R"("json":{)" + locator + R"(,"availability":)" + availability + "}");
        EXPECT_EQ(state(navigation.Resume(ctx_, post)), expected) << availability;
    }
    // The post is read without the session credential.
    const Value log = double_->log();
    for (const Value& entry : log.array()) {
        if (entry.find("path")->string() != postPath) continue;
        for (const Value& header : entry.find("headers")->array())
            EXPECT_NE(header.array()[0].string(), "Authorization");
    }
}

TEST_F(Navigation, ReturnRefusesARecordOfAnotherOwnerOrWithAChangedObject) {
    const std::string id = prepared(R"({"kind":"bookmarks"})");
    const std::string path = connectionRecordPath(dir_.path(), "navigation:" + id);
    Value saved = record(id);
    auto rewrite = [&](const Value& value) { ASSERT_TRUE(writeJSON(path, value)); };

    Value other = saved;
    other.object()["owner"].object()["subjectId"] = Value("XQID" + std::string(28, 'B'));
    rewrite(other);
    EXPECT_EQ(state(runtime_->navigation().Resume(ctx_, id)), "error navigation_scope_changed");
    other = saved;
    other.object()["owner"].object()["website"] = Value("https://elsewhere.test");
    rewrite(other);
    EXPECT_EQ(state(runtime_->navigation().Resume(ctx_, id)), "error navigation_scope_changed");
    other = saved;
    other.object().erase("owner");
    rewrite(other);
    EXPECT_EQ(state(runtime_->navigation().Resume(ctx_, id)), "error navigation_owner_unconfirmed");
    other = saved;
    other.object()["targetPath"] = Value("/app/search");
    rewrite(other);
    const auto changed = runtime_->navigation().Resume(ctx_, id);
    EXPECT_EQ(state(changed), "error navigation_reference_invalid");
    EXPECT_EQ(changed.error().status(), 409);
    rewrite(saved);
    EXPECT_EQ(state(runtime_->navigation().Resume(ctx_, id)), "navigation-only");
}

TEST_F(Navigation, TheToolsTrimBeforeTheLimitAndRefuseBadInput) {
    const std::string argv = fakeOpener();
    auto server = NewRuntimeToolServer(*store_, runtime_, {});
    ASSERT_TRUE(server) << server.error().text();
    {
        native::testing::TestClient client((*server)->server());
        const std::string padded = R"({"object":{"kind":"community","query":"   )" + std::string(160, 'q') + R"(   "}})";
        Value opened = client.call("nimbra_open", padded.c_str());
        ASSERT_FALSE(opened.find("isError") && opened.find("isError")->asBool()) << *protocol::Encode(opened);
        const Value& content = *opened.find("structuredContent");
        EXPECT_EQ(content.find("targetPath")->string(), "/app/community?q=" + std::string(160, 'q'));
        EXPECT_FALSE(waitForFile(argv).empty());

        for (const char* args : {R"({"object":{"kind":"community","query":"   "}})", R"({"object":{"kind":"task"}})",
                                 R"({"object":{"kind":"search"},"x":1})", "{}"}) {
            Value refused = client.call("nimbra_open", args);
            EXPECT_EQ(*protocol::Encode(*refused.find("structuredContent")),
                      R"({"error":"navigation_reference_invalid"})")
                << args;
        }
        for (const char* args : {R"({"navigationId":"3f0c8a527d1e4b6a9c2f0a1b2c3d4e5f"})", "{}"}) {
            Value refused = client.call("nimbra_return", args);
            EXPECT_EQ(*protocol::Encode(*refused.find("structuredContent")),
                      R"({"error":"navigation_reference_invalid"})")
                << args;
        }
        const std::string back = R"({"navigationId":")" + content.find("navigationId")->string() + R"("})";
        Value returned = client.call("nimbra_return", back.c_str());
        EXPECT_EQ(returned.find("structuredContent")->find("state")->string(), "navigation-only");
    }
    (*server)->Close();
}

}  // namespace
}  // namespace nimbra::native
