// Help tools on a connected runtime: reading a small help session through the
// MCP server (the identity's genesis proof is verified on every record access)
// and pausing a session of about 500 KiB (read, checked, rewritten); source
// queries, payload checks and offers; preparing, describing, executing and
// refreshing help actions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/connected_server.h"
#include "context/context.h"
#include "jstext/jstext.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/help_tools.h"
#include "native/runtime/runtime.h"
#include "protocol/number_of.h"
#include "taskmaterials/taskmaterials.h"

namespace {

using namespace nimbra;
using protocol::Array;
using protocol::Object;
using protocol::Value;

// A started session's id, or "" when the start failed.
std::string startSession(native::testing::TestClient& client) {
    Value started = client.call("nimbra_help_start", R"({"localTaskRef":"bench"})");
    const Value* content = started.find("structuredContent");
    const std::string* id = content ? content->findString("id") : nullptr;
    return id ? *id : std::string();
}

// Fills the session's basis with one record whose locator holds bytes of text.
Result<void> enlarge(native::NativeHelp& help, const std::string& id, std::size_t bytes) {
    auto lease = TRY(native::beginQuery(help, Context::background(), false));
    Object locator;
    for (std::size_t i = 0; i * 500 < bytes; ++i)
        locator.insert_or_assign("m" + std::to_string(100000 + i), Value(std::string(487, 'p')));  // 500 bytes a member
    Value basis(Object{{"key", Value(std::string(64, 'a'))},
                       {"kind", Value("capsule")},
                       {"id", Value("x")},
                       {"sourceRevision", Value("1")},
                       {"checkedAt", Value(1)},
                       {"locator", Value(std::move(locator))},
                       {"classification", Value("source-record")},
                       {"participantIds", Value(Array{})},
                       {"capabilityVerified", Value(false)},
                       {"availability", Value("unknown")}});
    TRY(lease.update(Context::background(), id, std::nullopt, [&](Value& record) -> Result<void> {
        record.object().insert_or_assign("basis", Value(Array{basis}));
        return {};
    }));
    return {};
}

void BM_HelpGetSmallSession(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty()) return state.SkipWithError("start failed");
    const std::string arguments = R"({"sessionId":")" + id + R"("})";
    for (auto _ : state) {
        Value result = client.call("nimbra_help_get", arguments.c_str());
        if (result.find("isError")) return state.SkipWithError("get failed");
    }
}
BENCHMARK(BM_HelpGetSmallSession)->Unit(benchmark::kMicrosecond);

// The same read without the MCP server around it: the lease, the record
// access and the session view.
void BM_HelpGetSmallSessionInProcess(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty()) return state.SkipWithError("start failed");
    const Value input(Object{{"sessionId", Value(id)}});
    for (auto _ : state) {
        auto got = native::helpCall(*c.runtime->help(), Context::background(), "nimbra_help_get", input);
        if (!got) return state.SkipWithError("get failed");
    }
}
BENCHMARK(BM_HelpGetSmallSessionInProcess)->Unit(benchmark::kMicrosecond);

void BM_HelpPauseLargeSession(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty() || !enlarge(*c.runtime->help(), id, 500 * 1024)) return state.SkipWithError("setup failed");
    int64_t revision = 2;
    for (auto _ : state) {
        const std::string arguments = R"({"sessionId":")" + id + R"(","expectedRevision":)" +
                                      std::to_string(revision++) + R"(,"state":"paused"})";
        Value result = client.call("nimbra_help_pause", arguments.c_str());
        if (result.find("isError")) return state.SkipWithError("pause failed");
    }
}
BENCHMARK(BM_HelpPauseLargeSession)->Unit(benchmark::kMillisecond);

