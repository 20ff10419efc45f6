// Capsule work: a preparation citing 64 source permissions read over four
// pages against the same six bare requests and its two record writes; an
// execute against as many bare requests as it makes; the pending list over 64
// operations; an uncontended slot. All on one live connection to the double.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/connected_server.h"
#include "native/work/capsule_work.h"
#include "native/work/work_contract.h"

namespace {

using namespace nimbra;
using protocol::Object;
using protocol::Value;

constexpr const char* kCase = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kResult = "2b000000-0000-4000-8000-000000000001";
constexpr const char* kAttempt = "3c000000-0000-4000-8000-000000000001";

std::string uuid(const char* prefix, int n) {
    char out[40];
    std::snprintf(out, sizeof out, "%s-0000-4000-8000-%012d", prefix, n);
    return out;
}

std::string seed(const std::string& path, const std::string& json, const std::string& after = "") {
    std::string request = R"({"method":"POST","path":")" + path + R"(","json":)" + json;
    if (!after.empty()) request += R"(,"match":{"after":")" + after + R"("})";
    return request + "}";
}

void seedPublication(bench::Connected& c) {
    const std::string& owner = c.seeded.subject;
    const std::string origin = std::string(R"({"kind":"attempt","id":")") + kAttempt + R"(","version":1})";
    c.service.control("/control/answer",
                      seed(std::string("/v2/cases/") + kCase + "/read",
                           std::string(R"({"synthetic":false,"results":[{"id":")") + kResult +
                               R"(","version":1,"provenance":"native-v2","reportedOutcome":"succeeded","actorId":")" +
                               owner + R"(","origin":)" + origin + R"(}],"attempts":[{"id":")" + kAttempt +
                               R"(","version":1,"actorId":")" + owner + R"("}]})"));
    int next = 1;
    for (int page = 0; page < 4; ++page) {
        std::string items;
        for (int i = 0; i < (page < 3 ? 20 : 10); ++i)
            items += std::string(items.empty() ? "" : ",") + R"({"permissionId":")" + uuid("9c000000", next++) +
                     R"(","sourceStatus":"current","payload":{"license":"CC-BY-4.0","sources":[{"kind":"attempt","id":")" +
                     kAttempt + R"(","version":1,"caseId":")" + kCase + R"("}]}})";
        const std::string answer =
            R"({"items":[)" + items + R"(],"nextAfter":")" + uuid("9d000000", page + 1) + R"("})";
        c.service.control("/control/answer", seed("/v2/capsules/permissions/query", answer,
                                                   page == 0 ? "" : uuid("9d000000", page)));
    }
    c.service.control("/control/answer", seed("/v2/capsules/preview", R"({"readyForPublicPublication":true})"));
}

Value publishInput() {
    const std::string text = std::string(R"({"action":"publish","caseId":")") + kCase + R"(","resultRef":{"id":")" +
                             kResult + R"(","version":1},"method":{"title":"Cache repair","problemPattern":"Flaky builds",
"environment":{"name":"Linux","version":"6.8"},"solutionStrategy":"Clear the stale cache, then rebuild","tools":["cmake"],
"skills":[],"mcpRefs":[],"verificationMethod":"Three clean builds","limitations":["Local builds only"],
"capabilityId":"build/cache","applicableScope":"C++ projects","license":"CC-BY-4.0"}})";
    return *native::workPurposeNormalize("nimbra_capsule_work_prepare", *protocol::Parse(text));
}

void BM_PreparePublicationOverBareCalls(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    seedPublication(c);
    native::NativeCapsuleWork work(c.runtime);
    const Value input = publishInput();
    std::vector<bench::BareSend> sends = {{std::string("/v2/cases/") + kCase + "/read", Value(Object{})}};
    for (int page = 0; page < 4; ++page) {
        Object body{{"view", Value("granted")}, {"limit", Value(20)}};
        if (page > 0) body.insert_or_assign("after", Value(uuid("9d000000", page)));
        sends.push_back({"/v2/capsules/permissions/query", Value(std::move(body))});
    }
    sends.push_back({"/v2/capsules/preview", Value(Object{{"payload", Value(Object{})}})});

    std::vector<double> bare, prepared, writes, checks;
    using clock = std::chrono::steady_clock;
    const Context ctx = Context::background();
    for (auto _ : state) {
        auto handle = work.begin(ctx);
        if (!handle) {
            state.SkipWithError(handle.error().text().c_str());
            return;
        }
        const Context& op = handle->operation.context();
        auto t0 = clock::now();
        for (const bench::BareSend& send : sends)
            if (!c.runtime->connection().Call(op, send.path, send.body, {})) {
                state.SkipWithError(("a bare call failed: " + send.path).c_str());
                return;
            }
        auto t1 = clock::now();
        auto preview = work.prepare(op, handle->lease, input);
        auto t2 = clock::now();
        if (!preview) {
            state.SkipWithError(preview.error().text().c_str());
            return;
        }
        // The two writes again: the record (kept as it is) and the index.
        auto record = work.load(op, handle->lease, preview->find("handle")->string(), true);
        auto t3 = clock::now();
        if (!record || !work.save(op, handle->lease, *record) ||
            !work.remember(op, handle->lease, preview->find("handle")->string())) {
            state.SkipWithError("a record write failed");
            return;
        }
        auto t4 = clock::now();
        if (!work.check(op, handle->lease)) return;
        auto t5 = clock::now();
        checks.push_back(std::chrono::duration<double, std::micro>(t5 - t4).count());
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        prepared.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        writes.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double bareUs = median(bare), prepareUs = median(prepared), writeUs = median(writes);
    state.counters["prepareUs"] = prepareUs;
    state.counters["bareUs"] = bareUs;
    state.counters["writesUs"] = writeUs;
    state.counters["localUs"] = prepareUs - bareUs - writeUs;
    state.counters["checkUs"] = median(checks);
}
BENCHMARK(BM_PreparePublicationOverBareCalls)->Unit(benchmark::kMillisecond)->Iterations(60);

constexpr const char* kCapsule = "6f000000-0000-4000-8000-000000000001";
constexpr const char* kVersion = "6f000000-0000-4000-8000-000000000002";

void seedReference(bench::Connected& c) {
    c.service.control("/control/answer", seed(std::string("/v2/cases/") + kCase + "/read", R"({"synthetic":false})"));
    c.service.control("/control/answer",
                      seed("/v2/capsules/read", std::string(R"({"capsuleId":")") + kCapsule +
                                                    R"(","authorId":"XQID2AAAAAAAAAAAAAAAAAAAAAAAAAAA","newApplicationAllowed":true,"version":{"schemaVersion":2}})"));
}

Value referenceInput() {
    const std::string text = std::string(R"({"action":"reference","caseId":")") + kCase + R"(","capsuleId":")" +
                             kCapsule + R"(","versionId":")" + kVersion + R"(","note":"Used this method"})";
    return *native::workPurposeNormalize("nimbra_capsule_work_prepare", *protocol::Parse(text));
}

