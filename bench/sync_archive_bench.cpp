// Archive sync on generated data: splitting an 8 MiB encoded snapshot,
// preparing a window of 8 MiB of messages (snapshot, chunks and the job
// stored), re-checking that job's stored chunks as a resume does before
// sending, and the peak memory of re-checking a 64 MiB snapshot. Each timed
// case reports its median.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/choice/choice_scope.h"
#include "native/history/history_store.h"
#include "native/initialization/initialization_local.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/sync/sync_archive_store.h"
#include "native/upload/upload_settings.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;
using protocol::Value;

constexpr const char* kEndpoint = "https://service.test";
constexpr const char* kScope = "5d1f3c2a-7b6e-4f80-9a1b-2c3d4e5f6a7b";

// Text of n bytes mixing one-, two-, three- and four-byte characters.
std::string mixedText(std::size_t n) {
    static const std::string piece = "plain words h\xC3\xA9llo \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 ";
    std::string out;
    out.reserve(n + piece.size());
    while (out.size() < n) out += piece;
    while (out.size() > n) out.pop_back();
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) != 0)
        out.pop_back();  // ends on a whole character
    return out;
}

struct Fixture {
    std::string dir;
    std::shared_ptr<Runtime> runtime;
    std::string owner;
    std::string session;
    Context ctx = Context::background();

    ~Fixture() {
        if (runtime) runtime->Close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ArchiveUpload engine() const { return ArchiveUpload(*runtime); }
    ChoiceScope scope() const { return *choiceScope(ctx, runtime->store()); }
    void sql(const std::string& statement) const {
        if (!engine().access(ctx, std::nullopt, "", Access::Write, false,
                             [&](const Database* db, const std::string&) { return db->exec(statement); }))
            std::abort();
    }
};

// A data directory whose archived session "live" holds `messages` messages of
// `bytes` each, selected for archive sync and allowed in full.
std::unique_ptr<Fixture> generate(int messages, std::size_t bytes) {
    auto f = std::make_unique<Fixture>();
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-sync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dir = pattern;
    auto store = *NewStore(f->dir, kEndpoint);
    f->owner = *InitializeFromCommandLine(f->ctx, store).value().identity.findString("id");
    ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", "live"}}};
    if (!configureArchive(f->ctx, store, std::nullopt, input)) std::abort();
    const std::string text = mixedText(bytes);
    for (int i = 0; i < messages; ++i) {
        protocol::Object body{{"host", Value("codex")},
                              {"sessionId", Value("live")},
                              {"messageId", Value("m" + std::to_string(i))},
                              {"message", Value(protocol::Object{{"text", Value(text)}})}};
        auto decoded = decodeArchiveCapture(*protocol::Encode(Value(std::move(body))));
        if (!decoded || !CaptureArchiveMessage(f->ctx, store, *decoded)) std::abort();
    }
    f->session = *ArchiveFindSession(f->ctx, store, {.host = "codex", .sessionId = "live"})->findString(
        "archiveSessionId");

    Configuration config;
    config.version = 2;
    config.endpoint = kEndpoint;
    config.website = "https://www.service.test";
    config.dataDirectory = f->dir;
    config.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.kid = "k1", .publicKeyPem = "pem", .notAfter = 1}}};
    f->runtime = *NewRuntime(store, config);
    UploadPrivacySelection level{
        .level = "conversation-archive", .includeFullConversations = true, .sessionIds = {{f->session}}};
    if (!SetUploadPrivacyReviewed(f->ctx, store, level, f->scope())) std::abort();
    const std::string choice = std::string(R"({"choiceId":"c1","enabled":true,)") +
                               R"("targetAccountId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","archiveSessionIds":[")" +
                               f->session + R"("],"scopeIds":{")" + f->session + R"(":")" + kScope +
                               R"("},"revision":1})";
    if (!f->engine().access(f->ctx, std::nullopt, "", Access::Write, true,
                            [&](const Database* db, const std::string& owner) -> Result<void> {
                                TRY(rowsMaps(f->ctx, *db, "INSERT INTO sync_choices VALUES(?,?,?)",
                                             {owner, std::string(kEndpoint), choice}));
                                return {};
                            }))
        std::abort();
    return f;
}

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
}