// The same pause without the MCP server around it.
void BM_HelpPauseLargeSessionInProcess(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty() || !enlarge(*c.runtime->help(), id, 500 * 1024)) return state.SkipWithError("setup failed");
    int64_t revision = 2;
    for (auto _ : state) {
        const Value input(Object{{"sessionId", Value(id)},
                                 {"expectedRevision", Value(static_cast<long long>(revision++))},
                                 {"state", Value("paused")}});
        auto paused = native::helpCall(*c.runtime->help(), Context::background(), "nimbra_help_pause", input);
        if (!paused) return state.SkipWithError("pause failed");
    }
}
BENCHMARK(BM_HelpPauseLargeSessionInProcess)->Unit(benchmark::kMillisecond);


// ---- source queries -------------------------------------------------------------------

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string capsuleItem(int n) {
    const std::string id = "cap-" + std::to_string(n);
    return R"({"type":"capsule","id":")" + id + R"(","ref":{"id":")" + id + R"(","version":")" + kDigest +
           R"("},"sourceVersion":")" + kDigest + R"(","capabilityVerified":false,"source":{"sourceKind":"capsule","id":")" +
           id + R"(","version":")" + kDigest + R"("},"record":{"title":"Retry flaky runners","authorId":"XQID0000000000000000000000000001"}})";
}

// Seeds the capsule search with n items, first..first+n-1.
void seedCapsules(const native::test::ServiceDouble& service, int first, int n) {
    std::string items;
    for (int i = 0; i < n; ++i) items += (i ? "," : "") + capsuleItem(first + i);
    const std::string page = R"({"schemaVersion":2,"capabilityVerified":false,"type":"capsule","checkedAt":1700000000,)"
                             R"("nextCursor":null,"endpoint":")" +
                             service.endpoint() + R"(","items":[)" + items + "]}";
    service.control("/control/answer", R"({"path":"/v2/search/query","body":)" +
                                           *jstext::EncodeJSON(Value(page)) + "}");
}

// A keyword query without a session: two reads, their checks and records.
void BM_HelpKeywordQuery(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    seedCapsules(c.service, 1, 5);
    const Value input(Object{{"query", Value("flaky tests")}});
    for (auto _ : state) {
        auto answer = native::helpCall(*c.runtime->help(), Context::background(), "nimbra_help_query", input);
        if (!answer) return state.SkipWithError(answer.error().text().c_str());
    }
}
BENCHMARK(BM_HelpKeywordQuery)->Unit(benchmark::kMicrosecond);

// The two bare reads of a keyword query, through the same lease calls: the
// difference to the query above is the query's local cost.
void BM_HelpKeywordQueryReadsOnly(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    seedCapsules(c.service, 1, 5);
    auto search = *jstext::DecodeJSON(R"({"type":"capsule","query":{"query":"flaky tests","limit":5}})");
    auto participants = *jstext::DecodeJSON(R"({"query":"flaky tests","limit":5})");
    for (auto _ : state) {
        auto lease = native::beginQuery(*c.runtime->help(), Context::background(), false);
        if (!lease || !lease->call(Context::background(), "/v2/search/query", search) ||
            !lease->call(Context::background(), "/v2/discovery/participants/query", participants))
            return state.SkipWithError("read failed");
    }
}
BENCHMARK(BM_HelpKeywordQueryReadsOnly)->Unit(benchmark::kMicrosecond);

