// Publication through the initialization journal, its replay, the file
// conflicts and the move of older file names.
#include "native/initialization/initialization_journal.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/initialization/initialization_test_support.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::fileMode;
using test::filesOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr std::string_view kJournal = ".nimbra-initialization.json";

std::string code(const Result<void>& r) {
    return r ? "ok" : std::string(r.error().code());
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = initializationNew("");
        ASSERT_TRUE(made);
        record_ = std::move(*made);
        texts_ = *initializationTexts(record_);
    }
    void TearDown() override { testhooks::initializationFault = nullptr; }

    std::string path(std::string_view name) { return dir_ / name; }

    TempDir dir_;
    InitializationRecord record_;
    InitializationTexts texts_;
};

TEST_F(Journal, PublishesTheFourFilesPrivatelyAndRemovesTheJournal) {
    ASSERT_EQ(code(initializationPublish(dir_.path(), record_)), "ok");
    auto files = filesOf(dir_.path());
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files["nimbra-id-private-key.pem"], record_.privateKeyPem);
    EXPECT_EQ(files["nimbra-id-public-key.pem"], record_.publicKeyPem);
    EXPECT_EQ(files["nimbra-local-state.json"], texts_.state);
    EXPECT_EQ(files["nimbra-id.json"], texts_.identity);
    for (const auto& [name, _] : files) EXPECT_EQ(fileMode(path(name)), 0600) << name;
    EXPECT_TRUE(texts_.identity.starts_with("{\n  \"birthOrigin\": \"local\",\n"));
    EXPECT_TRUE(texts_.journal.starts_with("{\n  \"version\": 1,\n  \"identity\": {\n    \"birthOrigin\""));
    EXPECT_TRUE(texts_.journal.ends_with("\n  }\n}\n"));
    if (test::havePython()) {
        EXPECT_EQ(test::independentIdentityCheck(dir_.path()), "ok");
        // The check itself notices a number that the files do not certify.
        std::string id = record_.identity.find("id")->string();
        std::string tampered = texts_.identity;
        std::string other = id;
        other.back() = other.back() == '0' ? '1' : '0';
        tampered.replace(tampered.find(id), id.size(), other);
        writeFile(path("nimbra-id.json"), tampered);
        EXPECT_EQ(test::independentIdentityCheck(dir_.path()), "id");
    }
}

TEST_F(Journal, TextsDependOnlyOnTheValues) {
    // A record read back from its journal, or laid out another way, gives the same bytes.
    InitializationRecord back;
    ASSERT_TRUE(protocol::Decode(texts_.journal, back));
    auto again = initializationTexts(back);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->journal, texts_.journal);
    EXPECT_EQ(again->state, texts_.state);
    EXPECT_EQ(again->identity, texts_.identity);

    InitializationRecord ordered = record_;
    ordered.identity = *protocol::Parse(*protocol::Encode(record_.identity), {.ordered = true});
    EXPECT_EQ(initializationTexts(ordered)->identity, texts_.identity);
}

TEST_F(Journal, ValidationRefusesRecordsThatDoNotHoldTogether) {
    auto other = *initializationNew("");
    auto mutate = [&](auto change) {
        InitializationRecord r = record_;
        change(r);
        return code(initializationValidate(r));
    };
    EXPECT_EQ(code(initializationValidate(record_)), "ok");
    const std::string invalid = "local_initialization_journal_invalid";
    EXPECT_EQ(mutate([](auto& r) { r.version = 2; }), invalid);
    EXPECT_EQ(mutate([](auto& r) { r.identity = Value("text"); }), invalid);
    EXPECT_EQ(mutate([&](auto& r) { r.identity.object()["id"] = *other.identity.find("id"); }), invalid);
    EXPECT_EQ(mutate([&](auto& r) { r.privateKeyPem = other.privateKeyPem; }), invalid);
    EXPECT_EQ(mutate([&](auto& r) { r.publicKeyPem = other.publicKeyPem; }), invalid);
    EXPECT_EQ(mutate([&](auto& r) { r.privateKeyPem += "\n"; }), invalid);
    EXPECT_EQ(mutate([&](auto& r) { r.state = other.state; }), invalid);
    EXPECT_EQ(mutate([&](auto& r) {
                  auto& events = r.state.object()["auditEvents"].array();
                  events.push_back(events.front());
              }),
              invalid);
    EXPECT_EQ(
        mutate([&](auto& r) { r.state.object()["auditEvents"].array().front().object()["action"] = Value("other"); }),
        invalid);
    // Nothing reaches the disk for a refused record.
    EXPECT_EQ(code(initializationPublish(dir_.path(), InitializationRecord{})), invalid);
    EXPECT_TRUE(filesOf(dir_.path()).empty());
}

