// Installation record paths, the record and journal files and their writes.
#include "native/installation/installation_record.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "native/installation/installation_test_support.h"
#include "native/store/store.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr const char* kCodexConfig = "/home/user/.codex/config.toml";
constexpr const char* kCodexKeyed = "codex-8c1be3b908a84b0d.json";

class RecordTest : public InstallationTest {
protected:
    std::string root() const { return dir_ / "client"; }
    std::string hosts() const { return dir_ / "client/hosts"; }
    void plainRecord(const std::string& name, const std::string& host, const std::string& configPath) const {
        writeFile(hosts() + "/" + name, R"({"version":1,"host":")" + host + R"(","hostConfigPath":")" + configPath +
                                            R"(","releaseDirectory":"/r"})");
    }
    // The result of managedRecordPath relative to hosts, or the failure's code.
    std::string path(const std::string& host, const std::string& configPath) const {
        auto result = managedRecordPath(root(), host, configPath);
        if (!result) return "error " + std::string(result.error().code());
        return result->starts_with(hosts() + "/") ? result->substr(hosts().size() + 1) : *result;
    }

    TempDir dir_;
};

TEST_F(RecordTest, NamesPlainAndKeyedRecordsByTheCleanedConfigurationPath) {
    // No hosts directory at all.
    EXPECT_EQ(path("codex", ""), "codex.json");
    EXPECT_EQ(path("codex", kCodexConfig), "codex.json");
    for (const char* bad : {"Codex", "windsurf", ""}) EXPECT_EQ(path(bad, kCodexConfig), "error setup_path_invalid");
    EXPECT_EQ(path("codex", "relative/config.toml"), "error setup_path_invalid");
    EXPECT_EQ(*managedRecordPath("/", "custom", ""), "/hosts/custom.json");
    EXPECT_EQ(managedRecordPath("client", "codex", "").error().code(), "setup_path_invalid");

    // The plain record belongs to another configuration file: every other
    // spelling of this one gets the same key, leading zeros kept.
    plainRecord("codex.json", "codex", "/elsewhere/config.toml");
    for (const char* spelling :
         {kCodexConfig, "/home/user//.codex/./config.toml", "/home/user/.codex/config.toml/", "/home/x/../user/.codex/config.toml"})
        EXPECT_EQ(path("codex", spelling), kCodexKeyed) << spelling;
    EXPECT_EQ(path("codex", "/elsewhere/config.toml/"), "codex.json");
    EXPECT_EQ(path("codex", "/elsewhere//config.toml"), "codex.json");
    EXPECT_EQ(path("codex", ""), "codex.json");
}

TEST_F(RecordTest, RefusesAPlainRecordOfAnotherHostOnlyWhenAConfigurationPathAsks) {
    plainRecord("claude-code.json", "cursor", "/h/.claude.json");
    EXPECT_EQ(path("claude-code", "/h/.claude.json"), "error setup_host_config_conflict");
    EXPECT_EQ(path("claude-code", ""), "claude-code.json");

    // A plain record that is not JSON is a failure, never a path.
    writeFile(hosts() + "/cursor.json", "{not json");
    EXPECT_TRUE(path("cursor", "/h/.cursor/mcp.json").starts_with("error ")) << path("cursor", "/h/.cursor/mcp.json");
    writeFile(hosts() + "/cursor.json", R"({"version":1,"host":"cursor"} {})");
    EXPECT_EQ(path("cursor", "/h/.cursor/mcp.json"), "error native_record_invalid");
}

TEST_F(RecordTest, AnythingAtTheKeyedNameKeepsIt) {
    const std::string keyed = hosts() + "/" + kCodexKeyed;
    fs::create_directories(keyed);  // a directory, not a file
    EXPECT_EQ(path("codex", kCodexConfig), kCodexKeyed);
    fs::remove(keyed);
    fs::create_symlink("/nonexistent", keyed);  // a dangling link counts too
    EXPECT_EQ(path("codex", kCodexConfig), kCodexKeyed);
    fs::remove(keyed);

    // An interrupted first installation of another path left only its journal:
    // this path still plans the plain name, so its apply recovers that first.
    writeFile(hosts() + "/codex.json.pending", "{}");
    EXPECT_EQ(path("codex", kCodexConfig), "codex.json");
    plainRecord("codex.json", "codex", "/other/config.toml");
    EXPECT_EQ(path("codex", kCodexConfig), kCodexKeyed);
    EXPECT_EQ(managedJournalPath(hosts() + "/codex.json"), hosts() + "/codex.json.pending");
}

