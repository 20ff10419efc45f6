// The reviewed side of private sync on a generated data directory: the review
// text of a work choice naming 500 works (one history read each), and a
// combined local settings save of 500 host sessions (capture settings, 500
// archived sessions resolved through the listing, the upload level and the
// archive sync choice), each save under a fresh choice id.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "identityformat/sign.h"
#include "native/history/history_capture.h"
#include "native/initialization/initialization_local.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/upload/local_settings.h"
#include "native/uploadtools/upload_review.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

constexpr std::string_view kEndpoint = "https://service.test";

struct Fixture {
    std::string dir;
    std::shared_ptr<Runtime> runtime;
    std::vector<std::string> workIds;

    ~Fixture() {
        if (runtime) runtime->Close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// An identity with `works` works, one per host session of codex.
std::unique_ptr<Fixture> generate(int works) {
    auto f = std::make_unique<Fixture>();
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-private-sync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dir = pattern;
    auto ctx = Context::background();
    Store store = *NewStore(f->dir, kEndpoint);
    if (!InitializeFromCommandLine(ctx, store)) std::abort();
    Configuration c;
    c.version = 2;
    c.endpoint = std::string(kEndpoint);
    c.website = "https://www.service.test";
    c.dataDirectory = f->dir;
    c.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.kid = "k1", .publicKeyPem = "pem", .notAfter = 1}}};
    f->runtime = *NewRuntime(store, c);
    for (int i = 0; i < works; ++i) {
        WorkObservationInput input{
            .host = "codex",
            .sessionId = "s" + std::to_string(i),
            .sourceId = "o" + std::to_string(i),
            .kind = "message",
            .source = WorkSource{.kind = "host-event", .messageId = "m" + std::to_string(i)},
            .content =
                WorkContent{.excerpt = "step " + std::to_string(i), .retained = "excerpt", .availableFromHost = true},
        };
        auto done = ObserveWork(ctx, store, input);
        if (!done) std::abort();
        f->workIds.push_back(*done->findString("workId"));
    }
    return f;
}

void BM_WorkChoiceReviewText(benchmark::State& state) {
    auto f = generate(500);
    auto ctx = Context::background();
    protocol::Array ids;
    for (const auto& id : f->workIds) ids.emplace_back(id);
    protocol::Object input{{"choiceId", "c"}, {"enabled", true}, {"workIds", protocol::Value(std::move(ids))}};
    const protocol::Value value(std::move(input));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = uploadReviewMessage(ctx, *f->runtime, "nimbra_work_sync_choice", value, std::nullopt, std::nullopt);
        if (!text || text->find("第 1 项工作") != std::string::npos) std::abort();
        bytes = text->size();
    }
    state.counters["textBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WorkChoiceReviewText)->Unit(benchmark::kMillisecond);

void BM_CombinedSave500Sessions(benchmark::State& state) {
    auto f = generate(0);
    auto ctx = Context::background();
    NativeLocalSettingsInput input{.level = "work-content", .conversationMode = "local", .autoCleanAfterDays = 30};
    for (int i = 0; i < 500; ++i) input.sessions.push_back({"codex", "s" + std::to_string(i)});
    const ChoiceScope scope = *choiceScope(ctx, f->runtime->store());
    for (auto _ : state) {
        input.choiceId = *identityformat::RandomUUID();
        auto saved = SaveLocalSettingsReviewed(*f->runtime, ctx, input, scope);
        if (!saved) std::abort();
    }
}
BENCHMARK(BM_CombinedSave500Sessions)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