TEST_F(Journal, ConflictsWriteNothing) {
    writeFile(path("nimbra-id-public-key.pem"), "other\n");
    EXPECT_EQ(code(initializationPublish(dir_.path(), record_)), "local_initialization_file_conflict");
    EXPECT_EQ(filesOf(dir_.path()).size(), 1u);

    TempDir second;
    auto other = *initializationNew("");
    writeFile(second / kJournal, initializationTexts(other)->journal);
    EXPECT_EQ(code(initializationPublish(second.path(), record_)), "local_initialization_journal_conflict");
    EXPECT_EQ(filesOf(second.path()).size(), 1u);
}

TEST_F(Journal, PublishingTheSameRecordTwiceChangesNoFile) {
    ASSERT_EQ(code(initializationPublish(dir_.path(), record_)), "ok");
    auto before = test::timesOf(dir_.path());
    ASSERT_EQ(code(initializationPublish(dir_.path(), record_)), "ok");
    EXPECT_EQ(test::timesOf(dir_.path()), before);
    EXPECT_FALSE(std::filesystem::exists(path(kJournal)));
}

TEST_F(Journal, AnInterruptedPublicationIsCompletedByTheReplay) {
    testhooks::initializationFault = [](std::string_view step) { return step == "write:nimbra-local-state.json"; };
    EXPECT_FALSE(initializationPublish(dir_.path(), record_));
    testhooks::initializationFault = nullptr;
    EXPECT_EQ(readFile(path(kJournal)), texts_.journal);
    EXPECT_EQ(fileMode(path(kJournal)), 0600);
    auto keys = filesOf(dir_.path());
    EXPECT_EQ(keys.size(), 3u);
    auto keyTimes = test::timesOf(dir_.path());

    ASSERT_EQ(code(initializationResume(dir_.path())), "ok");
    auto files = filesOf(dir_.path());
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files["nimbra-local-state.json"], texts_.state);
    EXPECT_EQ(files["nimbra-id.json"], texts_.identity);
    auto times = test::timesOf(dir_.path());
    EXPECT_EQ(times["nimbra-id-private-key.pem"], keyTimes["nimbra-id-private-key.pem"]);
    EXPECT_EQ(times["nimbra-id-public-key.pem"], keyTimes["nimbra-id-public-key.pem"]);
}