TEST(InstallationSamePath, ComparesLexicallyAfterCleaning) {
    EXPECT_TRUE(installationSamePath("/a/b/../c", "/a/c"));
    EXPECT_TRUE(installationSamePath("/a//c/", "/a/c"));
    EXPECT_FALSE(installationSamePath("/a/c", "/A/c"));
    TempDir dir;
    fs::create_directories(dir / "target");
    fs::create_symlink(dir / "target", dir / "link");
    EXPECT_FALSE(installationSamePath(dir / "link", dir / "target"));
}

ManagedNativeRecord codexRecord() {
    ManagedNativeRecord record;
    record.host = "codex";
    record.dataDirectory = "/d";
    record.localOnly = true;
    record.hostConfigPath = "/h/.codex/config.toml";
    record.skillPath = "/h/.agents/skills/nimbra";
    record.releaseDirectory = "/c/releases/release-1";
    record.codexBlock = "# BEGIN NIMBRA MANAGED MCP\n# END NIMBRA MANAGED MCP\n";
    record.codexHookTrust = {{"k", "sha256:1", "stop"}};
    record.nodeExecutable = "/usr/bin/node";
    return record;
}

TEST(ManagedRecordText, KeepsMemberOrderAndLeavesEmptyMembersOut) {
    EXPECT_EQ(*managedRecordText(codexRecord()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"host\": \"codex\",\n"
              "  \"dataDirectory\": \"/d\",\n"
              "  \"localOnly\": true,\n"
              "  \"hostConfigPath\": \"/h/.codex/config.toml\",\n"
              "  \"skillPath\": \"/h/.agents/skills/nimbra\",\n"
              "  \"releaseDirectory\": \"/c/releases/release-1\",\n"
              "  \"codexBlock\": \"# BEGIN NIMBRA MANAGED MCP\\n# END NIMBRA MANAGED MCP\\n\",\n"
              "  \"codexHookTrust\": [\n"
              "    {\n"
              "      \"key\": \"k\",\n"
              "      \"currentHash\": \"sha256:1\",\n"
              "      \"eventName\": \"stop\"\n"
              "    }\n"
              "  ],\n"
              "  \"nodeExecutable\": \"/usr/bin/node\"\n"
              "}\n");

    ManagedNativeRecord cursor;
    cursor.host = "cursor";
    cursor.dataDirectory = "/d";
    cursor.configPath = "/c/nimbra.json";
    cursor.endpoint = "https://api.example";
    cursor.hostConfigPath = "/h/.cursor/mcp.json";
    cursor.releaseDirectory = "/r";
    cursor.managedSpec = *protocol::Parse(R"({"command":"/r/nimbra","args":["native"],"n":1.50})");
    // Numbers stay exactly as held.
    EXPECT_NE(managedRecordText(cursor)->find("\"n\": 1.50\n"), std::string::npos);
    EXPECT_EQ(*protocol::Encode(*protocol::Parse(*managedRecordText(cursor), {.ordered = true})),
              R"({"version":1,"host":"cursor","dataDirectory":"/d","configPath":"/c/nimbra.json",)"
              R"("endpoint":"https://api.example","localOnly":false,"hostConfigPath":"/h/.cursor/mcp.json",)"
              R"("releaseDirectory":"/r","managedSpec":{"args":["native"],"command":"/r/nimbra","n":1.5}})");

    ManagedNativeJournal journal;
    journal.target = cursor;
    journal.baseline = {{"/z", "missing"}, {"/B", "ab"}, {"/a", "cd"}};
    std::string text = *managedJournalText(journal);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"target\": {\n")) << text;
    EXPECT_NE(text.find("\"baseline\": {\n    \"/B\": \"ab\",\n    \"/a\": \"cd\",\n    \"/z\": \"missing\"\n  }\n}\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("prior"), std::string::npos);
}

// A record names directories the host and later runs use: a byte that is not
// UTF-8 would be written as U+FFFD, naming another directory, so no record or
// journal holding one is written.
TEST(ManagedRecordText, RefusesAPathThatIsNoText) {
    const std::string notText = "/h/\xff" "x";
    for (std::string ManagedNativeRecord::*member :
         {&ManagedNativeRecord::dataDirectory, &ManagedNativeRecord::hostConfigPath, &ManagedNativeRecord::skillPath,
          &ManagedNativeRecord::releaseDirectory, &ManagedNativeRecord::hookPath,
          &ManagedNativeRecord::nodeExecutable}) {
        ManagedNativeRecord record = codexRecord();
        record.*member = notText;
        auto text = managedRecordText(record);
        ASSERT_FALSE(text) << *text;
        EXPECT_EQ(text.error().code(), "setup_path_invalid");
        ManagedNativeJournal journal{.target = codexRecord(), .prior = record};
        auto journalText = managedJournalText(journal);
        ASSERT_FALSE(journalText);
        EXPECT_EQ(journalText.error().code(), "setup_path_invalid");
    }
}

TEST_F(RecordTest, ReadsRecordsOfThisVersionAndHostOnly) {
    const std::string file = hosts() + "/cursor.json";
    EXPECT_FALSE(*readManagedRecord(file, "cursor"));
    writeFile(file, R"({"version":1,"host":"cursor","future":{"x":1},"hostConfigPath":"/h","managedSpec":null})");
    auto record = *readManagedRecord(file, "cursor");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->hostConfigPath, "/h");
    EXPECT_FALSE(record->managedSpec);
    EXPECT_FALSE(*readManagedRecord(file, "codex"));
    writeFile(file, R"({"version":2,"host":"cursor"})");
    EXPECT_FALSE(*readManagedRecord(file, "cursor"));
    EXPECT_TRUE(*readManagedRecordFile(file));
    writeFile(file, std::string(kMaxJSONFileBytes + 1, ' '));
    EXPECT_EQ(readManagedRecord(file, "cursor").error().code(), "native_record_invalid");

    // A journal whose target is of another version reads as it is: recovery decides.
    writeFile(file + ".pending", R"({"version":1,"target":{"version":2,"host":"cursor"},"baseline":{"/a":"missing"}})");
    auto journal = *readManagedJournal(file + ".pending");
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->target.version, 2);
    EXPECT_EQ(journal->baseline.at("/a"), "missing");
}

