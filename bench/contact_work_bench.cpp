// Contact work: the check of a maximal send event, and a response
// preparation whose open-operation walk reads 256 open index entries, on one
// live connection to the double.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/connected_server.h"
#include "chat/contact_schema.h"
#include "identityformat/sign.h"
#include "native/work/capsule_work.h"
#include "native/work/contact_work.h"

namespace {

using namespace nimbra;
using protocol::Array;
using protocol::Object;
using protocol::Value;

constexpr const char* kId = "1c000000-0000-4000-8000-000000000001";
constexpr const char* kMember = "XQID2AAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kContact = "2d000000-0000-4000-8000-000000000001";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Every text at its longest in CJK code points, 16 tags in each list and
// white space to trim around each.
std::string maximalSend() {
    std::string tags;
    for (int i = 0; i < 16; ++i) tags += std::string(i ? "," : "") + "\" " + repeat("标", 80) + " \"";
    return std::string(R"({"operationId":")") + kId + R"(","contactId":")" + kId +
           R"(","expectedRevision":0.0,"kind":"send","recipientId":")" + kMember +
           R"(","purpose":"recruitment","context":{"kind":"ephemeral","title":" )" + repeat("题", 120) +
           R"( ","functions":[)" + tags + R"(],"technologies":[)" + tags +
           R"(]},"opportunityRef":{"sourceKind":"recruitment","subjectId":")" + kMember + R"(","projectId":")" + kId +
           R"(","recruitmentId":")" + kId + R"(","eventId":")" + kId + R"("},"roomTitle":" )" + repeat("房", 120) +
           R"( ","note":" )" + repeat("说", 2000) + R"( "})";
}

void BM_ParseMaximalSendEvent(benchmark::State& state) {
    const std::string event = maximalSend();
    for (auto _ : state) {
        auto parsed = chat::parseContactEvent(event);
        if (!parsed) return state.SkipWithError(parsed.error().text().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["bytes"] = static_cast<double>(event.size());
}
BENCHMARK(BM_ParseMaximalSendEvent)->Unit(benchmark::kMicrosecond);

// The strict decoding alone of the same bytes: the floor of the check.
void BM_DecodeMaximalSendEvent(benchmark::State& state) {
    const std::string event = maximalSend();
    for (auto _ : state) benchmark::DoNotOptimize(protocol::Parse(event, {.strict = true}));
}
BENCHMARK(BM_DecodeMaximalSendEvent)->Unit(benchmark::kMicrosecond);

std::string uuid(int n) {
    char out[40];
    std::snprintf(out, sizeof out, "3e000000-0000-4000-8000-%012d", n);
    return out;
}

// A decline prepared while the index lists 256 open sends to other
// contacts: each iteration's record is then settled and the index put back,
// outside the timing.
void BM_ResponsePrepareOver256Open(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    const std::string& owner = c.seeded.subject;
    c.service.control("/control/state",
                      std::string(R"({"contacts":{"contacts":{")") + kContact + R"(":{"contactId":")" + kContact +
                          R"(","initiatorId":")" + kMember + R"(","recipientId":")" + owner +
                          R"(","state":"sent","revision":1,"purpose":"reuse","events":[{"kind":"send","operationId":")" +
                          kId + R"(","subjectId":")" + kMember +
                          R"(","revision":1,"contentUnavailable":false,"roomTitle":"缓存修复","note":"你好"}]}}}})");
    native::NativeContactWork work(c.runtime);
    const Context ctx = Context::background();
    auto leased = work.begin(ctx);
    if (!leased) return state.SkipWithError(leased.error().text().c_str());
    const Context& op = leased->operation.context();
    const native::nativeIdentityLease& lease = leased->lease;
    Array listed;
    for (int i = 0; i < 256; ++i) {
        const std::string handle = uuid(i);
        const std::string payload = std::string(R"({"operationId":")") + uuid(1000 + i) + R"(","contactId":")" +
                                    uuid(2000 + i) + R"(","expectedRevision":0,"kind":"send"})";
        Object record{{"handle", Value(handle)},
                      {"subjectId", Value(owner)},
                      {"owner", Value(native::capsuleWorkOwner(lease))},
                      {"action", Value("send")},
                      {"state", Value("unknown")},
                      {"approved", Value(true)},
                      {"payloadJson", Value(payload)},
                      {"payloadHash", Value(identityformat::Digest(payload))}};
        if (!lease.updateAny(op, native::contactWorkKey(lease, handle),
                             [&](std::optional<Value>) -> Result<Value> { return Value(record); }))
            return state.SkipWithError("seeding a record failed");
        listed.emplace_back(handle);
    }
    const Value index(std::move(listed));
    const Value input(Object{{"action", Value("decline")}, {"contactId", Value(kContact)}, {"note", Value("")}});
    for (auto _ : state) {
        state.PauseTiming();
        if (!lease.updateAny(op, native::contactWorkKey(lease, "index"),
                             [&](std::optional<Value>) -> Result<Value> { return index; }))
            return state.SkipWithError("resetting the index failed");
        state.ResumeTiming();
        auto preview = work.prepare(op, lease, input);
        state.PauseTiming();
        if (!preview) return state.SkipWithError(preview.error().text().c_str());
        const std::string handle = preview->find("handle")->string();
        auto record = work.load(op, lease, handle, false);
        if (!record) return state.SkipWithError(record.error().text().c_str());
        record->object().insert_or_assign("state", Value("canceled"));
        auto done = work.save(op, lease, *record);
        if (!done) return state.SkipWithError("settling the record failed");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ResponsePrepareOver256Open)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
