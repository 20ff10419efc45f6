// The review page through the built executable, whose HTTP library is loaded
// only when a page first starts: a host without elicitation gets the page's
// address from its service, and the page answers a browser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/prctl.h>

#include <filesystem>

#include "cmd/nimbra/process_test_support.h"
#include "protocol/json.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class NimbraReviewPage : public ::testing::Test {
protected:
    NimbraReviewPage() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-review-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const char* dir : {"home", "bin", "config", "share", "state", "runtime"})
            fs::create_directories(root_ + "/" + dir);
        fs::permissions(root_ + "/runtime", fs::perms::owner_all);
        env_ = {{"HOME", root_ + "/home"},
                {"XDG_CACHE_HOME", root_ + "/cache"},
                {"XDG_CONFIG_HOME", root_ + "/config"},
                {"XDG_DATA_HOME", root_ + "/share"},
                {"XDG_STATE_HOME", root_ + "/state"},
                {"XDG_RUNTIME_DIR", root_ + "/runtime"},
                {"PATH", root_ + "/bin"},
                {"LANG", "C.UTF-8"}};
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~NimbraReviewPage() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    testing::Finished nimbra(const std::vector<std::string>& args) {
        testing::Program p(NIMBRA_BINARY, args, env_);
        return p.finish();
    }
    // Whether "service status" reports a running service within the limit.
    bool waitRunning(std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = protocol::Parse(nimbra({"service", "status", "--json"}).out);
            if (status && status->find("running") && status->find("running")->isBool() &&
                status->find("running")->asBool())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string root_;
    std::map<std::string, std::string> env_;
};

TEST_F(NimbraReviewPage, AHostWithoutElicitationGetsAPageThatAnswers) {
    const std::string data = root_ + "/data";
    ASSERT_EQ(nimbra({"init", "--data-dir", data}).exitCode, 0);
    testing::Program service(NIMBRA_BINARY, {"service", "run"}, env_);
    // The host must find this service, not start a detached one of its own.
    ASSERT_TRUE(waitRunning());

    testing::Program host(NIMBRA_BINARY, {"integration-mcp", "--data-dir", data}, env_);
    host.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
               R"("capabilities":{},"clientInfo":{"name":"review-test","version":"1.0.0"}}})"
               "\n"
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
               "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nimbra_local_archive_configure",)"
               R"("arguments":{"enabled":false,"sessions":[]}}})"
               "\n");
    ASSERT_NE(host.readLine(20s).find(R"("id":1,"result")"), std::string::npos);
    auto answer = protocol::Parse(host.readLine(20s));
    ASSERT_TRUE(answer);
    const protocol::Value* page = answer->find("result") ? answer->find("result")->find("structuredContent") : nullptr;
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->findString("url"), nullptr);
    EXPECT_EQ(*page->findString("state"), "user-choice-needs-browser");

    std::string url = *page->findString("url");
    const std::string scheme = "http://";
    ASSERT_TRUE(url.starts_with(scheme + "127.0.0.1:")) << url;
    std::size_t slash = url.find('/', scheme.size());
    httplib::Client browser(url.substr(0, slash));
    auto shown = browser.Get(url.substr(slash));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    EXPECT_NE(shown->body.find("<html"), std::string::npos);

    host.closeInput();
    EXPECT_EQ(host.finish().exitCode, 0);
    service.signal(SIGTERM);
    EXPECT_EQ(service.finish().exitCode, 0);
}

}  // namespace
}  // namespace nimbra::cli
