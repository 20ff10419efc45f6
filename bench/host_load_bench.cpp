// Eight hosts reporting work at once against the built nimbra executable and
// its started service, in a private home: six trusted host sessions
// ("nimbra integration-host") each sending history.observe, pausing
// NIMBRA_BENCH_HOST_PAUSE_MS (50 unless set) after every answer, and two
// writers running "nimbra ingress" back to back, for NIMBRA_BENCH_SECONDS
// (10 unless set; 60 for the long run); NIMBRA_BENCH_HOST_SESSIONS and
// NIMBRA_BENCH_INGRESS_WRITERS change the mix, to see which writers a wait
// comes from (the service drains once a host session opened the directory,
// so ingress writers alone are never drained). Meanwhile this program reads the
// history every 20 ms under the shared lock, as a host's read would, to see
// when each acknowledged delivery becomes visible and how deep the ingress
// queue is.
//
// Counters: channel_p50/p99/max_ms (one history.observe round trip through
// the relay), ingress_p50/p99_ms (one whole "nimbra ingress" process),
// queue_max and queue_end (queued rows, the largest sample and the last one
// while the writers ran), visible_p50/p99/max_ms (from the ingress command's
// answer to the first read that finds the delivery's receipt, which is
// written in the transaction that stores its observation), the number of
// acknowledged writes of each kind, and cpu_s (user and system time of every
// nimbra process, the service's included). At the end every acknowledged
// observation must be stored exactly once; the program aborts otherwise.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "bench_process.h"
#include "native/history/history_store.h"
#include "native/store/sqlite.h"

namespace {

using namespace nimbra::benchprocess;
using namespace nimbra::native;
using nimbra::Context;

constexpr int kHostSessions = 6;
constexpr int kIngressWriters = 2;
constexpr auto kReadEvery = std::chrono::milliseconds(20);
// How long the queue may take to empty once the writers stopped.
constexpr auto kDrainOut = std::chrono::seconds(60);

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The home whose service runs now: an abort stops that service and removes
// the home first, since no destructor runs on the way out.
std::atomic<const PrivateHome*> runningHome{nullptr};

[[noreturn]] void abortWith(const std::string& why) {
    std::fprintf(stderr, "host_load_bench: %s\n", why.c_str());
    if (const PrivateHome* home = runningHome.exchange(nullptr)) {
        (void)runToEnd({binary(), "service", "stop", "--json"}, home->env());
        std::error_code ignored;
        std::filesystem::remove_all(home->root(), ignored);
    }
    std::abort();
}

std::string observation(const std::string& session, const std::string& source) {
    return R"({"host":"codex","sessionId":")" + session + R"(","sourceId":")" + source +
           R"(","kind":"message","source":{"kind":"host-event"},"content":{"excerpt":"an observation of )"
           R"(moderate length from )" +
           source + R"(","retained":"excerpt","availableFromHost":true}})";
}

// What the writers had acknowledged, and when the reads first saw each
// delivery.
struct Ledger {
    std::mutex mu;
    std::vector<double> channelMs;
    std::vector<double> ingressMs;
    std::vector<std::string> channelSources;
    std::map<std::string, Clock::time_point> acknowledged;  // ingress delivery id -> its answer
    std::map<std::string, Clock::time_point> seen;          // ingress delivery id -> first read finding it
    std::vector<std::string> ingressSources;
};