// Recording one request into a session that already holds 200 basis records
// and 32 queries: the request id and its item are already there, so every
// iteration replaces in place and prunes nothing.
void BM_HelpQueryRecordingFullSession(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty()) return state.SkipWithError("start failed");
    auto requestFor = [](int n) {
        char requestId[37];
        std::snprintf(requestId, sizeof requestId, "%08x-0000-4000-8000-000000000000", n + 1);
        return std::string(R"({"requestId":")") + requestId +
               R"(","kind":"search-v2","input":{"type":"capsule","query":{"query":"flaky","limit":20}}})";
    };
    // 32 queries of seven items each, 200 distinct items in all.
    for (int n = 0; n < 32; ++n) {
        seedCapsules(c.service, std::min(n * 7, 193), 7);
        auto input = *jstext::DecodeJSON(R"({"sessionId":")" + id + R"(","requests":[)" + requestFor(n) + "]}");
        if (!native::helpCall(*c.runtime->help(), Context::background(), "nimbra_help_query", input))
            return state.SkipWithError("setup failed");
    }
    seedCapsules(c.service, 193, 7);
    const Value input = *jstext::DecodeJSON(R"({"sessionId":")" + id + R"(","requests":[)" + requestFor(31) + "]}");
    for (auto _ : state) {
        auto answer = native::helpCall(*c.runtime->help(), Context::background(), "nimbra_help_query", input);
        if (!answer) return state.SkipWithError(answer.error().text().c_str());
    }
}
BENCHMARK(BM_HelpQueryRecordingFullSession)->Unit(benchmark::kMillisecond);


// ---- payload validators and offers ---------------------------------------------------------

std::string uuidOf(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// A publication of exactly 100,000 bytes: four eight-segment texts, each
// citing two of eight material descriptors beside six long literal segments.
std::string largePublication() {
    std::string descriptors;
    auto text = [](int first) {
        std::string segments;
        for (int i = 0; i < 6; ++i) segments += R"({"kind":"literal","text":")" + std::string(3500, 'l') + "\"},";
        segments += R"({"kind":"material","materialId":")" + uuidOf(first) + R"("},{"kind":"material","materialId":")" +
                    uuidOf(first + 1) + "\"}";
        return R"({"format":"task-text-v1","segments":[)" + segments + "]}";
    };
    for (int i = 1; i <= 8; ++i)
        descriptors += std::string(i > 1 ? "," : "") + R"({"materialId":")" + uuidOf(i) +
                       R"(","source":{"kind":"forum-post-version","endpoint":"https://forum.test/p","postId":")" +
                       uuidOf(100 + i) + R"(","versionId":")" + uuidOf(200 + i) + R"(","permissionId":")" +
                       uuidOf(300 + i) + R"(","payloadHash":")" + kDigest + R"(","field":"body","start":0,"end":9,)"
                       R"("selectionHash":")" + kDigest + R"("},"textHash":")" + kDigest +
                       R"(","purpose":"task-context","expiresAt":1700000000})";
    std::string payload = R"({"operationId":")" + uuidOf(900) + R"(","taskId":")" + uuidOf(901) +
                          R"(","intent":"stuck","workContext":{"goal":)" + text(1) + R"(,"currentSituation":)" + text(3) +
                          R"(},"title":"Flaky runner","summary":)" + text(5) + R"(,"expectedOutcome":)" + text(7) +
                          R"(,"visibility":"Public","collaboration":"open-assistance","materials":[)" + descriptors + "]}";
    payload.resize(taskmaterials::kMaxPayloadBytes, ' ');
    return payload;
}

void BM_HelpValidateLargePublication(benchmark::State& state) {
    const std::string payload = largePublication();
    if (!taskmaterials::ParseHelpPayload("publish-task", payload)) return state.SkipWithError("refused");
    for (auto _ : state) benchmark::DoNotOptimize(taskmaterials::ParseHelpPayload("publish-task", payload));
}
BENCHMARK(BM_HelpValidateLargePublication)->Unit(benchmark::kMicrosecond);

// A grant of exactly 40,000 bytes: eight materials of 4,000 code points.
void BM_HelpValidateLargeGrant(benchmark::State& state) {
    std::string materials;
    for (int i = 1; i <= 8; ++i)
        materials += std::string(i > 1 ? "," : "") + R"({"id":")" + uuidOf(i) + R"(","label":" Notes ",)"
                     R"("mediaType":"text/plain","content":")" + std::string(4000, 'c') + "\"}";
    std::string payload = R"({"schemaVersion":2,"id":")" + uuidOf(1) + R"(","taskId":")" + uuidOf(2) +
                          R"(","participationId":")" + uuidOf(3) +
                          R"(","participantId":"XQID0000000000000000000000000001","scopeVersion":1,"scopeEventId":")" +
                          uuidOf(4) + R"(","expiresAt":1700000000,"materials":[)" + materials + "]}";
    payload.resize(context::kMaxPayloadBytes, ' ');
    if (!context::ParseHelpPayload("context-grant", payload)) return state.SkipWithError("refused");
    for (auto _ : state) benchmark::DoNotOptimize(context::ParseHelpPayload("context-grant", payload));
}
BENCHMARK(BM_HelpValidateLargeGrant)->Unit(benchmark::kMicrosecond);

