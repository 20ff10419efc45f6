// Host mode against the fake app server and a fake Claude Code command: the
// exact arguments and environment of the child, one turn per work, the
// interruption at a halt, settling after a restart, and the foreground
// fallback of a probe-only host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "native/store/sqlite.h"
#include "native/watch/watch_driver_claude.h"
#include "native/watch/watch_driver_codex.h"
#include "native/watch/watch_runtime.h"
#include "native/watch/watch_test_support.h"

extern char** environ;

namespace nimbra::native::test {
namespace {

using protocol::Value;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

class WatchHost : public WatchDouble {
protected:
    void codex(const std::string& scenario) {
        scenario_ = dir_.path() + "/scenario.json";
        std::ofstream(scenario_) << scenario;
        ::setenv("FAKE_CODEX_SCENARIO", scenario_.c_str(), 1);
        ::setenv("FAKE_CODEX_LOG", (dir_.path() + "/lines.log").c_str(), 1);
        ::setenv("FAKE_CODEX_ENVLOG", (dir_.path() + "/env.json").c_str(), 1);
        ::setenv("FAKE_CODEX_ARGVLOG", (dir_.path() + "/argv.log").c_str(), 1);
        ::setenv("NIMBRA_A2A_PEER_REVIEWER_TOKEN", "peer-secret", 1);
        ::setenv("WATCH_TEST_KEPT", "kept", 1);
        watchHost_ = *protocol::Parse(R"({"kind":"codex-app-server","command":")" + kFakeCodex + R"(","cwd":")" +
                                      dir_.path() + R"(","disabledMcpServers":["alpha","beta"]})");
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& line : lines(readAll(dir_.path() + "/lines.log"))) {
            auto parsed = protocol::Parse(line);
            if (parsed && parsed->findString("method")) out.push_back(*parsed->findString("method"));
        }
        return out;
    }
    Value activate(const std::string& id) {
        return call("nimbra_watch_host_activate", R"({"id":")" + id + R"(","model":"gpt-test"})");
    }
    Value entry(const std::string& id) {
        return call("nimbra_watch_status", R"({"id":")" + id + "\"}").find("items")->array().front();
    }
    std::string scenario_;
};

TEST_F(WatchHost, runs_one_read_only_turn_per_work_and_acknowledges_it) {
    codex(R"({"watchConfig":true,"turnText":"two questions answered"})");
    serve();
    seedRoom("[" + message(1, "") + "," + message(2, "") + "]");
    const std::string id = start();
    Value activated = activate(id);
    ASSERT_EQ(text(*activated.find("result"), "state"), "activated") << *protocol::Encode(activated);
    EXPECT_EQ(*activated.find("items")->array().front().find("hostModelEnabled"), Value(true));

    Value checked = call("nimbra_watch_check", R"({"id":")" + id + "\"}");
    ASSERT_EQ(text(checked, "state"), "processed") << *protocol::Encode(checked);
    EXPECT_EQ(text(checked, "output"), "two questions answered");
    EXPECT_EQ(*checked.find("modelCalls"), Value());
    EXPECT_EQ(integer(*checked.find("hostTurnsAttempted")), 1);
    EXPECT_EQ(text(*room().find("agentCursors"), kWatchGrant), "2");
    EXPECT_TRUE(entry(id).find("pending")->isNull());

    std::vector<std::string> expected{"app-server", "-c", "mcp_servers={}"};
    for (auto f : {"shell_tool", "unified_exec", "view_image", "code_mode", "js_repl", "apps", "plugins", "multi_agent"}) {
        expected.push_back("-c");
        expected.push_back(std::string("features.") + f + "=false");
    }
    for (auto extra : {"-c", "web_search=\"disabled\"", "-c", "mcp_servers.alpha.enabled=false", "-c",
                       "mcp_servers.beta.enabled=false"})
        expected.push_back(extra);
    auto argv = protocol::Parse(lines(readAll(dir_.path() + "/argv.log")).at(0));
    ASSERT_TRUE(argv);
    std::vector<std::string> got;
    for (const auto& a : argv->array()) got.push_back(a.string());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), 25u);

    // The child has the service's whole environment but the peers' bearer tokens.
    auto env = protocol::Parse(readAll(dir_.path() + "/env.json"));
    ASSERT_TRUE(env);
    protocol::Object service;
    for (char** entry = environ; *entry; ++entry) {
        std::string line(*entry);
        const auto equals = line.find('=');
        const std::string name = line.substr(0, equals);
        if (name.starts_with("NIMBRA_A2A_PEER_") && name.ends_with("_TOKEN")) continue;
        service.insert_or_assign(name, Value(line.substr(equals + 1)));
    }
    for (const auto& [name, value] : service) EXPECT_EQ(env->find(name) ? *env->find(name) : Value(), value) << name;
    // The interpreter may add its locale coercion, nothing else.
    for (const auto& [name, value] : env->object())
        EXPECT_TRUE(service.contains(name) || name == "LC_CTYPE") << name;
    EXPECT_FALSE(env->find("NIMBRA_A2A_PEER_REVIEWER_TOKEN"));
    EXPECT_EQ(text(*env, "WATCH_TEST_KEPT"), "kept");

    EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "model/list", "config/read",
                                                   "thread/start", "turn/start"}));
    for (const auto& line : lines(readAll(dir_.path() + "/lines.log"))) {
        auto parsed = *protocol::Parse(line);
        const Value* params = parsed.find("params");
        if (text(parsed, "method") == "thread/start") {
            EXPECT_EQ(text(*params, "approvalPolicy"), "never");
            EXPECT_EQ(text(*params, "sandbox"), "read-only");
            EXPECT_EQ(*params->find("ephemeral"), Value(true));
        }
        if (text(parsed, "method") == "turn/start") {
            EXPECT_EQ(*params->find("sandboxPolicy"),
                      *protocol::Parse(R"({"type":"readOnly","networkAccess":false})"));
            EXPECT_NE(text(params->find("input")->array().front(), "text").find("text 2"), std::string::npos);
        }
    }
}

