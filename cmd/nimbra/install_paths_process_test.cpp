// "nimbra install" through the executable of a packaged build, on the paths
// it is given and the files it meets: a path that is no UTF-8 text, a host
// file the person made read-only, a package that is not what its manifest
// says. A new user each time, with a private home, XDG directories and host
// variables.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <re2/re2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "cmd/nimbra/process_test_support.h"
#include "identityformat/sign.h"
#include "protocol/json.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::failedLine;
using testing::slurp;
using testing::writeText;

// What fn returns when run on a thread of its own that, as root, lost the
// capabilities that let it ignore file modes; the programs it starts lose
// them too, so a directory's mode binds them as it binds any user.
template <typename F>
auto withoutFileAccessOverride(F fn) {
    std::optional<decltype(fn())> out;
    std::thread worker([&] {
        if (::geteuid() == 0) {
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return;
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            if (::syscall(SYS_capget, &header, data) != 0) return;
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                data[cap / 32].effective &= ~(1u << (cap % 32));
                data[cap / 32].permitted &= ~(1u << (cap % 32));
            }
            if (::syscall(SYS_capset, &header, data) != 0) return;
        }
        out.emplace(fn());
    });
    worker.join();
    EXPECT_TRUE(out.has_value()) << "the capabilities could not be dropped";
    return out.value_or(decltype(fn())());
}

class InstallPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-install-paths-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    InstallPaths() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-install-paths-XXXXXX").string();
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
    // Every path under the test root but the update lock's cache directory
    // and the locator of it in a home's cache.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            const std::string path = entry.path().string();
            if (!path.starts_with(root_ + "/bin") && path != root_ + "/xdg" && !path.starts_with(root_ + "/xdg/cache") &&
                path.find("/.cache") == std::string::npos)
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
            manifest->find("artifacts")->ordered().set(c.listed, identityformat::Digest("secret\n"));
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

// A host directory the person made read-only, or their own file in the
// OpenCode plugin folder: the command fails with internal_error, its log
// line names the path and the system's reason, the host's files stay as they
// were and no journal is left, so that once the person has dealt with it the
// same command succeeds.
TEST_F(InstallPaths, AHostDirectoryThatCannotBeChangedNamesThePathAndTheReason) {
    writeText(root_ + "/bin/opencode", "#!/bin/sh\necho 2.0.1\n");
    ::chmod((root_ + "/bin/opencode").c_str(), 0755);
    const std::string cursor = home() + "/.cursor";
    const std::string opencode = root_ + "/hosts/opencode";
    struct Case {
        const char* name;
        std::vector<std::string> first;  // a command that succeeds before, or none
        std::function<void()> arrange, mend;
        std::vector<std::string> args;
        std::string watched;  // the host directory that must stay as it was
        std::string reason;   // the log line's error text
    };
    const Case cases[] = {
        {"a read-only host directory", {}, [&] { fs::create_directories(cursor); ::chmod(cursor.c_str(), 0555); },
         [&] { ::chmod(cursor.c_str(), 0755); }, {"install", "--host", "cursor", "--local-only"}, cursor,
         "mkdir " + cursor + "/skills: Permission denied"},
        {"the person's file in the plugin folder", {"install", "--host", "opencode", "--local-only"},
         [&] { writeText(opencode + "/nimbra-native/notes.txt", "mine\n"); },
         [&] { fs::remove(opencode + "/nimbra-native/notes.txt"); }, {"uninstall", "--host", "opencode"}, opencode,
         "rmdir " + opencode + "/nimbra-native: Directory not empty"},
    };
    auto contents = [](const std::string& directory) {
        std::map<std::string, std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(directory))
            out[entry.path().string()] = entry.is_regular_file() ? slurp(entry.path().string()) : "";
        return out;
    };
    auto journals = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(clientRoot() + "/hosts", ec))
            if (entry.path().string().ends_with(".pending")) out.push_back(entry.path().string());
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.first.empty()) {
            auto first = nimbra(c.first);
            ASSERT_EQ(first.exitCode, 0) << first.err;
        }
        c.arrange();
        const auto before = contents(c.watched);
        auto f = withoutFileAccessOverride([&] { return nimbra(c.args); });
        EXPECT_EQ(f.exitCode, 1);
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("internal_error", RE2::QuoteMeta(c.reason)))) << f.err;
        EXPECT_EQ(contents(c.watched), before);
        EXPECT_EQ(journals(), std::vector<std::string>{});
        c.mend();
        auto again = withoutFileAccessOverride([&] { return nimbra(c.args); });
        EXPECT_EQ(again.exitCode, 0) << again.err;
    }
}

}  // namespace
}  // namespace nimbra::cli