// One host session sending observations until stop.
void hostSession(const PrivateHome& home, const std::string& work, int index, int pauseMs,
                 const std::atomic<bool>& stop, Ledger& ledger) {
    Child host({binary(), "integration-host", "--data-dir", work}, home.env(), true);
    if (!host.started()) abortWith("a host session did not start");
    std::vector<double> took;
    std::vector<std::string> sources;
    for (int n = 0; !stop.load(); ++n) {
        const std::string source = "h" + std::to_string(index) + "-" + std::to_string(n);
        const std::string line = R"({"id":")" + std::to_string(n) + R"(","method":"history.observe","params":)" +
                                 observation("host-" + std::to_string(index), source) + "}\n";
        auto start = Clock::now();
        if (!host.write(line)) abortWith("a host session closed its input");
        const std::string reply = host.readLine();
        took.push_back(since(start));
        if (reply.find("\"result\"") == std::string::npos) abortWith("history.observe answered " + reply);
        sources.push_back(source);
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    host.closeInput();
    if (host.wait().code != 0) abortWith("a host session failed");
    std::lock_guard lock(ledger.mu);
    ledger.channelMs.insert(ledger.channelMs.end(), took.begin(), took.end());
    ledger.channelSources.insert(ledger.channelSources.end(), sources.begin(), sources.end());
}

// "nimbra ingress" run back to back until stop.
void ingressWriter(const PrivateHome& home, const std::string& work, int index, const std::atomic<bool>& stop,
                   Ledger& ledger) {
    for (int n = 0; !stop.load(); ++n) {
        const std::string id = "i" + std::to_string(index) + "-" + std::to_string(n);
        auto start = Clock::now();
        Child command({binary(), "ingress", "--data-dir", work}, home.env(), true);
        if (!command.started()) abortWith("nimbra ingress did not start");
        command.write(R"({"deliveryId":")" + id + R"(","observation":)" +
                      observation("ingress-" + std::to_string(index), id) + "}");
        command.closeInput();
        const std::string answer = command.readLine();
        const int code = command.wait().code;
        const auto done = Clock::now();
        if (code != 0 || answer.find("\"queued\":true") == std::string::npos)
            abortWith("nimbra ingress exited with " + std::to_string(code) + ": " + answer);
        std::lock_guard lock(ledger.mu);
        ledger.ingressMs.push_back(std::chrono::duration<double, std::milli>(done - start).count());
        ledger.acknowledged.emplace(id, done);
        ledger.ingressSources.push_back(id);
    }
}

// One read of the history: the queue's depth and the deliveries recorded
// since the receipt rowid `after`.
struct Reading {
    long long queued = 0;
    std::vector<std::pair<long long, std::string>> recorded;
};

nimbra::Result<Reading> readHistory(const Store& store, long long after) {
    Reading out;
    auto ctx = Context::background();
    TRY(history(ctx, store, "", [&](const Database* db, const std::string&) -> nimbra::Result<void> {
        if (db == nullptr) return {};
        auto tables = TRY(rowsMaps(ctx, *db,
                                   "SELECT count(*) AS n FROM sqlite_schema WHERE type='table' AND "
                                   "name IN ('host_observation_ingress','host_observation_receipts')"));
        if (integer(tables[0].at("n")) != 2) return {};
        auto queued = TRY(rowsMaps(ctx, *db, "SELECT count(*) AS n FROM host_observation_ingress"));
        out.queued = integer(queued[0].at("n"));
        auto rows = TRY(rowsMaps(ctx, *db,
                                 "SELECT rowid AS r, delivery_id FROM host_observation_receipts "
                                 "WHERE rowid > ? AND observation_id <> '' ORDER BY rowid",
                                 {static_cast<int64_t>(after)}));
        for (const auto& row : rows) out.recorded.emplace_back(integer(row.at("r")), text(row.at("delivery_id")));
        return {};
    }));
    return out;
}

// Every acknowledged observation stored exactly once, every delivery with
// one receipt naming it, and nothing stored that was not acknowledged.
void checkStoredOnce(const Store& store, const Ledger& ledger) {
    auto ctx = Context::background();
    std::map<std::string, long long> stored;
    std::map<std::string, std::string> receipts;
    auto read = history(ctx, store, "", [&](const Database* db, const std::string&) -> nimbra::Result<void> {
        if (db == nullptr) return {};
        for (const auto& row :
             TRY(rowsMaps(ctx, *db, "SELECT source_id, count(*) AS n FROM work_observations GROUP BY source_id")))
            stored[text(row.at("source_id"))] = integer(row.at("n"));
        if (TRY(rowsMaps(ctx, *db, "SELECT name FROM sqlite_schema WHERE name='host_observation_receipts'")).empty())
            return {};
        for (const auto& row :
             TRY(rowsMaps(ctx, *db, "SELECT delivery_id, observation_id FROM host_observation_receipts")))
            receipts[text(row.at("delivery_id"))] = text(row.at("observation_id"));
        return {};
    });
    if (!read) abortWith("the final read failed: " + read.error().text());
    std::size_t expected = 0;
    for (const auto* sources : {&ledger.channelSources, &ledger.ingressSources})
        for (const auto& source : *sources) {
            ++expected;
            auto it = stored.find(source);
            if (it == stored.end() || it->second != 1)
                abortWith("observation " + source + " is stored " +
                          std::to_string(it == stored.end() ? 0 : it->second) + " times");
        }
    for (const auto& id : ledger.ingressSources) {
        auto it = receipts.find(id);
        if (it == receipts.end() || it->second.empty()) abortWith("delivery " + id + " has no receipt");
    }
    if (stored.size() != expected)
        abortWith(std::to_string(stored.size()) + " sources stored for " + std::to_string(expected) +
                  " acknowledged");
}

double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_EightHostsReportAtOnce(benchmark::State& state) {
    const int seconds = setting("NIMBRA_BENCH_SECONDS", 10);
    const int pauseMs = setting("NIMBRA_BENCH_HOST_PAUSE_MS", 50);
    const int hostSessions = setting("NIMBRA_BENCH_HOST_SESSIONS", kHostSessions);
    const int ingressWriters = setting("NIMBRA_BENCH_INGRESS_WRITERS", kIngressWriters);
    for (auto _ : state) {
        PrivateHome home;
        const std::string work = home.root() + "/work";
        if (runToEnd({binary(), "init", "--data-dir", work}, home.env()) != 0)
            return state.SkipWithError("nimbra init failed");
        auto store = *NewStore(work, "");
        Ledger ledger;
        std::vector<std::pair<double, long long>> depth;  // (seconds since the start, queued rows)
        long long queueEnd = 0;
        const double cpuBefore = childrenCpuSeconds();
        {
            RunningService service(home);
            if (!service.ok) return state.SkipWithError("the service did not start");
            runningHome = &home;
            std::atomic<bool> stop{false};
            std::atomic<bool> reading{true};
            long long lastReceipt = 0;
            const auto start = Clock::now();
            std::thread reader([&] {
                while (reading.load()) {
                    auto got = readHistory(store, lastReceipt);
                    const auto at = Clock::now();
                    if (got) {
                        std::lock_guard lock(ledger.mu);
                        depth.emplace_back(std::chrono::duration<double>(at - start).count(), got->queued);
                        for (const auto& [rowid, id] : got->recorded) {
                            lastReceipt = rowid;
                            ledger.seen.emplace(id, at);
                        }
                    }
                    std::this_thread::sleep_for(kReadEvery);
                }
            });
            std::vector<std::thread> writers;
            for (int i = 0; i < hostSessions; ++i)
                writers.emplace_back([&, i] { hostSession(home, work, i, pauseMs, stop, ledger); });
            for (int i = 0; i < ingressWriters; ++i)
                writers.emplace_back([&, i] { ingressWriter(home, work, i, stop, ledger); });
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            stop = true;
            for (auto& t : writers) t.join();
            {
                std::lock_guard lock(ledger.mu);
                queueEnd = depth.empty() ? 0 : depth.back().second;
            }
            // The service drains what is left; every acknowledged delivery
            // must become visible.
            for (auto until = Clock::now() + kDrainOut;;) {
                {
                    std::lock_guard lock(ledger.mu);
                    if (ledger.seen.size() >= ledger.acknowledged.size()) break;
                }
                if (Clock::now() >= until) abortWith("the queue did not empty within a minute of the writers' end");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            reading = false;
            reader.join();
            checkStoredOnce(store, ledger);
            runningHome = nullptr;
        }
        state.SetIterationTime(seconds);
        const double cpu = childrenCpuSeconds() - cpuBefore;

        std::vector<double> visible;
        for (const auto& [id, acked] : ledger.acknowledged) {
            auto seen = ledger.seen.find(id);
            if (seen == ledger.seen.end()) abortWith("delivery " + id + " was never seen");
            visible.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(seen->second - acked).count()));
        }
        long long queueMax = 0;
        std::string series;
        double nextMark = 0;
        for (const auto& [at, queued] : depth) {
            queueMax = std::max(queueMax, at <= seconds ? queued : 0);
            if (at >= nextMark && at <= seconds) {
                series += " " + std::to_string(queued);
                nextMark += 1;
            }
        }
        std::fprintf(stderr, "queue depth each second:%s\n", series.c_str());
        state.counters["channel_writes"] = static_cast<double>(ledger.channelMs.size());
        state.counters["channel_p50_ms"] = percentile(ledger.channelMs, 0.50);
        state.counters["channel_p99_ms"] = percentile(ledger.channelMs, 0.99);
        state.counters["channel_max_ms"] = percentile(ledger.channelMs, 1.0);
        state.counters["ingress_writes"] = static_cast<double>(ledger.ingressMs.size());
        state.counters["ingress_p50_ms"] = percentile(ledger.ingressMs, 0.50);
        state.counters["ingress_p99_ms"] = percentile(ledger.ingressMs, 0.99);
        state.counters["queue_max"] = static_cast<double>(queueMax);
        state.counters["queue_end"] = static_cast<double>(queueEnd);
        state.counters["visible_p50_ms"] = percentile(visible, 0.50);
        state.counters["visible_p99_ms"] = percentile(visible, 0.99);
        state.counters["visible_max_ms"] = percentile(visible, 1.0);
        state.counters["cpu_s"] = cpu;
    }
}
BENCHMARK(BM_EightHostsReportAtOnce)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
