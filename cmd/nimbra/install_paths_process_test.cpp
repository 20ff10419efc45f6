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
#include "identity/sign.h"
#include "protocol/json.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::failedLine;
using testing::slurp;
using testing::writeText;

class InstallPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-install-paths-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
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
        env_ = testing::privateHostEnvironment(root_);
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
    static inline std::string packageFailure_;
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

// The person made the host file read-only: the entry is written and removed
// again, and the file stays read-only.
TEST_F(InstallPaths, AReadOnlyHostFileKeepsItsMode) {
    const std::string file = home() + "/.cursor/mcp.json";
    writeText(file, "{\n  \"mcpServers\": {}\n}\n");
    ::chmod(file.c_str(), 0444);
    auto mode = [&] {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return st.st_mode & 07777;
    };
    auto installed = nimbra({"install", "--host", "cursor", "--local-only"});
    ASSERT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_NE(slurp(file).find("\"nimbra\""), std::string::npos) << slurp(file);
    EXPECT_EQ(mode(), 0444u);
    auto removed = nimbra({"uninstall", "--host", "cursor"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(slurp(file).find("\"nimbra\""), std::string::npos) << slurp(file);
    EXPECT_EQ(mode(), 0444u);
}

// A package whose listed file lies behind a linked directory, or that holds
// a link at all, is refused, and no partial copy is left in the releases
// directory that no record names.
TEST_F(InstallPaths, RefusesALinkedPackageAndLeavesNoPartialCopy) {
    writeText(root_ + "/outside/secret", "secret\n");
    struct Case {
        const char* name;
        std::string link;    // relative to the package
        std::string target;
        std::string listed;  // an artifact added to the manifest, or none
    };
    const Case cases[] = {
        {"a listed file behind a linked directory", "dirlink", root_ + "/outside", "dirlink/secret"},
        {"a link among the package's files", "skills/nimbra/extra", "../../HOSTS.md", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = root_ + "/package";
        fs::remove_all(package);
        fs::copy(packageRoot_ + "/release", package, fs::copy_options::recursive);
        fs::create_symlink(c.target, package + "/" + c.link);
        if (!c.listed.empty()) {
            auto manifest = protocol::Parse(slurp(package + "/native-v2.json"), {.ordered = true});
            ASSERT_TRUE(manifest);
            manifest->find("artifacts")->ordered().set(c.listed, identity::Digest("secret\n"));
            fs::remove(package + "/native-v2.json");
            writeText(package + "/native-v2.json", protocol::Encode(*manifest).value());
        }
        auto f = nimbra({"install", "--host", "cursor", "--local-only", "--package-dir", package});
        EXPECT_EQ(f.exitCode, 1);
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("setup_package_invalid"))) << f.err;
        std::vector<std::string> releases;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(clientRoot() + "/releases", ec))
            releases.push_back(entry.path().filename().string());
        EXPECT_EQ(releases, std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(home() + "/.cursor/mcp.json"));
    }
}

// A failure of the file system keeps its code, and its log line names the
// path and the system's reason.
TEST_F(InstallPaths, AFileSystemFailureNamesThePathAndTheReason) {
    const std::string package = root_ + "/package";
    fs::copy(packageRoot_ + "/release", package, fs::copy_options::recursive);
    fs::remove(package + "/HOSTS.md");
    auto f = nimbra({"install", "--host", "cursor", "--local-only", "--package-dir", package});
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(f.err.ends_with(" ERROR nimbra command failed code=internal_error error=\"open " + package +
                                "/HOSTS.md: No such file or directory\"\n"))
        << f.err;
}

}  // namespace
}  // namespace nimbra::cli