// Composing 32 offers of range(0) keys each on a session holding 200 basis
// records. With 32 keys the 1,024 record copies pass the session's size
// limit: all the work is done and the write is refused
// (help_local_storage_full), which is the case measured there.
void BM_HelpCompose32Offers(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty()) return state.SkipWithError("start failed");
    auto run = [&](std::string_view tool, const std::string& json) {
        return native::helpCall(*c.runtime->help(), Context::background(), tool, *jstext::DecodeJSON(json));
    };
    // Ten queries of twenty items: 200 observed records.
    for (int n = 0; n < 10; ++n) {
        seedCapsules(c.service, n * 20, 20);
        if (!run("nimbra_help_query", R"({"sessionId":")" + id + R"(","requests":[{"requestId":")" + uuidOf(n + 1) +
                                          R"(","kind":"search-v2","input":{"type":"capsule","query":{"query":"f","limit":20}}}]})"))
            return state.SkipWithError("setup failed");
    }
    auto session = run("nimbra_help_get", R"({"sessionId":")" + id + R"("})");
    if (!session) return state.SkipWithError("get failed");
    const Array& basis = session->find("basis")->array();
    std::string offers;
    for (int o = 0; o < 32; ++o) {
        std::string keys;
        for (int k = 0; k < state.range(0); ++k) keys += std::string(k ? ",\"" : "\"") + *basis[(o * 6 + k) % 200].findString("key") + "\"";
        offers += std::string(o ? "," : "") + R"({"id":")" + uuidOf(1000 + o) +
                  R"(","path":"capsule-or-history","helpDescription":"Reuse it","userFacingReason":"Same runner",)"
                  R"("participants":[],"interventionKinds":[],"basisKeys":[)" + keys +
                  R"(],"environmentDifferences":[],"conditions":[]})";
    }
    int64_t revision = std::stoll(session->find("revision")->number().text);
    for (auto _ : state) {
        auto composed = run("nimbra_help_compose", R"({"sessionId":")" + id + R"(","expectedRevision":)" +
                                                       std::to_string(revision++) + R"(,"offers":[)" + offers + "]}");
        if (!composed && composed.error().code() != "help_local_storage_full")
            return state.SkipWithError(composed.error().text().c_str());
        if (!composed) --revision;
    }
}
BENCHMARK(BM_HelpCompose32Offers)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// ---- help actions -------------------------------------------------------------------

std::string publicationRequest(int n) {
    return R"({"title":"Flaky runner )" + std::to_string(n) +
           R"(","summary":"The runner dies","goal":"Fix CI","currentSituation":"Fails"})";
}

// Preparing a publication request on a session holding 128 publish-task
// references: the reuse walk reads every record and matches the last one,
// so only the reference is rewritten.
void BM_HelpPrepareRequestOn128References(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    const std::string id = startSession(client);
    if (id.empty()) return state.SkipWithError("start failed");
    auto prepare = [&](int n) {
        return native::helpCall(*c.runtime->help(), Context::background(), "nimbra_help_prepare_action",
                                *jstext::DecodeJSON(R"({"sessionId":")" + id + R"(","kind":"publish-task","request":)" +
                                                    publicationRequest(n) + "}"));
    };
    for (int n = 0; n < 128; ++n)
        if (auto made = prepare(n); !made) return state.SkipWithError(made.error().text().c_str());
    for (auto _ : state) {
        auto again = prepare(127);
        if (!again) return state.SkipWithError(again.error().text().c_str());
    }
}
BENCHMARK(BM_HelpPrepareRequestOn128References)->Unit(benchmark::kMillisecond);

