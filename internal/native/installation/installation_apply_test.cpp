// Applying, recovering and uninstalling a managed Cursor installation, with
// the apply stopped after its journal, its host step or its record; and the
// hook groups in a hook file the person also edits.
#include "native/installation/installation_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "native/host/host_configuration_jsonc.h"
#include "native/installation/installation_hooks.h"
#include "native/installation/installation_recovery.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_test_support.h"
#include "native/installation/installation_uninstall.h"

namespace nimbra::native::test {
namespace {

namespace fs = std::filesystem;

std::string crashAt;  // the step after which the apply stops
Result<void> crash(std::string_view step) {
    if (step == crashAt) return std::unexpected(fault::Error("test_crash", 500));
    return {};
}

std::string recordFile;  // edited while an uninstall writes the host file
void editRecord() {
    writeFile(recordFile, readFile(recordFile) + " ");
    testhooks::beforeHostRename = nullptr;
}

class ManagedApply : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        fx_.emplace();
        fx_->standard();
        testhooks::managedApplyStep = crash;
    }
    void TearDown() override {
        testhooks::managedApplyStep = nullptr;
        testhooks::beforeHostRename = nullptr;
        crashAt.clear();
        InstallationTest::TearDown();
    }

    std::string home() const { return fx_->root() + "/home"; }
    std::string config() const { return home() + "/.cursor/mcp.json"; }
    std::string record() const { return fx_->hosts() + "/cursor.json"; }
    std::string journal() const { return record() + ".pending"; }

    ManagedNativeInstallationPlan plan() {
        ManagedNativeInstallationInput input{.host = "cursor",
                                             .home = home(),
                                             .packageDirectory = fx_->package(),
                                             .installRoot = fx_->client(),
                                             .dataDirectory = fx_->data(),
                                             .localOnly = true};
        auto planned = PreviewManagedNativeInstallation(Context::background(), input);
        EXPECT_TRUE(planned) << planned.error().text();
        return *planned;
    }
    // Applies a fresh plan, stopped after step when given.
    ManagedApplyOutcome apply(const std::string& step = "") {
        crashAt = step;
        auto outcome = ApplyManagedNativeInstallation(Context::background(), plan());
        crashAt.clear();
        return outcome;
    }
    // A package whose skill differs, so that the next apply makes a new release copy.
    void newRelease() {
        fx_->file("skills/nimbra/SKILL.md", "# Nimbra, revised\n");
        fx_->manifest();
    }

    std::optional<ReleaseFixture> fx_;
};

TEST_F(ManagedApply, RecoversAFirstInstallStoppedAtEachStep) {
    struct Case {
        std::string step;
        bool hostWritten;
        bool recordWritten;
    };
    for (const Case& c : std::vector<Case>{{"journal", false, false}, {"host", true, false}, {"record", true, true}}) {
        SCOPED_TRACE(c.step);
        fx_.emplace();
        fx_->standard();
        auto stopped = apply(c.step);
        ASSERT_TRUE(stopped.error && stopped.error->is("test_crash"));
        EXPECT_EQ(stopped.result->find("recoveryJournal")->string(), journal());
        EXPECT_TRUE(fs::exists(journal()));
        EXPECT_EQ(fs::exists(config()), c.hostWritten);
        EXPECT_EQ(fs::exists(record()), c.recordWritten);
        EXPECT_EQ(plan().action, "recover");
        const std::string target = managedRecordText(readManagedJournal(journal())->value().target).value();

        ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), record()));
        EXPECT_FALSE(fs::exists(journal()));
        // Stopped before the host step nothing stays (row 8); after it the
        // journal's target becomes the record (rows 2 and 4).
        EXPECT_EQ(fs::exists(record()), c.hostWritten);
        if (c.hostWritten) {
            EXPECT_EQ(readFile(record()), target);
        }

        auto again = apply();
        ASSERT_FALSE(again.error) << again.error->text();
        EXPECT_EQ(again.result->find("recordPath")->string(), record());
        EXPECT_FALSE(fs::exists(journal()));
    }
}