TEST_F(RecordTest, WritesNewRecordsExclusivelyAndReplacesOnlyWhatWasRead) {
    const std::string file = hosts() + "/codex.json";
    ManagedNativeRecord record = codexRecord();
    ASSERT_TRUE(writeNewManagedRecord(file, record));
    EXPECT_EQ(fileMode(file), 0600);
    EXPECT_EQ(fileMode(hosts()), 0700);
    EXPECT_EQ(fileMode(root()), 0700);
    const std::string first = readFile(file);
    EXPECT_EQ(first, *managedRecordText(record));
    auto again = writeNewManagedRecord(file, record);
    ASSERT_FALSE(again);
    EXPECT_TRUE(hostErrno(again.error(), EEXIST));

    // The same text: nothing is written, not even a temporary.
    struct stat before {};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(replaceManagedRecord(file, record, first));
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    record.skillPath = "/elsewhere";
    EXPECT_EQ(replaceManagedRecord(file, record, first + " ").error().code(), "setup_opencode_config_changed");
    EXPECT_EQ(readFile(file), first);
    ASSERT_TRUE(replaceManagedRecord(file, record, first));
    EXPECT_EQ(readFile(file), *managedRecordText(record));
    EXPECT_EQ(std::distance(fs::directory_iterator(hosts()), fs::directory_iterator()), 1);
}

// Runs write in a child process that dies at the link of the durable write.
void crashBeforeLink(const std::function<void()>& write) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        testhooks::beforeHostLink = [] { ::_exit(42); };
        write();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(RecordTest, AJournalIsWholeOrAbsentAfterACrashAndNeverOverwritten) {
    const std::string file = hosts() + "/codex.json";
    ManagedNativeJournal journal;
    journal.target = codexRecord();
    journal.baseline = {{"/h/.codex/config.toml", "missing"}};

    crashBeforeLink([&] { (void)writeManagedJournal(file, journal); });
    EXPECT_FALSE(fs::exists(file + ".pending"));
    crashBeforeLink([&] { (void)writeNewManagedRecord(file, journal.target); });
    EXPECT_FALSE(fs::exists(file));

    // The stray temporaries neither block nor count as a journal.
    ASSERT_TRUE(writeManagedJournal(file, journal));
    EXPECT_EQ(readFile(file + ".pending"), *managedJournalText(journal));
    EXPECT_EQ(fileMode(file + ".pending"), 0600);
    auto read = *readManagedJournal(file + ".pending");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->target.codexBlock, journal.target.codexBlock);

    journal.baseline.clear();
    auto second = writeManagedJournal(file, journal);
    ASSERT_FALSE(second);
    EXPECT_TRUE(hostErrno(second.error(), EEXIST));
    EXPECT_NE(readFile(file + ".pending"), *managedJournalText(journal));
}

}  // namespace
}  // namespace nimbra::native
