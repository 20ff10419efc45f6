// The reputation and hub families: the evaluate check with maximal evidence
// (the generic input check with the qualification query check, and the query
// check alone), and the local cost of one hub tool call over a bare service
// call on the same live connection to the service double.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/connected_server.h"
#include "jstext/jstext.h"
#include "native/server/tool_server.h"
#include "native/remote/remote_hub.h"
#include "native/remote/remote_reputation.h"
#include "native/contract/contract_schema.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"
#include "qualification/qualification.h"

namespace {

using namespace nimbra;
using protocol::Value;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

std::string uuids(int n, int from) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", from + i);
        out += std::string(i ? "," : "") + "\"" + id + "\"";
    }
    return out + "]";
}

// An evaluate input with 32 participations, 32 external reviews, 32 capsule
// uses, 16 proofs and 16 assistance records.
std::string maximalEvaluate() {
    std::string reviews = "[";
    for (int i = 0; i < 32; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "123e4567-e89b-42d3-a456-%012d", 500 + i);
        reviews += std::string(i ? "," : "") + R"({"id":")" + id + R"(","version":)" + std::to_string(i + 1) + "}";
    }
    reviews += "]";
    return std::string(R"({"taskId":")") + kId + R"(","subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR",)" +
           R"("policyId":"default","policyVersion":"3","capabilityId":"ci/flaky","includeSimulation":true,)" +
           R"("evidence":{"participationIds":)" + uuids(32, 0) + R"(,"externalReviewRefs":)" + reviews +
           R"(,"capsuleUseIds":)" + uuids(32, 100) + R"(,"proofIds":)" + uuids(16, 200) +
           R"(,"assistanceIds":)" + uuids(16, 300) + R"(,"calculationGrantId":")" + kId + R"("}})";
}

// The whole check of the tool: copy, defaults, schema, then the query check.
void BM_EvaluateInputCheckMaximal(benchmark::State& state) {
    const auto input = *jstext::DecodeJSON(maximalEvaluate());
    for (auto _ : state) {
        auto checked = native::remoteReputationInput(native::remoteReputationContract(),
                                                     "nimbra_qualification_v2_evaluate", input);
        if (!checked) state.SkipWithError(checked.error().text().c_str());
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_EvaluateInputCheckMaximal)->Unit(benchmark::kMicrosecond);

// Its parts: the schema validation of the defaulted copy, and the copy itself.
void BM_EvaluateSchemaValidationMaximal(benchmark::State& state) {
    const auto input = *jstext::DecodeJSON(maximalEvaluate());
    const auto* entry = native::remoteReputationContract().find("nimbra_qualification_v2_evaluate");
    for (auto _ : state) {
        auto checked = native::remoteValidate(entry->compiled, input, "x");
        if (!checked) state.SkipWithError("refused");
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_EvaluateSchemaValidationMaximal)->Unit(benchmark::kMicrosecond);

void BM_EvaluateCopyMaximal(benchmark::State& state) {
    const auto input = *jstext::DecodeJSON(maximalEvaluate());
    for (auto _ : state) {
        auto copy = jstext::DecodeJSON(*jstext::EncodeJSON(input));
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_EvaluateCopyMaximal)->Unit(benchmark::kMicrosecond);

void BM_EvaluateDefaultsMaximal(benchmark::State& state) {
    const auto input = *jstext::DecodeJSON(maximalEvaluate());
    const auto* entry = native::remoteReputationContract().find("nimbra_qualification_v2_evaluate");
    for (auto _ : state) {
        Value copy = input;
        native::remoteDefaults(entry->schema, copy);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_EvaluateDefaultsMaximal)->Unit(benchmark::kMicrosecond);

void BM_ParseQueryV2Maximal(benchmark::State& state) {
    const std::string text = maximalEvaluate();
    for (auto _ : state) {
        auto checked = qualification::ParseQueryV2(text);
        if (!checked) state.SkipWithError("refused");
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_ParseQueryV2Maximal)->Unit(benchmark::kMicrosecond);

// One hub tool call (MCP framing, strict decoding, the normaliser, the scope
// read, the runtime's gate, the request and the presented answer) against the
// bare request on the same live connection, in alternating pairs. Counters:
// the medians of each and their difference, the call's local overhead.
void BM_HubToolCallOverBareSend(benchmark::State& state) {
    bench::measureCallOverBareSend(state, "nimbra_hub_memberships", std::string(R"({"hubId":")") + kId + R"("})",
                                   "/v2/hubs/memberships", Value(protocol::Object{{"hubId", kId}, {"limit", 20}}));
}
BENCHMARK(BM_HubToolCallOverBareSend)->Unit(benchmark::kMicrosecond)->Iterations(400);

// The family's own local step of that call: strict decoding and the normaliser.
void BM_HubNormalize(benchmark::State& state) {
    const std::string arguments = std::string(R"({"hubId":")") + kId + R"("})";
    for (auto _ : state) {
        auto input = protocol::Decode<Value>(arguments);
        auto normalised = native::remoteHubNormalize("nimbra_hub_memberships", *input);
        if (!normalised) state.SkipWithError(normalised.error().text().c_str());
        benchmark::DoNotOptimize(normalised);
    }
}
BENCHMARK(BM_HubNormalize);

}  // namespace

BENCHMARK_MAIN();
