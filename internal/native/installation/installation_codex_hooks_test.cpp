// Codex hook trust against the fake app server, under a private HOME with
// every host variable in temporary directories: the dialogue's environment
// and handshake, adoption (one batch write of three keys, tracked entries in
// event order), the look-up's refusals, clearing with the user layer's
// version, and the outcome members of apply and uninstall.
#include "native/installation/installation_codex_hooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kFake = std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex";
constexpr const char* kEvents[][2] = {{"userPromptSubmit", "UserPromptSubmit"}, {"postToolUse", "PostToolUse"}, {"stop", "Stop"}};

std::string code(const fault::Error& e) { return std::string(e.code()); }

class CodexHooksTest : public test::InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        for (const char* name : {"CODEX_HOME", "codex_home", "HERMES_HOME", "DSH_HOME", "DSH_PROFILE_DIR", "DSH_PROFILE",
                                 "COPILOT_HOME", "PATH", "FAKE_CODEX_SCENARIO", "FAKE_CODEX_LOG", "FAKE_CODEX_ENVLOG"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        for (const char* name : {"CODEX_HOME", "codex_home", "HERMES_HOME", "DSH_HOME", "DSH_PROFILE_DIR", "COPILOT_HOME"})
            ::setenv(name, (dir_ / ("elsewhere-" + std::string(name))).c_str(), 1);
        ::setenv("DSH_PROFILE", "p", 1);
        ::setenv("PATH", (dir_ / "empty-bin").c_str(), 1);
        ::setenv("FAKE_CODEX_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
        ::setenv("FAKE_CODEX_LOG", (dir_ / "log").c_str(), 1);
        ::setenv("FAKE_CODEX_ENVLOG", (dir_ / "env.json").c_str(), 1);
        home_ = dir_ / "codex-home";
        hookPath_ = home_ + "/hooks.json";
        fs::create_directories(home_);
        protocol::Object group;
        for (const auto& event : kEvents) {
            protocol::Object handler{{"type", "command"}, {"timeout", 30}, {"command", command(event[1])}};
            group[event[1]] = protocol::Object{{"hooks", protocol::Array{protocol::Value(std::move(handler))}}};
        }
        group_ = protocol::Value(std::move(group));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        InstallationTest::TearDown();
    }

    static std::string command(std::string_view event) {
        return "'/n/node' '/r/host-adapters/codex/hook.mjs' '--event' '" + std::string(event) + "'";
    }
    // A listed hook of the system for one event, untrusted.
    protocol::Object hook(int i, std::string trust = "untrusted") const {
        return protocol::Object{{"eventName", kEvents[i][0]}, {"source", "user"},          {"handlerType", "command"},
                                {"isManaged", false},         {"sourcePath", hookPath_},    {"command", command(kEvents[i][1])},
                                {"key", std::string("k<&>") + kEvents[i][0]},               {"currentHash", "h" + std::to_string(i)},
                                {"enabled", true},            {"trustStatus", std::move(trust)}};
    }
    protocol::Object scenario(std::string trust = "untrusted") const {
        protocol::Array hooks;
        for (int i = 0; i < 3; ++i) hooks.push_back(protocol::Value(hook(i, trust)));
        // The user layer as the app server describes it: a null profile and
        // a null disabledReason are none.
        protocol::Object layer{{"name", protocol::Object{{"type", "user"}, {"file", home_ + "/config.toml"}, {"profile", nullptr}}},
                               {"disabledReason", nullptr},
                               {"version", "v1"},
                               {"config", protocol::Object{}}};
        return protocol::Object{{"hooks", std::move(hooks)}, {"layers", protocol::Array{protocol::Value(std::move(layer))}}};
    }
    void write(const protocol::Object& s) { writeFile(dir_ / "scenario.json", *protocol::Encode(protocol::Value(s))); }
    protocol::Value state() { return *protocol::Parse(readFile(dir_ / "scenario.json")); }
    std::vector<protocol::Value> received(std::string_view method) {
        std::vector<protocol::Value> lines;
        std::string text = readFile(dir_ / "log");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            auto line = *protocol::Parse(text.substr(start, end - start));
            if (*line.findString("method") == method) lines.push_back(line);
        }
        return lines;
    }
    CodexHookOutcome adopt(std::vector<ManagedCodexHookTrust>& tracked, const std::vector<ManagedCodexHookTrust>& prior = {}) {
        return adoptCodexHooks(Context::background(), kFake, hookPath_, group_, prior, tracked);
    }
    ManagedNativeRecord record(std::vector<ManagedCodexHookTrust> entries) const {
        ManagedNativeRecord r;
        r.host = "codex";
        r.hookPath = hookPath_;
        r.hookGroup = group_;
        r.codexHookTrust = std::move(entries);
        return r;
    }

    TempDir dir_;
    std::string home_, hookPath_;
    protocol::Value group_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CodexHooksTest, UntrustedHooksAreTrustedInOneWriteAndTrackedInEventOrder) {
    write(scenario());
    std::vector<ManagedCodexHookTrust> tracked;
    auto outcome = adopt(tracked);
    EXPECT_EQ(outcome.status, "trusted");
    EXPECT_FALSE(outcome.error);
    ASSERT_EQ(tracked.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tracked[i], (ManagedCodexHookTrust{std::string("k<&>") + kEvents[i][0], "h" + std::to_string(i), kEvents[i][0]}));

    auto init = received("initialize");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(*protocol::Encode(*init[0].find("params")), R"({"clientInfo":{"name":"nimbra_install","version":"1"}})");
    EXPECT_EQ(*protocol::Encode(received("initialized").at(0)), R"({"method":"initialized","params":{}})");
    EXPECT_EQ(*protocol::Encode(*received("config/read").at(0).find("params")), R"({"cwd":")" + fs::current_path().string() +
                                                                                    R"(","includeLayers":false})");
    auto writes = received("config/batchWrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(*protocol::Encode(*writes[0].find("params")),
              R"({"edits":[{"keyPath":"hooks.state","mergeStrategy":"upsert","value":{"k<&>postToolUse":{"trusted_hash":"h1"},)"
              R"("k<&>stop":{"trusted_hash":"h2"},"k<&>userPromptSubmit":{"trusted_hash":"h0"}}}],)"
              R"("expectedVersion":null,"filePath":null,"reloadUserConfig":true})");
    EXPECT_EQ(received("hooks/list").size(), 2u);

    auto env = *protocol::Parse(readFile(dir_ / "env.json"));
    EXPECT_EQ(*env.findString("CODEX_HOME"), home_);
    EXPECT_EQ(env.find("codex_home"), nullptr);
    EXPECT_EQ(*env.findString("HOME"), std::getenv("HOME"));
}

