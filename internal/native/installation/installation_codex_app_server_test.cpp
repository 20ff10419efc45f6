// Hook trust against the real Codex app server (the pinned package of
// tests/hosts), run offline in a network namespace of its own with a private
// HOME, CODEX_HOME and TMPDIR: set-up's trust is Codex's own, uninstall
// withdraws exactly that trust from config.toml, and the person's hook that
// follows the system's group keeps its place, and so its trust, since Codex
// keys trust by a hook's place in its list.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "native/installation/installation_codex_hooks.h"
#include "native/installation/installation_hooks.h"
#include "native/installation/installation_test_support.h"
#include "tests/support/missing_component.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kCodexScript = std::string(NIMBRA_SOURCE_DIR) + "/tests/hosts/node_modules/@openai/codex/bin/codex.js";

std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find(':', start);
        if (end == std::string::npos) end = rest.size();
        std::string candidate = rest.substr(start, end - start) + "/" + program;
        if (candidate.front() == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

class CodexAppServerTest : public test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        const std::string node = onPath("node"), unshare = onPath("unshare");
        if (!fs::exists(kCodexScript)) NIMBRA_MISSING_COMPONENT("the Codex package of tests/hosts is not installed");
        if (node.empty()) NIMBRA_MISSING_COMPONENT("node is not on PATH");
        if (unshare.empty() || ::geteuid() != 0)
            NIMBRA_MISSING_COMPONENT("a network namespace for the app server needs unshare and root");
        for (const char* name : {"CODEX_HOME", "TMPDIR"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::unsetenv("CODEX_HOME");
        fs::create_directories(dir_ / "tmp");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        // The app server reaches nothing outside loopback.
        codex_ = dir_ / "codex";
        test::writeFileMode(codex_, "#!/bin/sh\nexec '" + unshare + "' -n '" + node + "' '" + kCodexScript + "' \"$@\"\n",
                            0755);
        home_ = dir_ / "codex-home";
        hookPath_ = home_ + "/hooks.json";
        fs::create_directories(home_);
        protocol::Object group;
        for (const char* event : {"UserPromptSubmit", "PostToolUse", "Stop"}) {
            protocol::Object handler{{"type", "command"}, {"timeout", 30},
                                     {"command", "'/n/node' '/r/hook.mjs' '--event' '" + std::string(event) + "'"}};
            group[event] = protocol::Object{{"hooks", protocol::Array{protocol::Value(std::move(handler))}}};
        }
        group_ = protocol::Value(std::move(group));
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override {
        if (!previous_.empty()) fs::current_path(previous_);
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        InstallationTest::TearDown();
    }

    // The listed user hooks of the working directory by command.
    std::map<std::string, protocol::Value> listed() {
        auto dialogue = codexHooksRPC(Context::background(), codex_, hookPath_);
        EXPECT_TRUE(dialogue) << dialogue.error().text();
        if (!dialogue) return {};
        auto answer = (*dialogue)->request(
            "hooks/list", protocol::Object{{"cwds", protocol::Array{protocol::Value(fs::current_path().string())}}});
        EXPECT_TRUE(answer) << answer.error().text();
        std::map<std::string, protocol::Value> hooks;
        if (!answer) return hooks;
        for (const auto& entry : answer->find("data")->array())
            for (const auto& hook : entry.find("hooks")->array()) hooks[*hook.findString("command")] = hook;
        return hooks;
    }
    // Trusts the person's hook with this command as Codex's /hooks would.
    void trustAsThePerson(const std::string& command) {
        auto hooks = listed();
        ASSERT_TRUE(hooks.contains(command)) << readFile(hookPath_);
        auto hook = hooks.at(command);
        auto dialogue = codexHooksRPC(Context::background(), codex_, hookPath_);
        ASSERT_TRUE(dialogue) << dialogue.error().text();
        protocol::Object value{{*hook.findString("key"), protocol::Object{{"trusted_hash", *hook.findString("currentHash")}}}};
        protocol::Object edit{{"keyPath", "hooks.state"}, {"value", std::move(value)}, {"mergeStrategy", "upsert"}};
        auto written = (*dialogue)->request(
            "config/batchWrite", protocol::Object{{"filePath", nullptr},
                                                  {"expectedVersion", nullptr},
                                                  {"edits", protocol::Array{protocol::Value(std::move(edit))}},
                                                  {"reloadUserConfig", true}});
        ASSERT_TRUE(written) << written.error().text();
    }

    TempDir dir_;
    std::string codex_, home_, hookPath_;
    fs::path previous_;
    protocol::Value group_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CodexAppServerTest, UninstallWithdrawsTheSystemsTrustAndThePersonsHooksKeepTheirs) {
    writeFile(hookPath_, R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo before"}]}]}})");
    ASSERT_TRUE(managedHooks("codex", hookPath_, group_, std::nullopt, std::nullopt));
    // Added by the person after set-up: it follows the system's group.
    auto file = *protocol::Parse(readFile(hookPath_));
    file.find("hooks")->find("Stop")->array().push_back(
        protocol::Object{{"hooks", protocol::Array{protocol::Object{{"type", "command"}, {"command", "echo after"}}}}});
    writeFile(hookPath_, *protocol::Encode(file));
    trustAsThePerson("echo before");
    trustAsThePerson("echo after");

    std::vector<ManagedCodexHookTrust> tracked;
    auto adopted = adoptCodexHooks(Context::background(), codex_, hookPath_, group_, {}, tracked);
    ASSERT_EQ(adopted.status, "trusted") << (adopted.error ? adopted.error->text() : "");
    ASSERT_EQ(tracked.size(), 3u);
    for (const auto& entry : tracked) EXPECT_NE(readFile(home_ + "/config.toml").find(entry.currentHash), std::string::npos);

    ManagedNativeRecord record{.host = "codex", .hookPath = hookPath_, .hookGroup = group_, .codexHookTrust = tracked};
    auto cleared = clearCodexHookTrust(Context::background(), codex_, &record);
    EXPECT_FALSE(cleared.error) << cleared.error->text();
    EXPECT_TRUE(cleared.remaining.empty());
    const std::string config = readFile(home_ + "/config.toml");
    for (const auto& entry : tracked) {
        EXPECT_EQ(config.find(entry.currentHash), std::string::npos) << config;
        // The key may stay as a table of its own; only the trust goes.
    }

    auto kept = managedHookPlacesKept("codex", hookPath_, group_);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*protocol::Encode(protocol::Value(*kept)), R"(["Stop"])");
    ASSERT_TRUE(removeManagedHooks("codex", hookPath_, group_));
    // Codex itself: both of the person's hooks are still trusted, and the
    // empty group in the system's place runs nothing.
    auto hooks = listed();
    EXPECT_EQ(*hooks.at("echo before").findString("trustStatus"), "trusted");
    EXPECT_EQ(*hooks.at("echo after").findString("trustStatus"), "trusted");
    EXPECT_EQ(hooks.size(), 2u);
}

}  // namespace
}  // namespace nimbra::native