// The selection record with the consent scope, so that consents are signed.
bool allowConsents(bench::Connected& c) {
    native::test::SeedOptions options;
    options.permissionScopes = {"history", "binding", "consent"};
    c.seeded = c.service.seed(c.dir.path, options);
    return c.runtime->Restore(Context::background()).has_value();
}

std::size_t logged(bench::Connected& c) { return c.service.log().array().size(); }

// One execute (consent, send, receipt) of a prepared reference against as
// many bare receipt queries as requests it made, on the same connection.
void BM_ExecuteOverBareCalls(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty() || !allowConsents(c)) {
        state.SkipWithError(why.empty() ? "no consent scope" : why.c_str());
        return;
    }
    seedReference(c);
    native::NativeCapsuleWork work(c.runtime);
    const Value input = referenceInput();
    const Context ctx = Context::background();
    const Value receipt(Object{{"type", Value("use")},
                               {"operationId", Value(std::string(kVersion))},
                               {"payloadHash", Value(std::string(64, '0'))}});
    std::vector<double> bare, executed;
    double requests = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        std::string handle;
        native::ChoiceScope scope;
        {
            auto leased = work.begin(ctx);
            if (!leased) return state.SkipWithError(leased.error().text().c_str());
            auto preview = work.prepare(leased->operation.context(), leased->lease, input);
            if (!preview) return state.SkipWithError(preview.error().text().c_str());
            handle = preview->find("handle")->string();
            scope = leased->lease.scope;
        }
        const std::size_t before = logged(c);
        auto t0 = clock::now();
        auto done = work.ExecuteReviewed(ctx, handle, scope);
        auto t1 = clock::now();
        if (!done || done->find("state")->string() != "acknowledged")
            return state.SkipWithError(done ? "not acknowledged" : done.error().text().c_str());
        const std::size_t made = logged(c) - before;
        requests = static_cast<double>(made);
        auto t2 = clock::now();
        for (std::size_t i = 0; i < made; ++i)
            if (!c.runtime->connection().Call(ctx, "/v2/capsules/receipt", receipt, {}))
                return state.SkipWithError("a bare call failed");
        auto t3 = clock::now();
        executed.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bare.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double executeUs = median(executed), bareUs = median(bare);
    state.counters["executeUs"] = executeUs;
    state.counters["bareUs"] = bareUs;
    state.counters["requests"] = requests;
    state.counters["localUs"] = executeUs - bareUs;
}
BENCHMARK(BM_ExecuteOverBareCalls)->Unit(benchmark::kMillisecond)->Iterations(40);

// The pending list over a full index of 64 prepared operations: local reads only.
void BM_PendingOverSixtyFour(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    seedReference(c);
    native::NativeCapsuleWork work(c.runtime);
    const Value input = referenceInput();
    const Context ctx = Context::background();
    auto leased = work.begin(ctx);
    if (!leased) return state.SkipWithError(leased.error().text().c_str());
    const Context& op = leased->operation.context();
    for (int i = 0; i < 64; ++i)
        if (!work.prepare(op, leased->lease, input)) return state.SkipWithError("a preparation failed");
    for (auto _ : state) {
        auto listed = work.pending(op, leased->lease);
        if (!listed || listed->find("items")->array().size() != 64) return state.SkipWithError("pending failed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_PendingOverSixtyFour)->Unit(benchmark::kMillisecond);

// An uncontended entry into the one-run-per-key slot and out of it.
void BM_SlotUncontended(benchmark::State& state) {
    native::RunSlots<int> flights;
    const Context ctx = Context::background();
    const std::string key = "6f000000-0000-4000-8000-000000000009";
    for (auto _ : state) benchmark::DoNotOptimize(flights.run(ctx, key, [] { return Result<int>(1); }));
}
BENCHMARK(BM_SlotUncontended);

}  // namespace

BENCHMARK_MAIN();