TEST_F(CodexHooksTest, TrustedHooksNeedNoWriteAndKeepOnlyPriorEntriesThatStillHold) {
    write(scenario("trusted"));
    std::vector<ManagedCodexHookTrust> prior = {{"k<&>stop", "h2", "stop"},
                                                {"k<&>postToolUse", "old-hash", "postToolUse"},
                                                {"k<&>userPromptSubmit", "h0", "userPromptSubmit"}};
    std::vector<ManagedCodexHookTrust> tracked;
    EXPECT_EQ(adopt(tracked, prior).status, "trusted");
    EXPECT_TRUE(received("config/batchWrite").empty());
    EXPECT_EQ(tracked, (std::vector<ManagedCodexHookTrust>{prior[2], prior[0]}));
}

TEST_F(CodexHooksTest, AdoptionOutcomesTable) {
    struct Case {
        const char* name;
        std::function<void(protocol::Object&)> edit;
        std::string status;
        std::string failure;  // empty: none
        std::size_t writes;
        std::size_t tracked;
    };
    auto hooks = [](protocol::Object& s) -> protocol::Array& { return s["hooks"].array(); };
    const Case cases[] = {
        {"hooks off in Codex", [](auto& s) { s["featuresHooks"] = false; }, "disabled-by-host", "", 0, 0},
        {"a policy block", [&](auto& s) { hooks(s)[1].object()["trustStatus"] = "blocked"; }, "requires-host-trust", "", 0, 0},
        {"a second stop hook", [&](auto& s) { hooks(s).push_back(protocol::Value(hook(2))); }, "unavailable",
         "codex_hook_match_ambiguous", 0, 0},
        {"isManaged absent", [&](auto& s) { hooks(s)[0].object().erase("isManaged"); }, "unavailable",
         "codex_hook_match_incomplete", 0, 0},
        {"another source", [&](auto& s) { hooks(s)[0].object()["source"] = "project"; }, "unavailable",
         "codex_hook_match_incomplete", 0, 0},
        {"no key", [&](auto& s) { hooks(s)[0].object()["key"] = ""; }, "unavailable", "codex_hook_match_ambiguous", 0, 0},
        {"one disabled", [&](auto& s) { hooks(s)[2].object()["enabled"] = false; }, "disabled-by-host", "", 0, 0},
        {"list errors", [&](auto& s) {
             s["cwdEntries"] = protocol::Array{protocol::Value(protocol::Object{
                 {"cwd", fs::current_path().string()}, {"errors", protocol::Array{"bad"}}, {"hooks", protocol::Array{}}})};
         }, "unavailable", "codex_hooks_list_failed", 0, 0},
        {"hooks across two entries", [&](auto& s) {
             protocol::Value moved = hooks(s)[2];
             hooks(s).pop_back();
             s["cwdEntries"] = protocol::Array{protocol::Value(protocol::Object{
                 {"cwd", fs::current_path().string() + "/."}, {"errors", protocol::Array{}}, {"hooks", protocol::Array{moved}}})};
         }, "trusted", "", 1, 3},
        {"another Codex home", [&](auto& s) { s["codexHome"] = dir_ / "other"; }, "unavailable", "codex_home_unavailable", 0, 0},
        {"write refused", [](auto& s) { s["failBatchWrite"] = true; }, "requires-host-trust", "host_rpc_failed", 1, 0},
        {"still untrusted after the write", [](auto& s) { s["trustOnWrite"] = false; }, "requires-host-trust", "", 1, 3},
        {"the app server dies", [](auto& s) { s["script"] = protocol::Object{{"hooks/list", protocol::Array{protocol::Object{{"exit", 1}}}}}; },
         "unavailable", "host_disconnected", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "log");
        auto s = scenario();
        c.edit(s);
        write(s);
        std::vector<ManagedCodexHookTrust> tracked;
        auto outcome = adopt(tracked);
        EXPECT_EQ(outcome.status, c.status);
        if (c.failure.empty()) {
            EXPECT_FALSE(outcome.error) << outcome.error->text();
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_TRUE(outcome.error->message() == c.failure || code(*outcome.error) == c.failure) << outcome.error->text();
        }
        EXPECT_EQ(received("config/batchWrite").size(), c.writes);
        EXPECT_EQ(tracked.size(), c.tracked);
    }
}

