// Crashes and write failures at every step of an identity's publication: the
// next init completes a whole identity whose files keep the bytes already
// written, and leaves no temporary that could hold the private key.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/initialization/initialization_journal.h"
#include "native/initialization/initialization_local.h"
#include "native/initialization/initialization_test_support.h"
#include "native/store/store_test_util.h"

extern char** environ;

namespace nimbra::native {
namespace {

using test::filesOf;
using test::TempDir;

constexpr std::string_view kJournal = ".nimbra-initialization.json";
constexpr std::string_view kSteps[] = {
    "write:.nimbra-initialization.json",
    "write:nimbra-id-private-key.pem",
    "write:nimbra-id-public-key.pem",
    "write:nimbra-local-state.json",
    "write:nimbra-id.json",
    "remove-journal",
};
constexpr std::string_view kIdentityFiles[] = {"nimbra-id-private-key.pem", "nimbra-id-public-key.pem",
                                               "nimbra-local-state.json", "nimbra-id.json"};

// ---- The crashing process ------------------------------------------------------
//
// A fresh copy of this program that sees NIMBRA_INIT_CRASH_STEP runs the
// command line's init on NIMBRA_INIT_CRASH_DIR and kills itself at that step:
// as the step begins, or (NIMBRA_INIT_CRASH_AT_RENAME) with the step's file
// flushed under its temporary name but not yet renamed.

std::string crashStep;

const bool kCrashHelper = [] {
    const char* step = std::getenv("NIMBRA_INIT_CRASH_STEP");
    if (step == nullptr) return false;
    crashStep = step;
    const bool atRename = std::getenv("NIMBRA_INIT_CRASH_AT_RENAME") != nullptr;
    testhooks::initializationFault = atRename ? +[](std::string_view s) {
        if (s == crashStep) testhooks::beforeAtomicRename = [] { ::raise(SIGKILL); };
        return false;
    }
                                              : +[](std::string_view s) {
                                                    if (s == crashStep) ::raise(SIGKILL);
                                                    return false;
                                                };
    auto store = NewStore(std::getenv("NIMBRA_INIT_CRASH_DIR"), "");
    auto result = store ? InitializeFromCommandLine(Context::background(), *store) : Result<BareInitialization>();
    std::_Exit(result ? 0 : 1);
}();

// Runs the crashing process and returns its wait status.
int crashAt(std::string_view step, bool atRename, const std::string& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("NIMBRA_INIT_CRASH_STEP=" + std::string(step));
    env.push_back("NIMBRA_INIT_CRASH_DIR=" + dir);
    if (atRename) env.push_back("NIMBRA_INIT_CRASH_AT_RENAME=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "init-crash";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Checks that a directory interrupted with the files `before` is completed
// by the next init: the journal's identity when one was left, a new one
// otherwise, with nothing already written changed.
void expectRecovery(const std::string& dir, const std::map<std::string, std::string>& before) {
    const Context ctx = Context::background();
    const Store store = *NewStore(dir, "");
    const bool journalled = before.contains(std::string(kJournal));

    auto status = LocalStatus(ctx, store);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->recoveryRequired, journalled);
    if (journalled) {
        EXPECT_TRUE(status->identity.isNull());
    }
    auto exported = ExportLocalData(ctx, store);
    ASSERT_TRUE(exported);
    EXPECT_EQ(protocol::Encode(*exported)->find("PRIVATE KEY"), std::string::npos);

    std::optional<InitializationTexts> expected;
    if (journalled) {
        InitializationRecord record;
        ASSERT_TRUE(protocol::Decode(before.at(std::string(kJournal)), record));
        expected = *initializationTexts(record);
    }

    auto done = InitializeFromCommandLine(ctx, store);
    ASSERT_TRUE(done) << done.error().text();
    auto after = filesOf(dir);
    EXPECT_FALSE(after.contains(std::string(kJournal)));
    for (const auto& [name, _] : after) EXPECT_FALSE(name.starts_with(".nimbra-init-")) << name;
    for (std::string_view name : kIdentityFiles) {
        const std::string file(name);
        ASSERT_TRUE(after.contains(file)) << file;
        EXPECT_EQ(test::fileMode(dir + "/" + file), 0600) << file;
        if (before.contains(file)) {
            EXPECT_EQ(after[file], before.at(file)) << file << " changed";
        }
    }
    if (expected) {
        EXPECT_EQ(after["nimbra-id-private-key.pem"], expected->privateKey);
        EXPECT_EQ(after["nimbra-id-public-key.pem"], expected->publicKey);
        EXPECT_EQ(after["nimbra-local-state.json"], expected->state);
        EXPECT_EQ(after["nimbra-id.json"], expected->identity);
    }
    if (test::havePython()) {
        EXPECT_EQ(test::independentIdentityCheck(dir), "ok");
    }

    auto again = InitializeFromCommandLine(ctx, store);
    ASSERT_TRUE(again);
    EXPECT_EQ(filesOf(dir), after);
}

class CrashAtStep : public ::testing::TestWithParam<std::tuple<std::string_view, bool>> {};

TEST_P(CrashAtStep, TheNextInitCompletesAWholeIdentity) {
    const auto [step, atRename] = GetParam();
    TempDir dir;
    const int status = crashAt(step, atRename, dir.path());
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "helper status " << status;
    const auto before = filesOf(dir.path());
    if (atRename) {
        // The killed write left its temporary behind, private like the file.
        bool found = false;
        for (const auto& [name, _] : before)
            if (name.starts_with(".nimbra-init-")) {
                found = true;
                EXPECT_EQ(test::fileMode(dir / name), 0600);
            }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(before.contains(std::string(kJournal)), step != kSteps[0]);
    expectRecovery(dir.path(), before);
}

std::string stepName(const ::testing::TestParamInfo<CrashAtStep::ParamType>& info) {
    std::string name(std::get<0>(info.param));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + (std::get<1>(info.param) ? "_before_rename" : "");
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashAtStep, ::testing::Combine(::testing::ValuesIn(kSteps), ::testing::Values(false)),
                         stepName);
INSTANTIATE_TEST_SUITE_P(Renames, CrashAtStep,
                         ::testing::Combine(::testing::ValuesIn(std::begin(kSteps), std::end(kSteps) - 1),
                                            ::testing::Values(true)),
                         stepName);

TEST(FailedWriteAtStep, TheNextInitCompletesAWholeIdentity) {
    for (std::string_view step : kSteps) {
        SCOPED_TRACE(step);
        TempDir dir;
        static std::string_view failing;
        failing = step;
        testhooks::initializationFault = [](std::string_view s) { return s == failing; };
        auto failed = InitializeFromCommandLine(Context::background(), *NewStore(dir.path(), ""));
        testhooks::initializationFault = nullptr;
        ASSERT_FALSE(failed);
        expectRecovery(dir.path(), filesOf(dir.path()));
    }
}

}  // namespace
}  // namespace nimbra::native