TEST_F(WatchHost, a_halt_interrupts_the_turn_and_a_restart_settles_it_from_the_thread) {
    codex(R"({"watchConfig":true,"turnStatus":"none","turns":{"turn-1":"interrupted"}})");
    serve();
    seedRoom("[" + message(1, "") + "]");
    const std::string id = start();
    activate(id);
    // The check runs beside the test client's calls, straight on the runtime.
    auto held = runtime_->identityLease(Context::background(), false);
    ASSERT_TRUE(held);
    std::thread checking([&] { (void)NativeWatchRuntime::of(*runtime_)->Check(held->operation.context(), held->lease, id, "manual"); });
    // Wait until the turn runs.
    for (int i = 0; i < 500 && text(entry(id), "hostModelState") != "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string workId = text(*entry(id).find("pending"), "workId");
    Value paused = call("nimbra_watch_pause", R"({"id":")" + id + "\"}");
    checking.join();
    EXPECT_EQ(text(paused, "externalModelCancellation"), "interrupted") << *protocol::Encode(paused);
    const Value stopped = entry(id);
    const Value& receipt = *stopped.find("hostStopReceipts")->find(workId);
    EXPECT_EQ(text(*receipt.find("cancellation"), "state"), "interrupted") << *protocol::Encode(stopped);
    EXPECT_EQ(*receipt.find("cancellation")->find("executionEnded"), Value(true));
    auto sent = methods();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "turn/interrupt"), sent.end());

    // A new process knows no run; the thread tells what became of the turn.
    client_.reset();
    runtime_->Close();
    serve();
    Value settled = call("nimbra_watch_host_reconcile", R"({"id":")" + id + R"(","workId":")" + workId + "\"}");
    EXPECT_EQ(text(settled, "state"), "interrupted") << *protocol::Encode(settled);
    EXPECT_EQ(text(settled, "turnId"), "turn-1");
    EXPECT_EQ(*settled.find("automaticRetry"), Value(false));
    EXPECT_EQ(methods().back(), "thread/read");
}

TEST_F(WatchHost, a_probe_only_host_answers_the_foreground_fallback) {
    const std::string probe = dir_.path() + "/claude";
    std::ofstream(probe) << "#!/bin/sh\necho \"$@\" >> " << dir_.path() << "/claude.log\n"
                         << "env > " << dir_.path() << "/claude-env-$1.txt\n"
                         << "case \"$1\" in\n--version) echo '2.1.259 (Claude Code)';;\n"
                         << "--help) echo '--bare --restricted --safe-mode --tools --disallowedTools "
                            "--strict-mcp-config --mcp-config --setting-sources --settings --disable-slash-commands "
                            "--no-chrome --permission-mode --permission-prompts --no-session-persistence "
                            "--session-id --replay-user-messages';;\nesac\n";
    ::chmod(probe.c_str(), 0700);
    watchHost_ = *protocol::Parse(R"({"kind":"claude-code","command":")" + probe + R"(","cwd":")" + dir_.path() + "\"}");
    ::setenv("NIMBRA_A2A_PEER_REVIEWER_TOKEN", "peer-secret", 1);
    ::setenv("WATCH_TEST_KEPT", "kept", 1);
    serve();
    const std::string id = start();
    Value capabilities = call("nimbra_watch_host_capabilities", "{}");
    EXPECT_EQ(*capabilities.find("readerProfileDocumented"), Value(true)) << *protocol::Encode(capabilities);
    EXPECT_EQ(*capabilities.find("configured"), Value(true));
    Value fallback = activate(id);
    EXPECT_EQ(text(fallback, "state"), "foreground-fallback") << *protocol::Encode(fallback);
    EXPECT_EQ(text(fallback, "reason"), "host_reader_configuration_unconfirmed");
    EXPECT_EQ(*fallback.find("modelCalls"), Value(0));
    EXPECT_EQ(*entry(id).find("hostModelEnabled"), Value(false));
    EXPECT_EQ(lines(readAll(dir_.path() + "/claude.log")), (std::vector<std::string>{"--version", "--help"}));
    // Both probes ran with the service's environment minus the peer's token.
    for (const char* run : {"--version", "--help"}) {
        const std::string env = readAll(dir_.path() + "/claude-env-" + run + ".txt");
        EXPECT_NE(env.find("WATCH_TEST_KEPT=kept\n"), std::string::npos) << run;
        EXPECT_EQ(env.find("NIMBRA_A2A_PEER_REVIEWER_TOKEN"), std::string::npos) << run << env;
        EXPECT_EQ(env.find("peer-secret"), std::string::npos) << run;
    }
}

