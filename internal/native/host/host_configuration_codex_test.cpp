// The managed TOML block: its exact lines, appending it, replacing and
// removing a recorded block with every byte outside it kept, and the refusals
// that leave the file untouched. Every written file is read back by python's
// TOML reader.
#include "native/host/host_configuration_codex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "native/host/host_files.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string code(const fault::Error& e) { return std::string(e.code()); }

// Whether python's standard TOML reader accepts the file (a BOM is allowed).
bool validToml(const std::string& path) {
    std::string command =
        "/usr/bin/python3 -c 'import sys,tomllib; tomllib.loads(open(sys.argv[1],encoding=\"utf-8-sig\").read())' '" +
        path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

class CodexBlock : public ::testing::Test {
protected:
    CodexBlock() {
        package_ = dir_ / "release";
        writeFile(package_ + "/native-v2.json",
                  R"({"kind":")" + hostCandidateKind() + R"(","backend":")" + std::string(kHostBackendWord) +
                      R"(","mcp":{"command":"nimbra","args":["native"]}})");
        writeFile(package_ + "/nimbra", "binary");
        writeFile(dir_ / "nimbra.json", "{}");
        path_ = dir_ / "codex/config.toml";
    }
    HostConfigurationInput localOnly() const {
        HostConfigurationInput input;
        input.localOnly = true;
        input.packageDirectory = package_;
        input.dataDirectory = dir_ / "data";
        return input;
    }
    HostConfigurationInput configured() const {
        HostConfigurationInput input;
        input.packageDirectory = package_;
        input.configPath = dir_ / "nimbra.json";
        return input;
    }
    std::string localBlock() const {
        return "# BEGIN NIMBRA MANAGED MCP\n[mcp_servers.nimbra]\ncommand = \"" + package_ +
               "/nimbra\"\nargs = [\"integration-mcp\",\"--data-dir\",\"" + dir_ / "data" +
               "\"]\n# END NIMBRA MANAGED MCP\n";
    }

    TempDir dir_;
    std::string package_;
    std::string path_;
};

TEST_F(CodexBlock, BlockLinesForBothConnections) {
    EXPECT_EQ(*managedCodexBlock(localOnly()), localBlock());
    EXPECT_EQ(*managedCodexBlock(configured()),
              "# BEGIN NIMBRA MANAGED MCP\n[mcp_servers.nimbra]\ncommand = \"" + package_ +
                  "/nimbra\"\nargs = [\"native\"]\n\n[mcp_servers.nimbra.env]\nNIMBRA_NATIVE_CONFIG = \"" +
                  dir_ / "nimbra.json" + "\"\n# END NIMBRA MANAGED MCP\n");
    auto bad = localOnly();
    bad.packageDirectory = dir_ / "nowhere";
    EXPECT_FALSE(managedCodexBlock(bad));
}

TEST_F(CodexBlock, AwkwardPathsStayValidToml) {
    auto input = localOnly();
    input.dataDirectory = dir_ / "d\"a\\t\x7f a\x01 配置\xC2\x85";
    auto block = managedCodexBlock(input);
    ASSERT_TRUE(block);
    EXPECT_NE(block->find("\\u007F"), std::string::npos);
    EXPECT_EQ(block->find('\x7f'), std::string::npos);
    auto written = UpdateCodexNativeConfiguration(path_, "", input);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, *block);
    EXPECT_TRUE(validToml(path_));
    std::string check = "/usr/bin/python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
                        "sys.exit(0 if d[\"mcp_servers\"][\"nimbra\"][\"args\"][2]==sys.argv[2] else 1)' '" +
                        path_ + "' '" + input.dataDirectory + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(CodexBlock, SectionPatternFindsOnlyTheServersOwnTables) {
    for (std::string_view text : {"[mcp_servers.nimbra]", "x = 1\n  [mcp_servers.nimbra.env]",
                                  "[ \"mcp_servers\" . 'nimbra' ]", "['mcp_servers'.\"nimbra\".env]"})
        EXPECT_TRUE(codexNimbraSection(text)) << text;
    for (std::string_view text : {"[mcp_servers.nimbra2]", "[mcp_servers.other]", "x = \"[mcp_servers.nimbra]\"",
                                  "[mcp_servers]\nnimbra = {}"})
        EXPECT_FALSE(codexNimbraSection(text)) << text;
}