TEST_F(ManagedApply, RecoveryTakesBackTheSkillOfAFirstInstallKilledBeforeItsHostFile) {
    struct Case {
        std::string name;
        std::string edit;  // appended to the copied skill; empty: the release's own copy
        bool recovered;
    };
    for (const Case& c : std::vector<Case>{{"own copy", "", true}, {"edited copy", "mine\n", false}}) {
        SCOPED_TRACE(c.name);
        fx_.emplace();
        fx_->standard();
        auto stopped = apply("journal");
        ASSERT_TRUE(stopped.error && stopped.error->is("test_crash")) << (stopped.error ? stopped.error->text() : "");
        // The skill put in place, the host file not yet written: where a kill
        // inside the host step stops.
        const ManagedNativeRecord target = readManagedJournal(journal())->value().target;
        fs::create_directories(fs::path(target.skillPath).parent_path());
        fs::copy(target.releaseDirectory + "/skills/nimbra", target.skillPath, fs::copy_options::recursive);
        if (!c.edit.empty()) writeFile(target.skillPath + "/SKILL.md", readFile(target.skillPath + "/SKILL.md") + c.edit);

        auto recovered = recoverManagedNativeInstallation(Context::background(), record());
        EXPECT_EQ(recovered.has_value(), c.recovered);
        if (!c.recovered) {
            EXPECT_TRUE(recovered.error().is("setup_installation_recovery_required"));
        }
        EXPECT_EQ(fs::exists(journal()), !c.recovered);
        EXPECT_EQ(fs::exists(target.skillPath), !c.recovered);
        EXPECT_FALSE(fs::exists(config()));
        EXPECT_FALSE(fs::exists(record()));
    }
    auto again = apply();
    EXPECT_TRUE(again.error && again.error->is("setup_installation_recovery_required"));
}

TEST_F(ManagedApply, RecoversAClaudeCodeInstallStoppedAfterItsRecord) {
    // The journal names the hook group too, so the record it finds is its target.
    fx_->file("host-adapters/claude-code/hook.mjs", "export {};\n");
    fx_->file("bin/node", "#!/bin/sh\nexit 0\n", 0755);
    ManagedNativeInstallationInput input{.host = "claude-code",
                                         .home = home(),
                                         .packageDirectory = fx_->package(),
                                         .installRoot = fx_->client(),
                                         .dataDirectory = fx_->data(),
                                         .localOnly = true,
                                         .nodeExecutable = fx_->package() + "/bin/node"};
    auto planned = PreviewManagedNativeInstallation(Context::background(), input);
    ASSERT_TRUE(planned) << planned.error().text();
    crashAt = "record";
    auto stopped = ApplyManagedNativeInstallation(Context::background(), *planned);
    ASSERT_TRUE(stopped.error && stopped.error->is("test_crash"));
    const std::string path = fx_->hosts() + "/claude-code.json";
    const std::string written = readFile(path);
    EXPECT_NE(written.find("\"hookGroup\": {"), std::string::npos);
    ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), path));
    EXPECT_FALSE(fs::exists(path + ".pending"));
    EXPECT_EQ(readFile(path), written);
}

