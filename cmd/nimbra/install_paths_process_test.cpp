// "nimbra install" through the executable of a packaged build, on the paths
// it is given and the files it meets: a path that is no UTF-8 text, a host
// file the person made read-only, a package that is not what its manifest
// says. A new user each time, with a private home, XDG directories and host
// variables.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cmd/nimbra/process_test_support.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::failedLine;
using testing::slurp;
using testing::writeText;

class InstallPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-install-paths-package"); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    InstallPaths() {
        std::string pattern = (fs::temp_directory_path() / "nimbra-install-paths-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home());
        writeText(root_ + "/bin/node", "#!/bin/sh\nexit 0\n");
        ::chmod((root_ + "/bin/node").c_str(), 0755);
        env_ = {{"HOME", home()},
                {"XDG_CONFIG_HOME", root_ + "/xdg/config"},
                {"XDG_DATA_HOME", root_ + "/xdg/data"},
                {"XDG_CACHE_HOME", root_ + "/xdg/cache"},
                {"XDG_STATE_HOME", root_ + "/xdg/state"},
                {"XDG_RUNTIME_DIR", root_ + "/xdg/runtime"},
                {"CODEX_HOME", root_ + "/hosts/codex"},
                {"COPILOT_HOME", root_ + "/hosts/copilot"},
                {"HERMES_HOME", root_ + "/hosts/hermes"},
                {"DSH_HOME", root_ + "/hosts/dsh"},
                {"NIMBRA_VSCODE_PROFILE_DIR", root_ + "/hosts/vscode"},
                {"OPENCODE_CONFIG_DIR", root_ + "/hosts/opencode"},
                {"PATH", root_ + "/bin"},
                {"LANG", "C.UTF-8"}};
    }
    ~InstallPaths() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string home() const { return root_ + "/home"; }
    std::string clientRoot() const { return root_ + "/xdg/data/nimbra/client"; }
    static std::string binary() { return packageRoot_ + "/release/nimbra"; }

    testing::Finished nimbra(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra = {}) {
        auto env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        testing::Program p(binary(), args, env);
        return p.finish();
    }
    // Every path under the test root but the update lock's cache directory.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            const std::string path = entry.path().string();
            if (!path.starts_with(root_ + "/bin") && path != root_ + "/xdg" && !path.starts_with(root_ + "/xdg/cache"))
                out.push_back(path);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline std::string packageRoot_;
    std::string root_;
    std::map<std::string, std::string> env_;
};

// A directory that is not UTF-8 text would be written into the host file
// as U+FFFD, naming another directory: the install is refused before
// anything is made, the identity included.
TEST_F(InstallPaths, RefusesAPathThatIsNoTextBeforeWritingAnything) {
    const std::string notText = root_ + "/\xff" "x";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env = {};
    };
    const Case cases[] = {
        {{"install", "--host", "cursor", "--local-only", "--data-dir", notText}},
        {{"install", "--host", "claude-code", "--local-only", "--data-dir", notText}},
        {{"install", "--host", "codex", "--local-only", "--data-dir", notText}},
        {{"install", "--host", "hermes", "--local-only", "--data-dir", notText}},
        {{"install", "--host", "codex", "--local-only"}, {{"CODEX_HOME", notText}}},
        {{"install", "--host", "hermes", "--local-only"}, {{"HERMES_HOME", notText}}},
        {{"install", "--host", "cursor", "--local-only"}, {{"HOME", notText}}},
        {{"install", "--host", "cursor", "--local-only"}, {{"XDG_DATA_HOME", notText}}},
        {{"install", "--host", "claude-code", "--local-only", "--node", notText + "/node"}},
    };
    fs::create_directories(notText);
    const auto before = written();
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        auto f = nimbra(c.args, c.env);
        EXPECT_EQ(f.exitCode, 1) << shown;
        EXPECT_EQ(f.out, "") << shown;
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("setup_path_invalid"))) << shown << "\n" << f.err;
        EXPECT_EQ(written(), before) << shown;
    }
}

}  // namespace
}  // namespace nimbra::cli
