// Reading display names of known identities against the service double: twenty
// identities while every read takes 50 ms (five batches of four), and one
// identity without a delay. Then one signed receipt-status query, and one
// consent signed, journalled and submitted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "identityformat/sign.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-reference-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string subject(int n) {
    std::string digits = std::to_string(n);
    return "XQID" + std::string(28 - digits.size(), 'A') + digits;
}

void BM_ProfileNames(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    native::test::ServiceDouble service;
    if (!service.running()) {
        state.SkipWithError(service.error().c_str());
        return;
    }
    Directory dir;
    service.seed(dir.path);
    const int count = static_cast<int>(state.range(0));
    const double delay = static_cast<double>(state.range(1)) / 1000.0;
    std::string profiles;
    std::vector<std::string> subjects;
    for (int i = 1; i <= count; ++i) {
        subjects.push_back(subject(i));
        profiles += (i > 1 ? ",\"" : "\"") + subject(i) + R"(":{"delay":)" + std::to_string(delay) +
                    R"(,"json":{"selfDeclared":{"displayName":"name"}}})";
    }
    service.control("/control/state", R"({"profiles":{)" + profiles + "}}");
    native::Configuration config;
    config.version = 2;
    config.endpoint = service.endpoint();
    config.website = "https://www.service.test";
    config.dataDirectory = dir.path;
    config.trustedKeys = service.pins();
    auto runtime = *native::NewRuntime(*native::NewStore(dir.path, config.endpoint), config,
                                       native::ConnectionOptions{.HTTPClient = service.client()});
    const Context ctx = Context::background();
    if (auto restored = runtime->Restore(ctx); !restored) {
        state.SkipWithError(restored.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        auto names = runtime->ReadProfileNames(ctx, subjects);
        if (!names) state.SkipWithError(names.error().text().c_str());
    }
    runtime->Close();
}
BENCHMARK(BM_ProfileNames)->Args({20, 50})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(10);

// A runtime on a seeded identity with a live session, or the reason there is none.
struct Connected {
    native::test::ServiceDouble service;
    Directory dir;
    std::optional<native::Store> store;
    std::shared_ptr<native::Runtime> runtime;
    std::string error;

    Connected() {
        if (error = native::test::ServiceDouble::unavailable(); !error.empty()) return;
        if (!service.running()) {
            error = service.error();
            return;
        }
        service.seed(dir.path);
        native::Configuration config;
        config.version = 2;
        config.endpoint = service.endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir.path;
        config.trustedKeys = service.pins();
        store = *native::NewStore(dir.path, config.endpoint);
        runtime = *native::NewRuntime(*store, config, native::ConnectionOptions{.HTTPClient = service.client()});
        if (auto restored = runtime->Restore(Context::background()); !restored) error = restored.error().text();
    }
    ~Connected() {
        if (runtime) runtime->Close();
    }
};

void BM_ReceiptQuery(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    const native::ReceiptOperation operation{.Kind = "choice-snapshot",
                                              .SnapshotID = "3f0c8a52-7d1e-4b6a-9c2f-0a1b2c3d4e5f",
                                              .VersionID = "8d2e4f60-1a3b-4c5d-8e7f-9a0b1c2d3e4f",
                                              .RequestHash = std::string(64, 'a')};
    for (auto _ : state) {
        auto answer = c.runtime->QueryReceipt(Context::background(), operation);
        if (!answer) state.SkipWithError(answer.error().text().c_str());
    }
}
BENCHMARK(BM_ReceiptQuery)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ConsentSignAndSubmit(benchmark::State& state) {
    Connected c;
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    const Context ctx = Context::background();
    const auto scope = *native::choiceScope(ctx, *c.store);
    for (auto _ : state) {
        const std::string request = *identityformat::RandomUUID();
        const Value input = *protocol::Parse(R"({"requestId":")" + request +
                                             R"(","action":"profile.publish","objectId":"p",)"
                                             R"("payloadJson":"{\"displayName\":\"Ada\",\"bio\":\"b\"}"})");
        auto answer = c.runtime->AuthorizeReviewed(ctx, input, scope);
        if (!answer) state.SkipWithError(answer.error().text().c_str());
    }
}
BENCHMARK(BM_ConsentSignAndSubmit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