TEST_F(ManagedApply, RecoversARepairStoppedBeforeAndAfterTheHostStep) {
    ASSERT_FALSE(apply().error);
    const std::string prior = readFile(record());
    const std::string priorConfig = readFile(config());

    // Stopped after the journal: host and record still the prior's (row 7).
    newRelease();
    ASSERT_TRUE(apply("journal").error);
    EXPECT_EQ(readFile(config()), priorConfig);
    ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), record()));
    EXPECT_EQ(readFile(record()), prior);
    EXPECT_FALSE(fs::exists(journal()));

    // Stopped after the host step: the record is still the prior's bytes and
    // is replaced by the target (row 5).
    fx_->file("skills/nimbra/SKILL.md", "# Nimbra, third\n");
    fx_->manifest();
    ASSERT_TRUE(apply("host").error);
    EXPECT_NE(readFile(config()), priorConfig);
    const std::string target = managedRecordText(readManagedJournal(journal())->value().target).value();
    // A record edited meanwhile is refused and the journal stays (row 6).
    writeFile(record(), prior + "\n");
    EXPECT_TRUE(recoverManagedNativeInstallation(Context::background(), record()).error().is("setup_host_config_changed"));
    EXPECT_TRUE(fs::exists(journal()));
    writeFile(record(), prior);
    ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), record()));
    EXPECT_EQ(readFile(record()), target);
    EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(ManagedApply, RecoveryPutsBackThePriorSkillOfAnUpdateKilledBeforeItsHostFile) {
    ASSERT_FALSE(apply().error);
    const std::string prior = readFile(record());
    const std::string priorConfig = readFile(config());
    const ManagedNativeRecord before = readManagedRecordFile(record())->value();
    const std::string priorSkill = readFile(before.skillPath + "/SKILL.md");
    newRelease();
    ASSERT_TRUE(apply("journal").error);
    // The new release's skill swapped in, the host file still the prior's:
    // where a kill inside the host step of an update stops.
    const ManagedNativeRecord target = readManagedJournal(journal())->value().target;
    fs::remove_all(target.skillPath);
    fs::copy(target.releaseDirectory + "/skills/nimbra", target.skillPath, fs::copy_options::recursive);
    ASSERT_NE(readFile(target.skillPath + "/SKILL.md"), priorSkill);

    ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), record()));
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(readFile(record()), prior);
    EXPECT_EQ(readFile(config()), priorConfig);
    EXPECT_EQ(readFile(target.skillPath + "/SKILL.md"), priorSkill);
    auto again = apply();
    ASSERT_FALSE(again.error) << again.error->text();
    EXPECT_EQ(readFile(target.skillPath + "/SKILL.md"), "# Nimbra, revised\n");
}

TEST_F(ManagedApply, RefusesRecoveryOfABrokenJournal) {
    fs::create_directories(journal());
    EXPECT_TRUE(recoverManagedNativeInstallation(Context::background(), record()).error().is("setup_package_invalid"));
    fs::remove(journal());
    writeFile(journal(), R"({"version":2,"target":{"version":1,"host":"cursor"},"baseline":{}})");
    EXPECT_TRUE(recoverManagedNativeInstallation(Context::background(), record())
                    .error()
                    .is("setup_installation_recovery_required"));
    EXPECT_TRUE(fs::exists(journal()));
}

TEST_F(ManagedApply, RefusesARecordThatChangedSincePlanning) {
    auto planned = plan();
    writeFile(record(), "{}");
    auto outcome = ApplyManagedNativeInstallation(Context::background(), planned);
    EXPECT_TRUE(outcome.error->is("setup_host_config_changed"));
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(ManagedApply, KeepsARecordEditedDuringTheUninstall) {
    ASSERT_FALSE(apply().error);
    recordFile = record();
    testhooks::beforeHostRename = editRecord;
    auto outcome = UninstallManagedNativeHostAt(Context::background(), fx_->client(), "cursor", config());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is("setup_host_config_changed"));
    EXPECT_FALSE(outcome.result->find("hostConfigured")->asBool());
    EXPECT_TRUE(fs::exists(record()));
}

TEST_F(ManagedApply, APendingJournalKeepsEverySkill) {
    ASSERT_FALSE(apply().error);
    const std::string skill = home() + "/.cursor/skills/nimbra";
    EXPECT_FALSE(*managedSkillReferenced(fx_->client(), "cursor.json", skill));
    writeFile(fx_->hosts() + "/other.json.pending", "{}");
    EXPECT_TRUE(*managedSkillReferenced(fx_->client(), "cursor.json", skill));
    fs::remove(fx_->hosts() + "/other.json.pending");
    writeFile(fx_->hosts() + "/other.json", "not a record");
    EXPECT_TRUE(managedSkillReferenced(fx_->client(), "cursor.json", skill).error().is("setup_host_config_conflict"));
}