TEST_F(CodexHooksTest, ClearingWithdrawsOnlyTheSystemsTrustWithTheLayersVersion) {
    write(scenario());
    std::vector<ManagedCodexHookTrust> tracked;
    ASSERT_EQ(adopt(tracked).status, "trusted");
    fs::remove(dir_ / "log");

    // The person re-trusted the stop hook with other content meanwhile.
    auto s = state();
    s.find("layers")->array()[0].find("config")->find("hooks")->find("state")->find("k<&>stop")->object()["trusted_hash"] = "mine";
    writeFile(dir_ / "scenario.json", *protocol::Encode(s));
    auto r = record(tracked);
    auto cleared = clearCodexHookTrust(Context::background(), kFake, &r);
    ASSERT_TRUE(cleared.error);
    EXPECT_EQ(cleared.error->message(), "codex_owned_trust_retained");
    EXPECT_EQ(cleared.remaining, (std::vector<ManagedCodexHookTrust>{tracked[2]}));
    auto writes = received("config/batchWrite");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(*protocol::Encode(*writes[0].find("params")),
              R"({"edits":[{"keyPath":"hooks.state.\"k\\u003c\\u0026\\u003euserPromptSubmit\".trusted_hash","mergeStrategy":"replace","value":null},)"
              R"({"keyPath":"hooks.state.\"k\\u003c\\u0026\\u003epostToolUse\".trusted_hash","mergeStrategy":"replace","value":null}],)"
              R"("expectedVersion":"v1+","filePath":")" + home_ + R"(/config.toml","reloadUserConfig":true})");
    auto read = received("config/read");
    EXPECT_TRUE(read.at(0).find("params")->find("includeLayers")->asBool());

    auto nothing = clearCodexHookTrust(Context::background(), kFake, nullptr);
    EXPECT_TRUE(nothing.remaining.empty());
    EXPECT_FALSE(nothing.error);
}