// A session linked to a task the double answers, and the task event to describe.
struct TaskEventBench {
    std::string session;
    Value record;
    Value input;
};
Result<TaskEventBench> taskEventBench(bench::Connected& c, native::testing::TestClient& client) {
    TaskEventBench b;
    b.session = startSession(client);
    const std::string task = uuidOf(2);
    auto lease = TRY(native::beginQuery(*c.runtime->help(), Context::background(), false));
    b.record = TRY(lease.update(Context::background(), b.session, std::nullopt, [&](Value& record) -> Result<void> {
        record.object().insert_or_assign("taskId", Value(task));
        return {};
    }));
    const std::string document = R"({"schemaVersion":2,"taskId":")" + task +
                                 R"(","version":3,"requesterId":"XQID0000000000000000000000000005","caseId":null,)"
                                 R"("paused":false,"state":"open","participations":[],"contacts":{"responses":{"invitations":[]}}})";
    c.service.control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + task + R"(","body":)" +
                                             *protocol::Encode(Value(document)) + "}");
    const std::string payload = R"({"taskId":")" + task + R"(","event":{"eventId":")" + uuidOf(1) +
                                R"(","expectedTaskVersion":3,"kind":"invite","recipientId":"XQID0000000000000000000000000009","note":"n","expiresAt":9}})";
    b.input = Value(Object{{"kind", Value("task-event")}, {"payloadJson", Value(payload)}});
    return b;
}

// Describing an invitation: the task read and every check around it.
void BM_HelpDescribeTaskEvent(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    auto b = taskEventBench(c, client);
    if (!b) return state.SkipWithError(b.error().text().c_str());
    for (auto _ : state) {
        auto lease = native::beginQuery(*c.runtime->help(), Context::background(), false);
        auto described = lease ? lease->describe(Context::background(), b->record, b->input)
                               : Result<Value>(std::unexpected(lease.error()));
        if (!described) return state.SkipWithError(described.error().text().c_str());
    }
}
BENCHMARK(BM_HelpDescribeTaskEvent)->Unit(benchmark::kMicrosecond);

// The task read alone, under a lease as describe makes it.
void BM_HelpTaskRead(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    auto b = taskEventBench(c, client);
    if (!b) return state.SkipWithError(b.error().text().c_str());
    for (auto _ : state) {
        auto lease = native::beginQuery(*c.runtime->help(), Context::background(), false);
        auto read = lease ? lease->task(Context::background(), uuidOf(2)) : Result<Value>(std::unexpected(lease.error()));
        if (!read) return state.SkipWithError(read.error().text().c_str());
    }
}
BENCHMARK(BM_HelpTaskRead)->Unit(benchmark::kMicrosecond);

// ---- executing and refreshing ------------------------------------------------------

using benchClock = std::chrono::steady_clock;