TEST(ManagedHooks, QuotesOneShellWordOrRefusesIt) {
    EXPECT_EQ(*managedShellQuote("/opt/a b/node"), "'/opt/a b/node'");
    EXPECT_EQ(*managedShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(*managedShellQuote(""), "''");
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)})
        EXPECT_TRUE(managedShellQuote(bad).error().is("setup_hook_path_unsupported"));
}

// A data directory with a line feed is one a shell line cannot carry: Claude
// Code gets the exec form for it, Codex refuses it; any other path stays one
// shell line, which every Claude Code runs.
TEST_F(ManagedApply, TheHookEntryTakesEveryDataDirectoryTheHostCanRun) {
    for (const char* host : {"claude-code", "codex"}) fx_->file(std::string("host-adapters/") + host + "/hook.mjs", "\n");
    fx_->file("bin/node", "#!/bin/sh\nexit 0\n", 0755);
    const std::string node = fx_->package() + "/bin/node";
    const std::string script = fx_->package() + "/host-adapters/claude-code/hook.mjs";
    const std::string executable = fx_->package() + "/nimbra";
    struct Case {
        const char* host;
        std::string data;
        std::string entry;  // the Stop entry as JSON, or the failure code
    } cases[] = {
        {"claude-code", "/d/it's", R"({"command":"')" + node + "' '" + script + "' '--executable' '" + executable +
                                       R"(' '--data-dir' '/d/it'\\''s'","timeout":30,"type":"command"})"},
        {"claude-code", "/d/a\nb", R"({"args":[")" + script + R"(","--executable",")" + executable +
                                        R"(","--data-dir","/d/a\nb"],"command":")" + node + R"(","timeout":30,"type":"command"})"},
        {"codex", "/d/a\nb", "setup_hook_path_unsupported"},
        {"claude-code", std::string("/d/a\0b", 6), "setup_hook_path_unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto group = managedHookGroup(c.host, node, fx_->package(), "", c.data);
        if (!c.entry.starts_with("{")) {
            ASSERT_FALSE(group);
            EXPECT_TRUE(group.error().is(c.entry)) << group.error().text();
            continue;
        }
        ASSERT_TRUE(group) << group.error().text();
        EXPECT_EQ(*protocol::Encode(*group->find("Stop")->find("hooks")->array().begin()), c.entry);
    }
}

TEST(ManagedHooks, ReplacesTheOldGroupInPlaceAndLeavesThePersonsHooks) {
    TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    auto group = [](const std::string& command) {
        protocol::Object out;
        for (auto event : managedHookEvents("claude-code"))
            out[event] = protocol::Object{{"hooks", protocol::Array{protocol::Object{{"command", command}}}}};
        return protocol::Value(std::move(out));
    };
    const std::string mine = R"({"hooks":[{"command":"mine"}]})";
    const std::string old = R"({"hooks":[{"command":"old"}]})";
    const std::string neu = R"({"hooks":[{"command":"new"}]})";
    writeFile(path, "{\n  // mine\n  \"hooks\": {\"Stop\": [" + old + ", " + mine + ", " + old + "]}\n}\n");
    ASSERT_TRUE(managedHooks("claude-code", path, group("new"), group("old"), std::nullopt));
    auto stop = [&] {
        auto object = *hostConfigurationObject(readFile(path));
        std::string text;
        (void)protocol::appendValue(text, *object.find("hooks")->second.find("Stop"));
        return text;
    };
    EXPECT_EQ(stop(), "[" + neu + "," + mine + "]");
    EXPECT_NE(readFile(path).find("// mine"), std::string::npos);
    // Already in place without a record: kept once.
    ASSERT_TRUE(managedHooks("claude-code", path, group("new"), std::nullopt, std::nullopt));
    EXPECT_EQ(stop(), "[" + neu + "," + mine + "]");
    ASSERT_TRUE(removeManagedHooks("claude-code", path, group("new")));
    EXPECT_EQ(stop(), "[" + mine + "]");
    EXPECT_NE(readFile(path).find("\"PostToolUseFailure\": []"), std::string::npos);
    // A missing file is created with the hooks alone; on removal it is nothing to do.
    const std::string fresh = dir.path() + "/fresh/settings.json";
    EXPECT_TRUE(removeManagedHooks("claude-code", fresh, group("new")));
    ASSERT_TRUE(managedHooks("claude-code", fresh, group("new"), std::nullopt, std::nullopt));
    EXPECT_TRUE(readFile(fresh).starts_with("{\n  \"hooks\": {\n    \"UserPromptSubmit\": ["));
    writeFile(path, R"({"hooks":{"Stop":{}}})");
    EXPECT_TRUE(managedHooks("claude-code", path, group("new"), std::nullopt, std::nullopt)
                    .error()
                    .is("setup_host_config_conflict"));
}