TEST_F(CodexHooksTest, ClearingFailuresReturnEveryRecordedEntry) {
    std::vector<ManagedCodexHookTrust> entries = {{"k<&>stop", "h2", "stop"}};
    struct Case {
        const char* name;
        std::function<void(protocol::Object&)> edit;
        std::string failure;
    } cases[] = {
        {"write refused", [](auto& s) {
             s["failBatchWrite"] = true;
             s["layers"].array()[0].object()["config"] =
                 protocol::Object{{"hooks", protocol::Object{{"state", protocol::Object{{"k<&>stop", protocol::Object{{"trusted_hash", "h2"}}}}}}}};
         }, "host_rpc_failed"},
        {"no user layer", [](auto& s) { s["layers"] = protocol::Array{}; }, "codex_user_layer_unavailable"},
        {"two user layers", [](auto& s) { s["layers"].array().push_back(s["layers"].array()[0]); }, "codex_user_layer_ambiguous"},
        {"only a profile's layer", [](auto& s) { s["layers"].array()[0].object()["name"].object()["profile"] = "work"; },
         "codex_user_layer_unavailable"},
        {"the user layer disabled", [](auto& s) { s["layers"].array()[0].object()["disabledReason"] = "untrusted"; },
         "codex_user_layer_unavailable"},
        {"no Codex", [](auto&) { ::unsetenv("FAKE_CODEX_SCENARIO"); }, "host_model_execution_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scenario("trusted");
        c.edit(s);
        write(s);
        auto r = record(entries);
        auto cleared = clearCodexHookTrust(Context::background(), std::string_view(c.name) == "no Codex" ? "" : kFake, &r);
        EXPECT_EQ(cleared.remaining, entries);
        ASSERT_TRUE(cleared.error);
        EXPECT_TRUE(cleared.error->message() == c.failure || code(*cleared.error) == c.failure) << cleared.error->text();
    }
}

TEST_F(CodexHooksTest, ApplyAndUninstallMembers) {
    write(scenario());
    auto applied = applyCodexHookTrust(Context::background(), kFake, hookPath_, group_, {{"gone", "x", "stop"}});
    EXPECT_EQ(applied.hookStatus, "trusted");
    EXPECT_EQ(applied.hookError, "");
    EXPECT_EQ(applied.hookTrustHelp, "");
    ASSERT_TRUE(applied.recordEntries);
    ASSERT_EQ(applied.entries.size(), 4u);
    EXPECT_EQ(applied.entries[3].key, "gone");

    // The same group again: nothing is cleared.
    auto prior = record(applied.entries);
    auto same = cleanupCodexHookTrust(Context::background(), kFake, prior, true, group_);
    EXPECT_EQ(same.hookTrustCleanup, "");
    EXPECT_EQ(same.remaining, applied.entries);
    // Uninstall (hooks not ready): trust withdrawn; the entry of a hook that
    // is no longer listed is left alone and reported.
    auto removed = cleanupCodexHookTrust(Context::background(), kFake, prior, false, std::nullopt);
    EXPECT_EQ(removed.hookTrustCleanup, "retained");
    EXPECT_EQ(removed.remaining, (std::vector<ManagedCodexHookTrust>{{"gone", "x", "stop"}}));
    prior.codexHookTrust.pop_back();
    write(scenario());
    std::vector<ManagedCodexHookTrust> tracked;
    ASSERT_EQ(adopt(tracked).status, "trusted");
    prior.codexHookTrust = tracked;
    auto clean = cleanupCodexHookTrust(Context::background(), kFake, prior, false, std::nullopt);
    EXPECT_EQ(clean.hookTrustCleanup, "removed");
    EXPECT_TRUE(clean.remaining.empty());

    // Without codex on PATH: unavailable with the help text, and the install
    // goes on.
    auto missing = applyCodexHookTrust(Context::background(), "", hookPath_, group_, {});
    EXPECT_EQ(missing.hookStatus, "unavailable");
    EXPECT_EQ(missing.hookError, "codex_hook_trust_unavailable");
    EXPECT_EQ(missing.hookTrustHelp, "Codex /hooks or Desktop Settings > Hooks");
    EXPECT_FALSE(missing.recordEntries);
}

}  // namespace
}  // namespace nimbra::native