double medianOf(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double microseconds(benchClock::time_point from, benchClock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The selection record with the consent scope, so that consents are signed,
// and publications that need a consent the double signed.
bool allowConsents(bench::Connected& c) {
    native::test::SeedOptions options;
    options.permissionScopes = {"history", "binding", "consent"};
    c.seeded = c.service.seed(c.dir.path, options);
    c.service.control("/control/state", R"({"checkTaskConsents":true})");
    return c.runtime->Restore(Context::background()).has_value();
}

// The double's log entries since before, and those of them that read a receipt.
std::pair<std::size_t, std::size_t> loggedSince(bench::Connected& c, std::size_t before) {
    const Value log = c.service.log();
    std::size_t receipts = 0;
    for (std::size_t i = before; i < log.array().size(); ++i)
        receipts += log.array()[i].find("path")->string().ends_with("/receipt");
    return {log.array().size() - before, receipts};
}

// One receipt read as the bare request the measured calls are set against.
const Value& bareReceipt() {
    static const Value body(Object{{"taskId", Value(uuidOf(1))},
                                   {"eventId", Value(uuidOf(1))},
                                   {"payloadHash", Value(std::string(kDigest))}});
    return body;
}

// One execute of a prepared publication after the person's choice (the
// consent and the one write) against as many bare receipt reads as
// requests it made, on the same connection. The double's own work on the
// consent (its signature check) counts as local here. writePairUs is one
// action record write and one session write, of which the execute makes
// two (the move to "submitting" with its mirror, and the outcome with its
// mirror) besides the consent's own journal.
void BM_HelpExecuteOverBareCalls(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty() || !allowConsents(c))
        return state.SkipWithError(why.empty() ? "no consent scope" : why.c_str());
    native::testing::TestClient client(c.server->server());
    native::NativeHelp& help = *c.runtime->help();
    const Context ctx = Context::background();
    std::vector<double> bare, executed, writePairs;
    double requests = 0;
    int n = 0;
    const native::helpActionChange unchanged = [](std::optional<Value> current) -> Result<std::optional<Value>> {
        return current;
    };
    for (auto _ : state) {
        const std::string id = startSession(client);
        auto preview = native::helpCall(help, ctx, "nimbra_help_prepare_action",
                                        *jstext::DecodeJSON(R"({"sessionId":")" + id + R"(","kind":"publish-task","request":)" +
                                                            publicationRequest(n++) + "}"));
        if (!preview) return state.SkipWithError(preview.error().text().c_str());
        const Value input(Object{{"operationId", *preview->find("operationId")},
                                 {"payloadHash", *preview->find("payloadHash")}});
        auto lease = native::beginQuery(help, ctx, false);
        if (!lease) return state.SkipWithError(lease.error().text().c_str());
        const std::size_t before = c.service.log().array().size();
        auto t0 = benchClock::now();
        auto done = lease->executeAction(ctx, id, input, lease->scope);
        auto t1 = benchClock::now();
        if (!done || done->find("receipt") == nullptr)
            return state.SkipWithError(done ? "not acknowledged" : done.error().text().c_str());
        const std::size_t made = loggedSince(c, before).first;
        requests = static_cast<double>(made);
        auto t2 = benchClock::now();
        for (std::size_t i = 0; i < made; ++i)
            if (!c.runtime->connection().Call(ctx, "/v2/tasks/receipt", bareReceipt(), {}))
                return state.SkipWithError("a bare call failed");
        auto t3 = benchClock::now();
        if (!lease->operation(ctx, id, *preview->findString("operationId"), &unchanged) ||
            !lease->update(ctx, id, std::nullopt, [](Value&) -> Result<void> { return {}; }))
            return state.SkipWithError("a record write failed");
        auto t4 = benchClock::now();
        executed.push_back(microseconds(t0, t1));
        bare.push_back(microseconds(t2, t3));
        writePairs.push_back(microseconds(t3, t4));
    }
    const double executeUs = medianOf(executed), bareUs = medianOf(bare);
    state.counters["writePairUs"] = medianOf(writePairs);
    state.counters["executeUs"] = executeUs;
    state.counters["bareUs"] = bareUs;
    state.counters["requests"] = requests;
    state.counters["localUs"] = executeUs - bareUs;
}
BENCHMARK(BM_HelpExecuteOverBareCalls)->Unit(benchmark::kMillisecond)->Iterations(40);

// A refresh of a session holding 32 unsettled publications and 10 unsettled
// actions whose writes never arrived: each is settled "absent" by one receipt
// read, set against as many bare receipt reads. Before every refresh the
// 42 are made unsettled again (not measured). sessionWrites is how far the
// refresh raised the session's revision; each action's outcome also
// rewrites its own record.
void BM_HelpRefresh32PublicationsAnd10Actions(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::testing::TestClient client(c.server->server());
    native::NativeHelp& help = *c.runtime->help();
    const Context ctx = Context::background();
    const std::string id = startSession(client);
    std::vector<std::string> actions;
    for (int n = 0; n < 10; ++n) {
        auto preview = native::helpCall(help, ctx, "nimbra_help_prepare_action",
                                        *jstext::DecodeJSON(R"({"sessionId":")" + id + R"(","kind":"publish-task","request":)" +
                                                            publicationRequest(n) + "}"));
        if (!preview) return state.SkipWithError(preview.error().text().c_str());
        actions.push_back(*preview->findString("operationId"));
    }
    const native::helpActionChange unknown = [](std::optional<Value> current) -> Result<std::optional<Value>> {
        if (!current) return std::unexpected(fault::Error("help_action_unavailable", 409));
        Value record = std::move(*current);
        record.object().insert_or_assign("state", Value("unknown"));
        return std::optional<Value>(std::move(record));
    };
    auto reopen = [&](native::helpLease& lease) -> Result<void> {
        for (const std::string& op : actions) TRY(lease.operation(ctx, id, op, &unknown));
        TRY(lease.update(ctx, id, std::nullopt, [&](Value& record) -> Result<void> {
            Array linked;
            for (int i = 0; i < 32; ++i)
                linked.push_back(Value(Object{{"operationId", Value(uuidOf(500 + i))},
                                              {"taskId", Value(uuidOf(600 + i))},
                                              {"payloadHash", Value(std::string(kDigest))},
                                              {"state", Value("unknown")},
                                              {"checkedAt", Value(1)}}));
            record.object().insert_or_assign("linkedOperations", Value(std::move(linked)));
            for (Value& row : record.find("actionOperations")->array())
                row.object().insert_or_assign("state", Value("unknown"));
            return {};
        }));
        return {};
    };
    std::vector<double> bare, refreshed;
    double requests = 0, receipts = 0, sessionWrites = 0;
    for (auto _ : state) {
        auto lease = native::beginQuery(help, ctx, false);
        if (!lease) return state.SkipWithError(lease.error().text().c_str());
        if (auto reopened = reopen(*lease); !reopened) return state.SkipWithError(reopened.error().text().c_str());
        auto opened = lease->get(ctx, id);
        if (!opened) return state.SkipWithError(opened.error().text().c_str());
        const std::size_t before = c.service.log().array().size();
        auto t0 = benchClock::now();
        auto done = lease->refresh(ctx, id);
        auto t1 = benchClock::now();
        if (!done) return state.SkipWithError(done.error().text().c_str());
        sessionWrites = static_cast<double>(protocol::TruncatedInteger(done->find("session")->find("revision")) -
                                            protocol::TruncatedInteger(opened->find("revision")));
        if (done->find("reconciliation")->find("operations")->array().size() != 42)
            return state.SkipWithError("not every operation was settled");
        const auto [made, read] = loggedSince(c, before);
        requests = static_cast<double>(made);
        receipts = static_cast<double>(read);
        auto t2 = benchClock::now();
        for (std::size_t i = 0; i < made; ++i)
            if (!c.runtime->connection().Call(ctx, "/v2/tasks/receipt", bareReceipt(), {}))
                return state.SkipWithError("a bare call failed");
        auto t3 = benchClock::now();
        refreshed.push_back(microseconds(t0, t1));
        bare.push_back(microseconds(t2, t3));
    }
    const double refreshUs = medianOf(refreshed), bareUs = medianOf(bare);
    state.counters["refreshUs"] = refreshUs;
    state.counters["bareUs"] = bareUs;
    state.counters["requests"] = requests;
    state.counters["receiptReads"] = receipts;
    state.counters["sessionWrites"] = sessionWrites;
    state.counters["localUs"] = refreshUs - bareUs;
}
BENCHMARK(BM_HelpRefresh32PublicationsAnd10Actions)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
