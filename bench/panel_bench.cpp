// The local work panel over a history of 1,000 works: the history view's
// snapshot (the first page of 30 and one selected work), the privacy view's
// (every work and archived session, read in pages of 100) and the component
// result built from it; the object panel's local share of rendering a room of
// 250 messages (projection, conversation window, labels and the tool result);
// the page's size is reported beside them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "native/history/history_capture.h"
#include "native/initialization/initialization_local.h"
#include "native/panel/local_panel.h"
#include "native/panel/panel_component.h"
#include "native/panel/panel_controller.h"
#include "native/panel/panel_tools.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

struct Fixture {
    std::string dir;
    std::string workId;
    std::shared_ptr<Runtime> runtime;

    ~Fixture() {
        if (runtime) runtime->Close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::unique_ptr<Fixture> generate(int works) {
    auto f = std::make_unique<Fixture>();
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-panel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dir = pattern;
    auto ctx = Context::background();
    const std::string endpoint = "https://service.test";
    auto store = *NewStore(f->dir, endpoint);
    if (!InitializeFromCommandLine(ctx, store)) std::abort();
    for (int i = 0; i < works; ++i) {
        WorkObservationInput input{.host = "codex",
                                   .sessionId = "session-" + std::to_string(i),
                                   .sourceId = "source-" + std::to_string(i),
                                   .kind = "message",
                                   .title = "Work number " + std::to_string(i),
                                   .source = {.kind = "host-event", .messageId = "m1"},
                                   .content = WorkContent{.excerpt = "An excerpt of the work's message.",
                                                          .retained = "excerpt",
                                                          .availableFromHost = true}};
        auto observed = ObserveWork(ctx, store, input);
        if (!observed) std::abort();
        if (i == works / 2) f->workId = *observed->findString("workId");
    }
    Configuration configuration;
    configuration.version = 2;
    configuration.endpoint = endpoint;
    configuration.website = "https://www.service.test";
    configuration.dataDirectory = f->dir;
    configuration.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.kid = "k1", .publicKeyPem = "pem"}}};
    f->runtime = NewRuntime(store, configuration).value();
    return f;
}

Fixture& thousand() {
    static std::unique_ptr<Fixture> f = generate(1000);
    return *f;
}

void snapshot(benchmark::State& state, interactionPanelInput input) {
    Fixture& f = thousand();
    auto ctx = Context::background();
    for (auto _ : state) {
        auto data = interactionPanelSnapshot(ctx, *f.runtime, input);
        if (!data) {
            state.SkipWithError(data.error().text().c_str());
            return;
        }
        benchmark::DoNotOptimize(interactionComponent(*data));
    }
}

void BM_HistorySnapshotOf1000Works(benchmark::State& state) {
    snapshot(state, {.view = "history", .workId = thousand().workId});
}
BENCHMARK(BM_HistorySnapshotOf1000Works)->Unit(benchmark::kMillisecond);

void BM_PrivacySnapshotOf1000Works(benchmark::State& state) {
    snapshot(state, {.view = "privacy"});
}
BENCHMARK(BM_PrivacySnapshotOf1000Works)->Unit(benchmark::kMillisecond);

// A room answer, its history answer of 250 messages by 20 members (half of
// them with public names) and the local work of one rendering: the room's
// projection, the window of the last 100 with labels, the view document's
// tool result with its component metadata.
void BM_RoomRenderOf250Messages(benchmark::State& state) {
    using protocol::Array;
    using protocol::Object;
    using protocol::Value;
    auto subject = [](int n) {
        std::string tail = std::to_string(n);
        return "XQID" + std::string(28 - tail.size(), '0') + tail;
    };
    Array members;
    std::map<std::string, std::string> names;
    for (int m = 1; m <= 20; ++m) {
        members.emplace_back(Object{{"subjectId", Value(subject(m))}});
        if (m % 2 == 0) names[subject(m)] = "Member " + std::to_string(m);
    }
    const std::string roomId = "00000001-0000-4000-8000-000000000001";
    const Value room(Object{{"roomId", Value(roomId)},
                            {"title", Value("Depot audit")},
                            {"state", Value("active")},
                            {"transportAvailable", Value(true)},
                            {"revision", Value(7)},
                            {"members", Value(std::move(members))}});
    Array messages;
    for (int i = 1; i <= 250; ++i)
        messages.emplace_back(Object{{"messageId", Value("m" + std::to_string(i))},
                                     {"sequence", Value(std::to_string(i))},
                                     {"state", Value(i % 10 == 0 ? "pending" : "accepted")},
                                     {"subjectId", Value(subject(1 + i % 20))},
                                     {"sentAt", Value(1700000000 + i)},
                                     {"text", Value(std::string(200, 'x'))}});
    const Value history(Object{{"messages", Value(std::move(messages))}, {"previous", Value("0")}});
    const Value object(Object{{"kind", Value("room")}, {"id", Value(roomId)}});
    for (auto _ : state) {
        Value source = panelProject(object, room);
        panelSet(source, "conversation", panelConversation(room, history, names, true, subject(1)));
        protocol::OrderedObject document;
        document.set("schemaVersion", 1);
        document.set("object", object);
        document.set("source", std::move(source));
        document.set("draft", Object{{"text", Value("note")}, {"revision", Value(1)}, {"scope", Value("this-device-only")}});
        benchmark::DoNotOptimize(panelToolResult(Value(std::move(document)), nullptr));
    }
}
BENCHMARK(BM_RoomRenderOf250Messages)->Unit(benchmark::kMillisecond);

// The page as the build wrote it: its bytes as a counter.
void BM_PageSize(benchmark::State& state) {
    std::ifstream in(std::string(NIMBRA_BINARY_DIR) + "/panel/dist/panel.html", std::ios::binary | std::ios::ate);
    const auto size = in ? static_cast<double>(in.tellg()) : 0.0;
    for (auto _ : state) benchmark::DoNotOptimize(size);
    state.counters["pageBytes"] = size;
}
BENCHMARK(BM_PageSize)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