TEST_F(Journal, ResumeRefusesJournalsItCannotTrust) {
    EXPECT_EQ(code(initializationResume(dir_.path())), "ok");  // none
    EXPECT_TRUE(filesOf(dir_.path()).empty());

    const std::string journal = path(kJournal);
    const std::string invalid = "local_initialization_journal_invalid";
    writeFile(journal, texts_.journal);
    ::chmod(journal.c_str(), 0644);
    EXPECT_EQ(code(initializationResume(dir_.path())), invalid);
    EXPECT_EQ(readFile(journal), texts_.journal);
    ::chmod(journal.c_str(), 0600);

    // Exactly at the limit the journal is read (and then differs from its
    // own canonical text); one byte more and it is not read at all.
    std::string padded = texts_.journal + std::string(kMaxInitializationJournalBytes - texts_.journal.size(), ' ');
    writeFile(journal, padded);
    EXPECT_EQ(code(initializationResume(dir_.path())), "local_initialization_journal_conflict");
    writeFile(journal, padded + " ");
    EXPECT_EQ(code(initializationResume(dir_.path())), invalid);

    auto extra = *protocol::Parse(texts_.journal);
    extra.object()["note"] = Value("x");
    writeFile(journal, *protocol::Encode(extra));
    EXPECT_EQ(code(initializationResume(dir_.path())), invalid);
    writeFile(journal, "{\"version\":1");
    EXPECT_EQ(code(initializationResume(dir_.path())), invalid);

    std::filesystem::remove(journal);
    std::filesystem::create_symlink(dir_ / "elsewhere.json", journal);
    writeFile(dir_ / "elsewhere.json", texts_.journal);
    EXPECT_EQ(code(initializationResume(dir_.path())), invalid);
}

TEST_F(Journal, ResumeRemovesStaleTemporariesAndReplaysOnlyTheCanonicalJournal) {
    // A journal is only ever written in its canonical layout; another layout
    // of the same record is not this publication's journal.
    writeFile(path(kJournal), *protocol::Encode(record_));
    ::chmod(path(kJournal).c_str(), 0600);
    writeFile(path(".nimbra-init-0123456789abcdef.tmp"), record_.privateKeyPem);
    writeFile(path(".nimbra-other.tmp"), "not ours");
    EXPECT_EQ(code(initializationResume(dir_.path())), "local_initialization_journal_conflict");
    EXPECT_FALSE(std::filesystem::exists(path(".nimbra-init-0123456789abcdef.tmp")));
    EXPECT_TRUE(std::filesystem::exists(path(".nimbra-other.tmp")));

    writeFile(path(kJournal), texts_.journal);
    ASSERT_EQ(code(initializationResume(dir_.path())), "ok");
    EXPECT_EQ(readFile(path("nimbra-id.json")), texts_.identity);
    EXPECT_FALSE(std::filesystem::exists(path(kJournal)));
}

TEST_F(Journal, TemporariesHoldingTheKeyAreNeverWiderThanTheOwner) {
    static std::string seenDir;
    static int seenMode;
    seenDir = dir_.path();
    seenMode = -1;
    const mode_t old = ::umask(0);
    testhooks::beforeAtomicRename = [] {
        for (const auto& e : std::filesystem::directory_iterator(seenDir))
            if (e.path().filename().string().starts_with(".nimbra-init-")) seenMode = fileMode(e.path().string());
    };
    auto r = initializationWrite(path("nimbra-id-private-key.pem"), record_.privateKeyPem);
    testhooks::beforeAtomicRename = nullptr;
    ::umask(old);
    ASSERT_EQ(code(r), "ok");
    EXPECT_EQ(seenMode, 0600);
    EXPECT_EQ(fileMode(path("nimbra-id-private-key.pem")), 0600);
    EXPECT_EQ(filesOf(dir_.path()).size(), 1u);
}

TEST_F(Journal, MigrationMovesOlderNamesWithoutReplacingCurrentOnes) {
    writeFile(path("node.json"), "old");
    writeFile(path("node-private-key.pem"), "old key");
    writeFile(path("local-state.json"), "old state");
    writeFile(path("nimbra-local-state.json"), "current state");
    ASSERT_EQ(code(initializationMigrate(dir_.path())), "ok");
    auto files = filesOf(dir_.path());
    EXPECT_EQ(files["nimbra-id.json"], "old");
    EXPECT_EQ(files["nimbra-id-private-key.pem"], "old key");
    EXPECT_EQ(files["nimbra-local-state.json"], "current state");
    EXPECT_EQ(files["local-state.json"], "old state");
    EXPECT_FALSE(files.contains("node.json"));
    EXPECT_FALSE(files.contains("nimbra-id-public-key.pem"));
}

}  // namespace
}  // namespace nimbra::native