void BM_ArchiveResumeCheckPeakMemory64MiB(benchmark::State& state) {
    auto f = generate(1, 1024);
    // A stored job whose chunks hold a snapshot of 64 MiB less a little.
    protocol::Array messages;
    const std::string text = mixedText(1024 * 1024 - 256);
    for (int i = 0; i < 63; ++i)
        messages.emplace_back(protocol::Object{{"sequence", Value(protocol::Number{std::to_string(i + 1)})},
                                               {"message", Value(protocol::Object{{"text", Value(text)}})}});
    protocol::Object document{{"format", Value("nimbra-private-conversation-v1")},
                              {"nimbraId", Value(f->owner)},
                              {"session", Value(protocol::Object{{"archiveSessionId", Value(f->session)}})},
                              {"messages", Value(std::move(messages))},
                              {"completeConversation", Value(false)}};
    std::string encoded = *protocol::Encode(Value(std::move(document)));
    const auto chunks = *archiveSplitUTF8(encoded);
    const double snapshotMiB = static_cast<double>(encoded.size()) / (1024.0 * 1024.0);
    std::string().swap(encoded);
    if (!f->engine().access(f->ctx, std::nullopt, "", Access::Write, false,
                            [&](const Database* db, const std::string& owner) -> Result<void> {
                                TRY(rowsMaps(f->ctx, *db,
                                             "INSERT INTO sync_jobs VALUES('3f2504e0-4f89-41d3-9a0c-0305e82c33ff',?,?,"
                                             "'t',?,1,?,'c1','t','{}','prepared',?,'a','a',NULL)",
                                             {owner, std::string(kEndpoint), f->session, std::string(kScope),
                                              int64_t(chunks.size())}));
                                for (std::size_t i = 0; i < chunks.size(); ++i)
                                    TRY(rowsMaps(f->ctx, *db, "INSERT INTO sync_chunks VALUES(?,?,?)",
                                                 {std::string("3f2504e0-4f89-41d3-9a0c-0305e82c33ff"), int64_t(i),
                                                  chunks[i]}));
                                return {};
                            }))
        std::abort();
    const auto job = *f->engine().job(f->ctx, "3f2504e0-4f89-41d3-9a0c-0305e82c33ff", f->scope());
    double growth = 0;
    for (auto _ : state) {
        // The check runs in a child: its high-water mark starts at the
        // resident size of the fork, not at the set-up's own peak.
        int out[2];
        if (::pipe(out) != 0) std::abort();
        const pid_t child = ::fork();
        if (child == 0) {
            rusage before{}, after{};
            ::getrusage(RUSAGE_SELF, &before);
            auto checked = f->engine().storedSnapshot(f->ctx, job, f->scope());
            ::getrusage(RUSAGE_SELF, &after);
            const long kib = checked ? after.ru_maxrss - before.ru_maxrss : -1;
            (void)!::write(out[1], &kib, sizeof kib);
            ::_exit(0);
        }
        long kib = -1;
        (void)!::read(out[0], &kib, sizeof kib);
        ::waitpid(child, nullptr, 0);
        ::close(out[0]);
        ::close(out[1]);
        if (kib < 0) std::abort();
        growth = std::max(growth, static_cast<double>(kib) / 1024.0);
    }
    state.counters["snapshot_mib"] = snapshotMiB;
    state.counters["peak_growth_mib"] = growth;
    state.counters["peak_per_snapshot"] = growth / snapshotMiB;
}
BENCHMARK(BM_ArchiveResumeCheckPeakMemory64MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ArchiveSplit8MiB(benchmark::State& state) {
    const std::string encoded = mixedText(8 * 1024 * 1024);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto chunks = archiveSplitUTF8(encoded);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_ArchiveSplit8MiB)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ArchivePrepare8MiBWindow(benchmark::State& state) {
    auto f = generate(8, 1024 * 1024 - 512);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        f->sql("DELETE FROM sync_jobs;DELETE FROM sync_chunks");
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto prepared = f->engine().Prepare(f->ctx, {}, f->session, 0);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!prepared || !prepared->find("job")) std::abort();
    }
    state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_ArchivePrepare8MiBWindow)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ArchiveResumeCheck8MiB(benchmark::State& state) {
    auto f = generate(8, 1024 * 1024 - 512);
    auto prepared = f->engine().Prepare(f->ctx, {}, f->session, 0);
    if (!prepared) std::abort();
    const auto job = *f->engine().job(f->ctx, *prepared->find("job")->findString("id"), f->scope());
    state.counters["chunks"] = static_cast<double>(integer(column(job, "chunk_count")));
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto checked = f->engine().storedSnapshot(f->ctx, job, f->scope());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!checked) std::abort();
    }
    state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_ArchiveResumeCheck8MiB)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
