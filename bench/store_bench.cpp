// The cost of the data-directory lock, of one native record write on an idle
// directory, and of the sweep for stale temporaries a process's first write
// section makes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "native/store/native_record.h"
#include "native/store/store.h"

namespace {

using namespace nimbra;

// A fresh data directory for one benchmark, removed afterwards.
struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-store-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

native::Store storeIn(benchmark::State& state, const Directory& dir) {
    auto store = native::NewStore(dir.path, "https://service.example");
    if (!store) state.SkipWithError("no store");
    auto ctx = Context::background();
    // The first write creates the coordination file; from then on every access locks.
    (void)store->With(ctx, native::Access::Write, [](const std::string&) -> Result<void> { return {}; });
    return *store;
}

void runWith(benchmark::State& state, native::Access access) {
    Directory dir;
    auto store = storeIn(state, dir);
    auto ctx = Context::background();
    for (auto _ : state) {
        auto r = store.With(ctx, access, [](const std::string& d) -> Result<void> {
            benchmark::DoNotOptimize(d.data());
            return {};
        });
        if (!r) state.SkipWithError(r.error().text().c_str());
    }
}

void BM_WithRead(benchmark::State& state) { runWith(state, native::Access::Read); }
void BM_WithWrite(benchmark::State& state) { runWith(state, native::Access::Write); }

// One record write under a write operation: the lock, the temporary file, the
// file flush, the rename and the directory flush.
void BM_NativeRecordWrite(benchmark::State& state) {
    Directory dir;
    auto store = storeIn(state, dir);
    auto ctx = Context::background();
    protocol::Value record(protocol::Object{{"version", 1}, {"revision", 1}, {"active", nullptr}, {"permission", nullptr}});
    for (auto _ : state) {
        auto r = store.With(ctx, native::Access::Write, [&](const std::string& d) -> Result<void> {
            return native::uploadNativeRecordWithin(d, "native-selection:https://service.example", record);
        });
        if (!r) state.SkipWithError(r.error().text().c_str());
    }
}

// One record read under a read operation.
void BM_NativeRecordRead(benchmark::State& state) {
    Directory dir;
    auto store = storeIn(state, dir);
    auto ctx = Context::background();
    protocol::Value record(protocol::Object{{"version", 1}, {"revision", 1}, {"active", nullptr}, {"permission", nullptr}});
    (void)store.With(ctx, native::Access::Write, [&](const std::string& d) -> Result<void> {
        return native::uploadNativeRecordWithin(d, "native-selection:https://service.example", record);
    });
    for (auto _ : state) {
        auto r = store.With(ctx, native::Access::Read, [&](const std::string& d) -> Result<void> {
            protocol::Value v;
            TRY(native::readJSON(native::connectionRecordPath(d, "native-selection:https://service.example"), v));
            benchmark::DoNotOptimize(v);
            return {};
        });
        if (!r) state.SkipWithError(r.error().text().c_str());
    }
}

}  // namespace

// The sweep over a data directory of n native records and n files in a
// second folder, none of them a temporary: what a command pays once.
void BM_StaleTemporarySweep(benchmark::State& state) {
    Directory dir;
    auto store = storeIn(state, dir);
    auto ctx = Context::background();
    const int64_t n = state.range(0);
    (void)store.With(ctx, native::Access::Write, [&](const std::string& d) -> Result<void> {
        for (int64_t i = 0; i < n; ++i) {
            TRY(native::uploadNativeRecordWithin(d, "record-" + std::to_string(i), protocol::Value(i)));
            TRY(native::writeFileAtomic(d + "/archive-" + std::to_string(i % 8) + ".json", "{}\n"));
        }
        return {};
    });
    for (auto _ : state) {
        auto r = native::removeStaleTemporaries(dir.path);
        if (!r) state.SkipWithError(r.error().text().c_str());
    }
}

BENCHMARK(BM_WithRead);
BENCHMARK(BM_WithWrite);
// Mostly waiting on the disk, so wall time is what counts.
BENCHMARK(BM_NativeRecordWrite)->UseRealTime();
BENCHMARK(BM_NativeRecordRead);
BENCHMARK(BM_StaleTemporarySweep)->Arg(100)->Arg(2000);
BENCHMARK_MAIN();
