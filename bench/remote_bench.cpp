// The remote tool families: building the full tool server, listing its tools
// (time, and the listing's size as a counter), and the local cost of one CI
// tool call over a bare service call on the same live connection to the
// service double, with its parts: the input check and the scope read; the
// chat send journal's local cost per send and its pending list of 1,000 items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

#include "bench/connected_server.h"
#include "native/remote/chat_message_journal.h"
#include "native/remote/remote_ci.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using bench::Connected;
using bench::Directory;
using bench::configurationFor;
using protocol::Value;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

// A disconnected profile's runtime, for the server's build and listing.
struct Profile {
    Directory dir;
    native::Store store = *native::NewStore(dir.path, "https://service.test");
    std::shared_ptr<native::Runtime> runtime =
        *native::NewRuntime(store, configurationFor(dir.path, "https://service.test",
                                                    {{"k1", native::Pin{.kid = "k1", .publicKeyPem = "pem"}}}));
    ~Profile() { runtime->Close(); }
};

void BM_FullServerBuild(benchmark::State& state) {
    Profile profile;
    for (auto _ : state) {
        auto server = native::NewRuntimeToolServer(profile.store, profile.runtime, {});
        if (!server) state.SkipWithError(server.error().text().c_str());
        (*server)->Close();
    }
}
BENCHMARK(BM_FullServerBuild)->Unit(benchmark::kMicrosecond);

void BM_FullServerToolsList(benchmark::State& state) {
    Profile profile;
    auto server = *native::NewRuntimeToolServer(profile.store, profile.runtime, {});
    // A client that declares it carries the whole table lists it.
    native::testing::TestClient client(server->server(), "2025-06-18", R"({"experimental":{"nimbra/wholeToolTable":{}}})");
    std::size_t bytes = 0;
    for (auto _ : state) {
        Value listed = client.listTools();
        bytes = protocol::Encode(listed)->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["listBytes"] = static_cast<double>(bytes);
    server->Close();
}
BENCHMARK(BM_FullServerToolsList)->Unit(benchmark::kMicrosecond);

// The same list as a host recognised at initialize gets it (the start set,
// built for its session on every list), and one family enabled and listed
// again: the list_changed notification, the enabling answer with the family's
// schemas, and the widened list.
void BM_StartViewToolsList(benchmark::State& state) {
    Profile profile;
    auto server = *native::NewRuntimeToolServer(profile.store, profile.runtime, {});
    native::testing::TestClient client(server->server(), "2025-06-18", "{}", R"({"name":"opencode","version":"1"})");
    std::size_t bytes = 0;
    for (auto _ : state) {
        Value listed = client.listTools();
        bytes = protocol::Encode(listed)->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["listBytes"] = static_cast<double>(bytes);
    server->Close();
}
BENCHMARK(BM_StartViewToolsList)->Unit(benchmark::kMicrosecond);

void BM_StartViewEnableFamily(benchmark::State& state) {
    Profile profile;
    auto server = *native::NewRuntimeToolServer(profile.store, profile.runtime, {});
    native::testing::TestClient client(server->server(), "2025-06-18", "{}", R"({"name":"opencode","version":"1"})");
    std::size_t bytes = 0;
    bool chat = false;
    for (auto _ : state) {
        // Alternating families, so that every round changes the list.
        chat = !chat;
        Value answer = client.call("nimbra_tools_enable", chat ? R"({"families":["chat"]})" : R"({"families":["help"]})");
        benchmark::DoNotOptimize(answer);
        bytes = protocol::Encode(client.listTools())->size();
    }
    state.counters["listBytes"] = static_cast<double>(bytes);
    server->Close();
}
BENCHMARK(BM_StartViewEnableFamily)->Unit(benchmark::kMicrosecond);

// One CI tool call (MCP framing, argument checks, the generic input check,
// the scope read, the runtime's gate, the request and the presented answer)
// against the bare request on the same live connection, in alternating pairs
// so that both see the same load. Counters: the medians of each and their
// difference, the call's local overhead.
void BM_CIToolCallOverBareSend(benchmark::State& state) {
    bench::measureCallOverBareSend(state, "nimbra_ci_v2_read", std::string(R"({"id":")") + kId + R"("})",
                                   "/v2/ci/requests/read", Value(protocol::Object{{"id", kId}}));
}
BENCHMARK(BM_CIToolCallOverBareSend)->Unit(benchmark::kMicrosecond)->Iterations(400);


// The family's own local steps of that call: the script-value decoding and the
// generic input check.
void BM_CIInputCheck(benchmark::State& state) {
    const std::string arguments = std::string(R"({"id":")") + kId + R"("})";
    for (auto _ : state) {
        auto input = native::remoteScriptArguments(arguments);
        auto checked = native::remoteReputationInput(native::remoteCIContract(), "nimbra_ci_v2_read", *input);
        if (!checked) state.SkipWithError(checked.error().text().c_str());
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_CIInputCheck);

// The scope read every call makes under the data directory's shared hold.
void BM_ChoiceScopeRead(benchmark::State& state) {
    Connected c;
    if (auto why = c.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        auto scope = native::choiceScope(Context::background(), c.runtime->store());
        if (!scope) state.SkipWithError(scope.error().text().c_str());
    }
}
BENCHMARK(BM_ChoiceScopeRead)->Unit(benchmark::kMicrosecond);

// A message id of the 8-4-4-4-12 form from a counter.
std::string messageId(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
    return id;
}

// The local cost a chat send adds around its request: the journal record made
// before it leaves and the accepted answer observed after, each one lease
// update under the data directory's exclusive hold.
void BM_ChatSendJournalWrites(benchmark::State& state) {
    Connected c;
    if (auto why = c.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto handle = c.runtime->identityLease(Context::background(), true);
    if (!handle) {
        state.SkipWithError(handle.error().text().c_str());
        return;
    }
    const Context& ctx = handle->operation.context();
    const Value accepted(protocol::Object{{"messageId", Value("m")}});
    int n = 0;
    for (auto _ : state) {
        Value body(protocol::Object{{"clientMessageId", Value(messageId(++n))},
                                    {"text", Value("hello")},
                                    {"agentGrantId", Value(kId)}});
        auto prepared = native::chatJournalPrepare(ctx, handle->lease, kId, body);
        auto hash = native::chatSendHash(body);
        auto observed = native::chatJournalObserve(ctx, handle->lease, kId, messageId(n), *hash, accepted);
        if (!prepared || !observed) state.SkipWithError("a journal write failed");
    }
}
BENCHMARK(BM_ChatSendJournalWrites)->Unit(benchmark::kMillisecond);

// nimbra_chat_pending_sends's answer over a room journal of 1,000 unsettled items.
void BM_ChatPendingSends1000(benchmark::State& state) {
    Connected c;
    if (auto why = c.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto handle = c.runtime->identityLease(Context::background(), true);
    if (!handle) {
        state.SkipWithError(handle.error().text().c_str());
        return;
    }
    const Context& ctx = handle->operation.context();
    for (int i = 0; i < 1000; ++i) {
        Value body(protocol::Object{{"clientMessageId", Value(messageId(i))}, {"text", Value("hello")}});
        if (!native::chatJournalPrepare(ctx, handle->lease, kId, body)) {
            state.SkipWithError("seeding the journal failed");
            return;
        }
    }
    for (auto _ : state) {
        auto pending = native::chatJournalPending(ctx, handle->lease, kId);
        if (!pending || pending->find("items")->array().size() != 1000) state.SkipWithError("pending failed");
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_ChatPendingSends1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
