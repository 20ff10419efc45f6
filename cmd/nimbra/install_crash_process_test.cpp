// "nimbra install" killed with SIGKILL at spread-out moments, then install,
// repair and uninstall again, for each kind of host file; an initialization
// left half done; and a refused install. Each runs the executable of a
// packaged build for a new user whose home, XDG directories and host
// variables are private.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/nimbra/process_test_support.h"
#include "native/initialization/initialization_identity.h"
#include "native/initialization/initialization_journal.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::writeText;

class InstallCrash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-crash-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    InstallCrash() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-crash-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ + "/home");
        executable("node", "exit 0");
        env_ = testing::privateHostEnvironment(root_);
    }
    ~InstallCrash() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A shell script called name on the private PATH.
    void executable(const std::string& name, const std::string& body) {
        const std::string path = root_ + "/bin/" + name;
        writeText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string data() const { return root_ + "/home/.nimbra"; }
    std::string hosts() const { return root_ + "/xdg/data/nimbra/client/hosts"; }
    static std::string binary() { return packageRoot_ + "/release/nimbra"; }

    testing::Finished nimbra(const std::vector<std::string>& args) {
        testing::Program p(binary(), args, env_);
        return p.finish();
    }
    // Starts the command and kills it with SIGKILL after delay (or lets it
    // end when it is quicker).
    void killAfter(const std::vector<std::string>& args, std::chrono::milliseconds delay) {
        testing::Program p(binary(), args, env_);
        std::this_thread::sleep_for(delay);
        p.signal(SIGKILL);
        p.finish();
    }
    // The names under the test root that a writer of the system gives its
    // temporaries, staged trees and parked trees.
    std::vector<std::string> temporaries() const {
        static const RE2 own(
            R"(.*\.nimbra-([0-9a-f-]{36}\.tmp|new-[0-9a-f-]{36}|old-[0-9a-f-]{36})|\.nimbra-init-.*\.tmp)");
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec) break;
            if (RE2::FullMatch(it->path().filename().string(), own)) found.push_back(it->path().string());
        }
        return found;
    }

    static inline std::string packageRoot_;
    static inline std::string packageFailure_;
    std::string root_;
    std::map<std::string, std::string> env_;
};

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += name + "\n";
    return out;
}

// One kind of host file: the host, the person's file (relative to the test
// root), its text before the first install, and a text of the person's that
// every step keeps.
struct HostFileCase {
    std::string host;
    std::string file;
    std::string original;
    std::string mark;
};

void PrintTo(const HostFileCase& c, std::ostream* os) {
    *os << c.host;
}

class KilledInstall : public InstallCrash, public ::testing::WithParamInterface<HostFileCase> {};