// One update of a file: what it held, the recorded block, and what it holds
// afterwards (or the failure with the file unchanged).
struct UpdateCase {
    const char* name;
    std::optional<std::string> before;  // absent: no file
    bool recorded;                      // hand the current local block as recorded
    std::string after;                  // "{B}" stands for the block
    const char* failure;
};

std::string expand(std::string text, const std::string& block) {
    for (auto at = text.find("{B}"); at != std::string::npos; at = text.find("{B}"))
        text.replace(at, 3, block);
    return text;
}

TEST_F(CodexBlock, UpdateTable) {
    const std::string b = localBlock();
    const UpdateCase cases[] = {
        {"missing file", std::nullopt, false, "\n{B}", nullptr},
        {"empty file", "", false, "\n{B}", nullptr},
        {"no final LF", "model = 1", false, "model = 1\n\n{B}", nullptr},
        {"comments and foreign tables", "# mine\n[mcp_servers.other]\ncommand = \"x\" # keep\n", false,
         "# mine\n[mcp_servers.other]\ncommand = \"x\" # keep\n\n{B}", nullptr},
        {"BOM and CR LF kept", "\xEF\xBB\xBFmodel = 1\r\n[tools]\r\n", false, "\xEF\xBB\xBFmodel = 1\r\n[tools]\r\n\n{B}",
         nullptr},
        {"own table", "[ \"mcp_servers\" . 'nimbra' ]\ncommand = \"mine\"\n", false, "", "setup_host_config_conflict"},
        {"foreign block", "{B}", false, "", "setup_host_config_conflict"},
        {"old block replaced", "a = 1\n\n{B}[x]\ny = 2\n", true, "a = 1\n\n[x]\ny = 2\n\n{B}", nullptr},
        {"block deleted by the person", "a = 1\n", true, "a = 1\n\n{B}", nullptr},
        {"repair at the end leaves the file as it was", "a = 1\n\n{B}", true, "a = 1\n\n{B}", nullptr},
        {"repair of a file of the block alone", "\n{B}", true, "\n{B}", nullptr},
        {"edited body", "\n# BEGIN NIMBRA MANAGED MCP\n[mcp_servers.nimbra]\ncommand = \"x\"\n# END NIMBRA MANAGED MCP\n",
         true, "", "setup_host_config_changed"},
        {"keys after the end marker", "\n{B}stray = 1\n", true, "", "setup_host_config_changed"},
        {"comment and table after the block", "\n{B}# note\n[z]\nk = 1\n", true, "\n# note\n[z]\nk = 1\n\n{B}",
         nullptr},
        {"two begin markers recorded", "\n{B}# BEGIN NIMBRA MANAGED MCP\n", true, "", "setup_host_config_changed"},
        {"two begin markers unrecorded", "\n# BEGIN NIMBRA MANAGED MCP\n# BEGIN NIMBRA MANAGED MCP\n", false, "",
         "setup_host_config_conflict"},
        {"malformed toml without markers", "= = [[[\n", false, "= = [[[\n\n{B}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "codex");
        if (c.before) writeFile(path_, expand(*c.before, b));
        // A mode of the person's own, which a replacement keeps.
        const auto before = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        if (c.before) fs::permissions(path_, before);
        auto result = UpdateCodexNativeConfiguration(path_, c.recorded ? b : "", localOnly());
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(code(result.error()), c.failure);
            EXPECT_EQ(readFile(path_), expand(*c.before, b));
            continue;
        }
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, b);
        EXPECT_EQ(readFile(path_), expand(c.after, b));
        if (std::string_view(c.name) != "malformed toml without markers") {
            EXPECT_TRUE(validToml(path_));
        }
        // A new file is the person's alone; a replaced one keeps its mode.
        if (!c.before) {
            EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        } else {
            EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, before);
        }
    }
}