TEST(WatchHostConfiguration, reads_the_section_by_its_rules) {
    const std::string path4000 = "/" + std::string(3999, 'a');
    struct row {
        std::string section;
        bool valid;
    };
    const std::vector<row> rows{
        {R"({})", false},
        {R"({"kind":"other","command":"/c","cwd":"/w"})", false},
        {R"({"kind":"claude-code","command":"c","cwd":"/w"})", false},
        {R"({"kind":"claude-code","command":"/c","cwd":"/w","disabledMcpServers":[]})", false},
        {R"({"kind":"codex-app-server","command":"/c","cwd":"/w","extra":1})", false},
        {R"({"kind":"codex-app-server","command":"/c","cwd":"/w","disabledMcpServers":null})", false},
        {R"({"kind":"codex-app-server","command":"/c","cwd":"/w","disabledMcpServers":["a","a"]})", false},
        {R"({"kind":"codex-app-server","command":"/c","cwd":"/w","disabledMcpServers":["a.b"]})", false},
        {R"({"kind":"codex-app-server","command":"/c","cwd":"/w","disabledMcpServers":[""]})", false},
        {R"({"kind":"codex-app-server","command":")" + path4000 + R"(","cwd":"/w"})", true},
        {R"({"kind":"codex-app-server","command":")" + path4000 + R"(a","cwd":"/w"})", false},
        {R"({"kind":"claude-code","command":"/c","cwd":"/w"})", true},
    };
    for (const auto& r : rows) {
        auto made = NewConfiguredNativeWatchDriver(*protocol::Parse(r.section));
        EXPECT_EQ(made.has_value(), r.valid) << r.section.substr(0, 120);
        if (!made) {
            EXPECT_EQ(made.error().code(), "native_configuration_invalid");
        }
    }
    auto none = NewConfiguredNativeWatchDriver(Value());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->driver);
    auto codex = NewConfiguredNativeWatchDriver(*protocol::Parse(R"({"kind":"codex-app-server","command":"/c","cwd":"/w"})"));
    ASSERT_TRUE(codex);
    EXPECT_EQ(*codex->configuration->find("disabledMcpServers"), Value(protocol::Array{}));
    EXPECT_EQ(watchCodexArguments({}).size(), 21u);
}

TEST(WatchClaudeProfile, documents_only_a_recent_version_listing_every_flag) {
    const std::string flags =
        "--bare --restricted --safe-mode --tools, --disallowedTools --strict-mcp-config --mcp-config "
        "--setting-sources --settings --disable-slash-commands --no-chrome --permission-mode --permission-prompts "
        "--no-session-persistence --session-id --replay-user-messages";
    struct row {
        std::string version, help;
        bool documented;
    };
    const std::vector<row> rows{{"2.1.259 (Claude Code)\n", flags, true},
                                {"2.1.258 (Claude Code)", flags, false},
                                {"2.2.0 (Claude Code)", flags, true},
                                {"3.0.0 (Claude Code)", flags, true},
                                {"v2.1.259 (Claude Code)", flags, false},
                                {"2.1.259 (Claude Code)", "--tools=x --disallowedTools", false}};
    for (const auto& r : rows) {
        Value profile = watchClaude::probedProfile(r.version, r.help);
        EXPECT_EQ(*profile.find("readerProfileDocumented"), Value(r.documented)) << r.version;
        EXPECT_EQ(*profile.find("backgroundReaderSupported"), Value(false));
    }
    EXPECT_TRUE(watchClaude::probedProfile("v1 (Claude Code)", flags).find("version")->isNull());
    watchLimitedOutput output{.limit = 4};
    EXPECT_TRUE(output.Write("abcd"));
    EXPECT_EQ(output.Write("e").error().code(), "host_frame_too_large");
}

}  // namespace
}  // namespace nimbra::native::test