TEST_P(KilledInstall, LeavesNothingThatStopsTheNextInstallRepairAndUninstall) {
    const HostFileCase& c = GetParam();
    // Kills spread over a first install, as parts of how long an uninterrupted
    // one takes here, closer together towards the end: identity creation, the
    // release check, then the host files, the record and the hooks.
    const double parts[] = {0.15, 0.35, 0.55, 0.7, 0.8, 0.86, 0.9, 0.94, 0.97, 1.0};
    // OpenCode 2 takes the layout with the plugin directory and its package file.
    executable("opencode", "echo 2.0.1");
    const std::string file = root_ + "/" + c.file;
    writeText(file, c.original);
    // The first install copies the release, which the later ones reuse: the
    // second one, with an identity to create, is the one measured.
    std::chrono::steady_clock::duration whole{};
    for (const std::string round : {"-first", "-second"}) {
        const auto started = std::chrono::steady_clock::now();
        auto f = nimbra({"install", "--host", c.host, "--local-only", "--data-dir", root_ + "/data/" + c.host + round});
        ASSERT_EQ(f.exitCode, 0) << f.err;
        whole = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(nimbra({"uninstall", "--host", c.host}).exitCode, 0);
    }
    for (double part : parts) {
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(whole * part);
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
        // A new data directory each round, so that every kill may land in the
        // creation of an identity.
        const std::string dataDirectory = root_ + "/data/" + c.host + "-" + std::to_string(part);
        killAfter({"install", "--host", c.host, "--local-only", "--data-dir", dataDirectory}, delay);
        auto install = nimbra({"install", "--host", c.host, "--local-only", "--data-dir", dataDirectory});
        EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
        EXPECT_TRUE(fs::exists(dataDirectory + "/nimbra-id.json"));
        EXPECT_FALSE(fs::exists(dataDirectory + "/.nimbra-initialization.json"));
        auto repair = nimbra({"repair", "--host", c.host});
        EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
        auto uninstall = nimbra({"uninstall", "--host", c.host});
        EXPECT_EQ(uninstall.exitCode, 0) << uninstall.out << uninstall.err;
        EXPECT_FALSE(fs::exists(hosts() + "/" + c.host + ".json.pending"));
        EXPECT_NE(slurp(file).find(c.mark), std::string::npos) << slurp(file);
        EXPECT_EQ(joined(temporaries()), "");
        if (::testing::Test::HasFailure()) return;
        // Uninstall keeps the release copies; with no host left, the next
        // round's install makes its own. Removed here so that the rounds of
        // a large sanitized executable do not pile up on the test disk.
        std::error_code ec;
        fs::remove_all(root_ + "/xdg/data/nimbra/client/releases", ec);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachHostFileFormat, KilledInstall,
    ::testing::Values(HostFileCase{"codex", "hosts/codex/config.toml", "# mine\nmodel = \"o4\"\n", "model = \"o4\""},
                      HostFileCase{"cursor", "home/.cursor/mcp.json", "{\n  // mine\n  \"mcpServers\": {}\n}\n",
                                   "// mine"},
                      HostFileCase{"claude-code", "home/.claude.json", "{\"theme\": \"dark\"}\n", "\"theme\""},
                      HostFileCase{"hermes", "hosts/hermes/config.yaml", "# mine\nmodel: o4\n", "model: o4"},
                      HostFileCase{"opencode", "hosts/opencode/opencode.json", "{\"theme\": \"dark\"}\n", "\"theme\""}),
    [](const ::testing::TestParamInfo<HostFileCase>& info) {
        std::string name = info.param.host;
        std::erase(name, '-');
        return name;
    });

TEST_F(InstallCrash, LeftoversOfAKilledWriteGoAndAPersonsLookAlikesStay) {
    executable("opencode", "echo 2.0.1");
    const std::vector<std::string> hostIds = {"opencode", "cursor"};
    for (const auto& host : hostIds) ASSERT_EQ(nimbra({"install", "--host", host, "--local-only"}).exitCode, 0);
    const std::string opencode = root_ + "/hosts/opencode", cursor = root_ + "/home/.cursor";
    const std::string uuid = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
    // What processes killed inside their writes leave: temporaries beside the
    // host files, the records, a journal and the plugin package file, and a
    // staged and a parked skill copy.
    const std::vector<std::string> leftovers = {
        opencode + "/opencode.json.nimbra-" + uuid + ".tmp",
        opencode + "/nimbra-native/package.json.nimbra-" + uuid + ".tmp",
        cursor + "/mcp.json.nimbra-" + uuid + ".tmp",
        hosts() + "/opencode.json.nimbra-" + uuid + ".tmp",
        hosts() + "/cursor.json.pending.nimbra-" + uuid + ".tmp",
    };
    const std::vector<std::string> trees = {cursor + "/skills/nimbra.nimbra-new-" + uuid,
                                            cursor + "/skills/nimbra.nimbra-old-" + uuid};
    auto leave = [&] {
        for (const auto& path : leftovers) writeText(path, "{\"half\":");
        for (const auto& tree : trees) writeText(tree + "/SKILL.md", "half");
    };
    // Names of the person's that only look alike.
    const std::vector<std::string> mine = {
        opencode + "/opencode.json.nimbra-" + uuid + ".tmp.keep",
        opencode + "/opencode.json.nimbra-0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A.tmp",
        opencode + "/notes.txt.nimbra-" + uuid + ".tmp",
        cursor + "/mcp.json.nimbra-" + uuid.substr(1) + ".tmp",
        cursor + "/skills/other.nimbra-new-" + uuid + "/SKILL.md",
        cursor + "/skills/nimbra.nimbra-new-" + uuid + "x/SKILL.md",
    };
    for (const auto& path : mine) writeText(path, "mine");

    for (const auto& word : {"repair", "uninstall"}) {
        SCOPED_TRACE(word);
        leave();
        for (const auto& host : hostIds) {
            auto f = nimbra({word, "--host", host});
            EXPECT_EQ(f.exitCode, 0) << host << "\n" << f.out << f.err;
        }
        for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
        for (const auto& tree : trees) EXPECT_FALSE(fs::exists(tree)) << tree;
        for (const auto& path : mine) EXPECT_EQ(slurp(path), "mine") << path;
    }
    EXPECT_FALSE(fs::exists(opencode + "/nimbra-native"));
}

TEST_F(InstallCrash, AnOpenCodePluginPackageCutShortIsWrittenAgain) {
    executable("opencode", "echo 2.0.1");
    ASSERT_EQ(nimbra({"install", "--host", "opencode", "--local-only"}).exitCode, 0);
    const std::string package = root_ + "/hosts/opencode/nimbra-native/package.json";
    const std::string whole = slurp(package);
    ASSERT_FALSE(whole.empty());
    for (std::size_t size : {std::size_t{0}, whole.size() / 2}) {
        SCOPED_TRACE(size);
        // A crash in the middle of the first write of the file, with its
        // journal left as the install had written it.
        const std::string record = hosts() + "/opencode.json";
        ASSERT_EQ(nimbra({"uninstall", "--host", "opencode"}).exitCode, 0);
        ASSERT_EQ(nimbra({"install", "--host", "opencode", "--local-only"}).exitCode, 0);
        const std::string recordText = slurp(record);
        writeText(hosts() + "/opencode.json.pending",
                  "{\"version\":1,\"target\":" + recordText.substr(0, recordText.find_last_not_of('\n') + 1) +
                      ",\"baseline\":{},\"priorRaw\":\"\"}\n");
        fs::remove(record);
        writeText(package, whole.substr(0, size));
        auto install = nimbra({"install", "--host", "opencode", "--local-only"});
        EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
        EXPECT_EQ(slurp(package), whole);
        EXPECT_FALSE(fs::exists(hosts() + "/opencode.json.pending"));
        EXPECT_EQ(nimbra({"repair", "--host", "opencode"}).exitCode, 0);
    }
    EXPECT_EQ(nimbra({"uninstall", "--host", "opencode"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(root_ + "/hosts/opencode/nimbra-native"));
}

// A first install killed after it made the plugin directory and before the
// package file was linked in leaves the directory empty but for a temporary.
TEST_F(InstallCrash, AnOpenCodePluginDirectoryLeftEmptyIsTakenBack) {
    executable("opencode", "echo 2.0.1");
    ASSERT_EQ(nimbra({"install", "--host", "opencode", "--local-only"}).exitCode, 0);
    const std::string record = hosts() + "/opencode.json";
    const std::string recordText = slurp(record);
    ASSERT_EQ(nimbra({"uninstall", "--host", "opencode"}).exitCode, 0);
    const std::string plugin = root_ + "/hosts/opencode/nimbra-native";
    ASSERT_FALSE(fs::exists(plugin));
    writeText(hosts() + "/opencode.json.pending",
              "{\"version\":1,\"target\":" + recordText.substr(0, recordText.find_last_not_of('\n') + 1) +
                  ",\"baseline\":{\"" + plugin + "\":\"missing\"},\"priorRaw\":\"\"}\n");
    fs::create_directories(plugin);
    writeText(plugin + "/package.json.nimbra-6f1c2a4e-8b1d-4c3e-9f2a-1b2c3d4e5f60.tmp", "{\"na");
    auto install = nimbra({"install", "--host", "opencode", "--local-only"});
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    EXPECT_FALSE(fs::exists(hosts() + "/opencode.json.pending"));
    EXPECT_TRUE(fs::exists(plugin + "/package.json"));
    EXPECT_EQ(joined(temporaries()), "");
    EXPECT_EQ(nimbra({"uninstall", "--host", "opencode"}).exitCode, 0);
}

TEST_F(InstallCrash, InstallAndSetUpFinishAnInitializationThatACrashInterrupted) {
    const std::vector<std::vector<std::string>> commands = {
        {"install", "--host", "cursor", "--local-only", "--data-dir"},
        {"setup", "--local-only", "--host", "claude-code", "--data-dir"},
    };
    for (auto command : commands) {
        SCOPED_TRACE(command[0]);
        const std::string directory = root_ + "/data/" + command[0];
        // What a crash inside the publication of an identity leaves: the
        // journal, the private key written before the crash and a temporary.
        auto record = native::initializationNew("person");
        ASSERT_TRUE(record);
        auto texts = native::initializationTexts(*record);
        ASSERT_TRUE(texts);
        for (const auto& [name, text] :
             {std::pair<std::string, std::string>{".nimbra-initialization.json", texts->journal},
              {"nimbra-id-private-key.pem", texts->privateKey},
              {".nimbra-init-x7Qz.tmp", "half a key"}}) {
            writeText(directory + "/" + name, text);
            ::chmod((directory + "/" + name).c_str(), 0600);
        }
        command.push_back(directory);
        auto f = nimbra(command);
        EXPECT_EQ(f.exitCode, 0) << f.out << f.err;
        EXPECT_EQ(slurp(directory + "/nimbra-id.json"), texts->identity);
        EXPECT_EQ(slurp(directory + "/nimbra-id-public-key.pem"), texts->publicKey);
        EXPECT_FALSE(fs::exists(directory + "/.nimbra-initialization.json"));
        EXPECT_FALSE(fs::exists(directory + "/.nimbra-init-x7Qz.tmp"));
    }
}

TEST_F(InstallCrash, AnUnfinishedResetIsRefusedWithWhatFinishesIt) {
    ASSERT_EQ(nimbra({"init", "--data-dir", data()}).exitCode, 0);
    writeText(data() + "/.nimbra-reset.json", "{\"version\":1,\"operation\":\"reset\"}\n");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"install", "--host", "cursor"},
          std::vector<std::string>{"setup", "--local-only", "--host", "cursor"}}) {
        SCOPED_TRACE(command[0]);
        auto f = nimbra(command);
        EXPECT_EQ(f.exitCode, 1);
        EXPECT_TRUE(RE2::PartialMatch(f.err, R"(ERROR nimbra command failed: a local reset of )" +
                                                 RE2::QuoteMeta(data()) +
                                                 R"( is unfinished; .+ code=local_work_identity_recovery_required\n$)"))
            << f.err;
    }
    EXPECT_FALSE(fs::exists(root_ + "/home/.cursor/mcp.json"));
}

}  // namespace
}  // namespace nimbra::cli