TEST_F(CodexBlock, RemovalTable) {
    const std::string b = localBlock();
    std::string crlf;
    for (char c : b) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        const char* name;
        std::string text;
        std::string after;
        bool removed;
    } cases[] = {
        {"plain", "a = 1\n\n" + b, "a = 1\n\n", true},
        {"CR LF block", "a = 1\r\n\r\n" + crlf + "[t]\r\n", "a = 1\r\n\r\n[t]\r\n", true},
        {"text between body and end marker stays", "x = 1\n" + b.substr(0, b.size() - 25) + "# mine\n" + b.substr(b.size() - 25),
         "x = 1\n# mine\n", true},
        {"keys follow", b + "k = 1\n", b + "k = 1\n", false},
        {"two end markers", b + "# END NIMBRA MANAGED MCP\n", b + "# END NIMBRA MANAGED MCP\n", false},
        {"nimbra table left", b + "[mcp_servers.nimbra.env]\n", b + "[mcp_servers.nimbra.env]\n", false},
        {"body missing", "# BEGIN NIMBRA MANAGED MCP\n# END NIMBRA MANAGED MCP\n",
         "# BEGIN NIMBRA MANAGED MCP\n# END NIMBRA MANAGED MCP\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [text, removed] = removeRecordedCodexBlock(c.text, b);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(text, c.after);
    }
    EXPECT_FALSE(removeRecordedCodexBlock(b, "not a block").second);
}

TEST_F(CodexBlock, RemoveKeepsEverythingElseAndRefusesWhatIsNotIntact) {
    const std::string b = localBlock();
    EXPECT_TRUE(RemoveCodexNativeConfiguration(path_, b));  // missing file
    EXPECT_EQ(code(RemoveCodexNativeConfiguration("relative.toml", b).error()), "setup_path_invalid");
    EXPECT_EQ(code(RemoveCodexNativeConfiguration(path_, "x").error()), "setup_path_invalid");

    const std::string mine = "\xEF\xBB\xBF# top\nmodel = \"o\"\n\n[profiles.a]\nk = 'v'\n";
    writeFile(path_, mine);
    auto written = UpdateCodexNativeConfiguration(path_, "", localOnly());
    ASSERT_TRUE(written);
    ASSERT_TRUE(RemoveCodexNativeConfiguration(path_, *written));
    EXPECT_EQ(readFile(path_), mine + "\n");  // the empty line put before the block stays
    EXPECT_TRUE(RemoveCodexNativeConfiguration(path_, *written));  // no marker: nothing to do

    writeFile(path_, mine + "\n" + *written + "stray = 1\n");
    EXPECT_EQ(code(RemoveCodexNativeConfiguration(path_, *written).error()), "setup_host_config_changed");
    EXPECT_EQ(readFile(path_), mine + "\n" + *written + "stray = 1\n");
}

TEST_F(CodexBlock, ConfiguredConnectionNeedsItsFileAndAnAbsolutePath) {
    auto input = configured();
    input.configPath = "relative.json";
    EXPECT_EQ(code(UpdateCodexNativeConfiguration(path_, "", input).error()), "setup_path_invalid");
    input.configPath = dir_ / "absent.json";
    EXPECT_TRUE(hostErrno(UpdateCodexNativeConfiguration(path_, "", input).error(), ENOENT));
    EXPECT_EQ(code(UpdateCodexNativeConfiguration("config.toml", "", configured()).error()), "setup_path_invalid");
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(UpdateCodexNativeConfiguration(path_, "", configured()));
    EXPECT_TRUE(validToml(path_));
}

}  // namespace
}  // namespace nimbra::native