// The person's groups keep their bytes around the system's, escapes the
// reading would replace included; a file the reading cannot hold as written
// (a byte that is not UTF-8) fails the check of the edited text, and the file
// stays as it was, on install and removal alike.
TEST(ManagedHooks, AnEditThatWouldChangeThePersonsHooksLeavesTheFileAsItWas) {
    TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    auto group = [](const std::string& command) {
        protocol::Object out;
        for (auto event : managedHookEvents("claude-code"))
            out[event] = protocol::Object{{"hooks", protocol::Array{protocol::Object{{"command", command}}}}};
        return protocol::Value(std::move(out));
    };
    const std::string old = R"({"hooks":[{"command":"old"}]})";
    struct Case {
        const char* name;
        std::string mine;  // the person's group beside the system's
        std::string code;
    };
    const Case cases[] = {
        {"an escaped unpaired surrogate", R"({"hooks":[{"command":"echo \ud800"}]})", "ok"},
        {"a byte that is not UTF-8", "{\"hooks\":[{\"command\":\"echo caf\xe9\"}]}", "setup_host_config_invalid"},
        {"escapes that read as the same text", R"({"hooks":[{"command":"echo caf\u00e9 \ud83d\ude00 \/"}]})", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "{\n  \"hooks\": {\"Stop\": [" + old + ", " + c.mine + "]}\n}\n";
        struct Edit {
            const char* name;
            std::function<Result<void>()> run;
        };
        const Edit edits[] = {
            {"removal", [&] { return removeManagedHooks("claude-code", path, group("old")); }},
            {"install", [&] { return managedHooks("claude-code", path, group("new"), group("old"), std::nullopt); }},
        };
        for (const Edit& edit : edits) {
            SCOPED_TRACE(edit.name);
            writeFile(path, text);
            auto done = edit.run();
            EXPECT_EQ(done ? "ok" : std::string(done.error().code()), c.code);
            if (!done) {
                EXPECT_EQ(readFile(path), text);
                continue;
            }
            const auto mine = *hostConfigurationAsWritten(c.mine);
            const auto stop = *hostConfigurationAsWritten(readFile(path))->find("hooks")->find("Stop");
            EXPECT_EQ(stop.array().back(), mine);
            EXPECT_NE(readFile(path).find(c.mine), std::string::npos) << readFile(path);
        }
    }
}

TEST_F(ManagedApply, RecoversEveryHostKindStoppedAtEachStepAndThenRemovesIt) {
    // Outside the fixture, which each case replaces: a path inside the
    // first fixture's root would bring that removed root back.
    TempDir hosts;
    const std::string hostsRoot = hosts.path() + "/host-homes";
    const HostEnvironment environment = {{"CODEX_HOME", hostsRoot + "/codex"},
                                         {"HERMES_HOME", hostsRoot + "/hermes"},
                                         {"DSH_HOME", hostsRoot + "/dsh"},
                                         {"DSH_PROFILE", "work"},
                                         {"OPENCODE_CONFIG_DIR", hostsRoot + "/opencode"},
                                         {"PATH", hostsRoot + "/no-bin"}};
    struct Case {
        std::string host;
        std::string step;
        bool hostWritten;
    };
    std::vector<Case> cases;
    for (const char* host : {"codex", "hermes", "deepseek-harness", "opencode"})
        for (const auto& [step, written] : {std::pair{"journal", false}, {"host", true}, {"record", true}})
            cases.push_back({host, step, written});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " stopped after " + c.step);
        fx_.emplace();
        fx_->standard();
        fx_->file("host-adapters/hermes/__init__.py", "def register(ctx):\n    pass\n");
        fx_->file("host-adapters/deepseek-harness/index.mjs", "export {};\n");
        for (const char* name : {"opencode.js", "opencode-v2.js", "opencode-v2-server.js"})
            fx_->file(name, "export default {};\n");
        fx_->manifest();
        writeFile(hostsRoot + "/dsh/profiles/work/package.json", "{}\n");
        ManagedNativeInstallationInput input{.host = c.host,
                                             .home = home(),
                                             .environment = environment,
                                             .packageDirectory = fx_->package(),
                                             .installRoot = fx_->client(),
                                             .dataDirectory = fx_->data(),
                                             .localOnly = true};
        auto planned = PreviewManagedNativeInstallation(Context::background(), input);
        ASSERT_TRUE(planned) << planned.error().text();
        const std::string record = planned->recordPath;
        const std::string pending = managedJournalPath(record);

        crashAt = c.step;
        auto stopped = ApplyManagedNativeInstallation(Context::background(), *planned);
        crashAt.clear();
        ASSERT_TRUE(stopped.error && stopped.error->is("test_crash")) << (stopped.error ? stopped.error->text() : "");
        auto journal = readManagedJournal(pending);
        ASSERT_TRUE(journal && *journal);
        const ManagedNativeRecord target = (*journal)->target;
        EXPECT_EQ(*managedNativeStateMatches(Context::background(), target), c.hostWritten);
        EXPECT_EQ(*managedNativeStateEmpty(Context::background(), target), !c.hostWritten);

        // Stopped before the host step, nothing stays; after it, the
        // journal's target becomes the record.
        ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), record));
        EXPECT_FALSE(fs::exists(pending));
        EXPECT_EQ(fs::exists(record), c.hostWritten);
        if (c.hostWritten) {
            EXPECT_EQ(readFile(record), *managedRecordText(target));
        }

        // The next apply installs or repairs, and the uninstall leaves nothing.
        auto again = PreviewManagedNativeInstallation(Context::background(), input);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->action, c.hostWritten ? "update-or-repair" : "install");
        auto applied = ApplyManagedNativeInstallation(Context::background(), *again);
        ASSERT_FALSE(applied.error) << applied.error->text();
        auto removed = UninstallManagedNativeHostAt(Context::background(), fx_->client(), c.host, again->configPath);
        ASSERT_FALSE(removed.error) << removed.error->text();
        EXPECT_FALSE(fs::exists(record));
        EXPECT_TRUE(*managedNativeStateEmpty(Context::background(), target));
        std::error_code ec;
        fs::remove_all(hostsRoot, ec);
    }
}

