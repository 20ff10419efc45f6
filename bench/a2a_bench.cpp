// The A2A client's local costs: one JSON-RPC call's own share (envelope,
// checks, projection) with an instant transport and over loopback TLS to the
// peer double; projection and snapshot of a 1 MiB Task; and one journal
// change among 1,000 associations.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_journal.h"
#include "native/a2a/a2a_projection.h"
#include "native/a2a/a2a_transport.h"
#include "protocol/ordered.h"

extern char** environ;

namespace {

using namespace nimbra;
using protocol::Value;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-a2a-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const Value& sendParams() {
    static const Value params = *protocol::DecodeOrdered(
        R"({"message":{"messageId":"m1","role":"ROLE_USER","parts":[{"text":"please summarise the attached notes"}]}})");
    return params;
}

constexpr std::string_view kTaskReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"task":{"id":"t1","contextId":"c1","status":{"state":"TASK_STATE_WORKING",)"
    R"("message":{"messageId":"r1","role":"ROLE_AGENT","parts":[{"text":"working on it"}]}}}}})";

void BM_A2aRPCLocalShare(benchmark::State& state) {
    const native::A2aPost post = [](const Context&, const std::string&, const std::string&,
                                    const std::string&) -> Result<std::string> { return std::string(kTaskReply); };
    const Context ctx = Context::background();
    for (auto _ : state) {
        auto answer = native::a2aRPC(ctx, post, "https://peer.example/", "", "SendMessage", sendParams());
        if (!answer) state.SkipWithError("call failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_A2aRPCLocalShare);

// The peer double on a loopback port, its CA trusted by the bench's client.
struct PeerDouble {
    Directory dir;
    pid_t pid = -1;
    int port = 0;
    std::string caFile;
    int input = -1;  // the double's standard input: it stops when this closes
    PeerDouble() {
        const std::string script = std::string(NIMBRA_SOURCE_DIR) + "/tests/servicedouble/a2a_peer_double.py";
        const std::string out = dir.path + "/start.json";
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const char* argv[] = {"python3", script.c_str(), "--dir", dir.path.c_str(), nullptr};
        const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input = fds[1];
        if (spawned != 0) {
            pid = -1;
            return;
        }
        for (int i = 0; i < 100 && port == 0; ++i) {
            usleep(100'000);
            std::ifstream in(out);
            std::string line;
            if (!std::getline(in, line)) continue;
            auto start = protocol::Parse(line);
            if (!start) continue;
            port = std::atoi(start->find("port")->number().text.c_str());
            caFile = *start->findString("caFile");
        }
    }
    ~PeerDouble() {
        if (input >= 0) close(input);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_A2aRPCLoopbackTLS(benchmark::State& state) {
    PeerDouble peer;
    if (peer.port == 0) {
        state.SkipWithError("the peer double did not start");
        return;
    }
    // One new TLS connection per call, as the default transport makes.
    const native::A2aPost post = [&](const Context&, const std::string&, const std::string& body,
                                     const std::string&) -> Result<std::string> {
        httplib::SSLClient client("127.0.0.1", peer.port);
        client.set_ca_cert_path(peer.caFile.c_str());
        client.set_keep_alive(false);
        auto r = client.Post("/", body, "application/json");
        if (!r) return failPlain("A2A: peer request failed; outcome may be unknown");
        return r->body;
    };
    const Context ctx = Context::background();
    for (auto _ : state) {
        auto answer = native::a2aRPC(ctx, post, "https://peer.example/", "", "SendMessage", sendParams());
        if (!answer) state.SkipWithError(answer.error().text().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_A2aRPCLoopbackTLS)->Unit(benchmark::kMillisecond);

void BM_A2aSnapshotOfAOneMiBTask(benchmark::State& state) {
    std::string json = R"({"id":"t1","contextId":"c1","status":{"state":3},"artifacts":[)";
    for (int a = 0; a < 64; ++a) {
        json += (a ? "," : "") + std::string(R"({"artifactId":"a)") + std::to_string(a) + R"(","parts":[)";
        for (int p = 0; p < 16; ++p) json += std::string(p ? "," : "") + R"({"text":")" + std::string(900, 'x') + "\"}";
        json += "]}";
    }
    json += "]}";
    const Value task = *protocol::DecodeOrdered(json);
    for (auto _ : state) {
        auto snapshot = native::a2aSnapshot(task, nullptr);
        if (!snapshot) state.SkipWithError(snapshot.error().text().c_str());
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_A2aSnapshotOfAOneMiBTask)->Unit(benchmark::kMillisecond);

void BM_A2aJournalChangeAmongAThousand(benchmark::State& state) {
    Directory dir;
    auto store = native::NewStore(dir.path, "");
    auto journal = native::a2aJournal::open(*store, {"s", "https://service.example", "https://peer.example/", "", "P"});
    const Context ctx = Context::background();
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "assoc-" + std::to_string(i);
        (void)journal->change(ctx, id, 0, {}, [&](const Value*) -> Result<std::optional<Value>> {
            return std::optional<Value>(*protocol::Parse(R"({"id":")" + id + R"(","status":"observed","peer":{"text":")" +
                                                         std::string(400, 'x') + R"("}})"));
        });
    }
    int64_t revision = 1;
    for (auto _ : state) {
        auto written = journal->change(ctx, "assoc-500", revision, {},
                                       [](const Value* stored) -> Result<std::optional<Value>> {
                                           return std::optional<Value>(*stored);
                                       });
        if (!written) state.SkipWithError(written.error().text().c_str());
        ++revision;
    }
}
BENCHMARK(BM_A2aJournalChangeAmongAThousand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