TEST_F(ManagedApply, ACodexRepairStoppedAfterItsRecordIsRecoveredThoughItWithdrewTheOldTrust) {
    // The record written inside the journalled window is the journal's
    // target; the trust withdrawn from the previous group is recorded after it.
    fx_->file("host-adapters/codex/hook.mjs", "export {};\n");
    fx_->file("bin/node", "#!/bin/sh\nexit 0\n", 0755);
    fx_->manifest();
    const std::string codexHome = fx_->root() + "/codex-home";
    const std::string scenario = fx_->root() + "/scenario.json";
    writeFile(scenario, R"({"hookFile":true,"layers":[{"name":{"type":"user","file":")" + codexHome +
                            R"(/config.toml","profile":null},"disabledReason":null,"version":"v1","config":{}}]})");
    const char* previous = std::getenv("FAKE_CODEX_SCENARIO");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("FAKE_CODEX_SCENARIO", scenario.c_str(), 1);
    ManagedNativeInstallationInput input{.host = "codex",
                                         .home = home(),
                                         .environment = {{"CODEX_HOME", codexHome}, {"PATH", fx_->root() + "/no-bin"}},
                                         .packageDirectory = fx_->package(),
                                         .installRoot = fx_->client(),
                                         .dataDirectory = fx_->data(),
                                         .localOnly = true,
                                         .nodeExecutable = fx_->package() + "/bin/node",
                                         .hostExecutable = std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex"};
    auto applyCodex = [&](const std::string& step) {
        auto planned = PreviewManagedNativeInstallation(Context::background(), input);
        EXPECT_TRUE(planned) << planned.error().text();
        crashAt = step;
        auto outcome = ApplyManagedNativeInstallation(Context::background(), *planned);
        crashAt.clear();
        return outcome;
    };
    const std::string path = fx_->hosts() + "/codex.json";
    auto first = applyCodex("");
    ASSERT_FALSE(first.error) << first.error->text();
    EXPECT_EQ(first.result->find("hookStatus")->string(), "trusted");
    EXPECT_EQ(readManagedRecordFile(path)->value().codexHookTrust.size(), 3u);

    // A new release makes a new group: the old trust is withdrawn, then the apply stops.
    newRelease();
    fx_->file("bin/node", "#!/bin/sh\nexit 0\n", 0755);
    fx_->file("host-adapters/codex/hook.mjs", "export {};\n");
    fx_->manifest();
    auto stopped = applyCodex("record");
    ASSERT_TRUE(stopped.error && stopped.error->is("test_crash"));
    EXPECT_EQ(stopped.result->find("hookTrustCleanup")->string(), "removed");
    const std::string target = managedRecordText(readManagedJournal(path + ".pending")->value().target).value();
    EXPECT_EQ(readFile(path), target);
    ASSERT_TRUE(recoverManagedNativeInstallation(Context::background(), path));
    EXPECT_FALSE(fs::exists(path + ".pending"));

    auto again = applyCodex("");
    ASSERT_FALSE(again.error) << again.error->text();
    EXPECT_EQ(again.result->find("hookStatus")->string(), "trusted");
    EXPECT_EQ(readManagedRecordFile(path)->value().codexHookTrust.size(), 3u);

    // A hook the person added after set-up keeps its place on uninstall: an
    // empty group holds the system's, and the result says where.
    const auto record = readManagedRecordFile(path)->value();
    auto hooks = *protocol::Parse(readFile(record.hookPath));
    hooks.find("hooks")->find("Stop")->array().push_back(
        protocol::Object{{"hooks", protocol::Array{protocol::Object{{"type", "command"}, {"command", "echo mine"}}}}});
    writeFile(record.hookPath, *protocol::Encode(hooks));
    auto removed = UninstallManagedNativeHostAt(Context::background(), fx_->client(), "codex", record.hostConfigPath);
    ASSERT_FALSE(removed.error) << removed.error->text();
    EXPECT_EQ(removed.result->find("hookTrustCleanup")->string(), "removed");
    EXPECT_EQ(*protocol::Encode(*removed.result->find("hookPlacesKept")), R"(["Stop"])");
    const auto stop = protocol::Parse(readFile(record.hookPath))->find("hooks")->find("Stop")->array();
    ASSERT_EQ(stop.size(), 2u);
    EXPECT_EQ(*protocol::Encode(stop[0]), R"({"hooks":[]})");
    EXPECT_EQ(*stop[1].find("hooks")->array()[0].findString("command"), "echo mine");
    for (const char* event : {"UserPromptSubmit", "PostToolUse"})
        EXPECT_TRUE(protocol::Parse(readFile(record.hookPath))->find("hooks")->find(event)->array().empty());
    if (saved) ::setenv("FAKE_CODEX_SCENARIO", saved->c_str(), 1);
    else ::unsetenv("FAKE_CODEX_SCENARIO");
}
}  // namespace
}  // namespace nimbra::native::test
