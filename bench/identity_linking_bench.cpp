// Identity linking, local work only: the exact intent text and full check of
// an identity group intent of 8 members and 100 source references, and the
// local share of a link execution (the intent signed with the device key,
// then its operation record journalled before anything would be sent).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "identityformat/sign.h"
#include "native/identity/identity_groups.h"
#include "native/store/native_record.h"
#include "native/store/store.h"

namespace {

using namespace nimbra;
using protocol::Array;
using protocol::Object;
using protocol::Value;

std::string member(int i) {
    return "XQID10" + std::string(25, 'A') + "0123456789ABCDEF"[i];
}

std::string uuid(int i) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
    return text;
}

Value largeIntent() {
    Array members, sources;
    for (int i = 0; i < 8; ++i) members.push_back(Value(member(i)));
    for (int i = 0; i < 100; ++i)
        sources.push_back(Value(Object{{"originalSubjectId", member(i % 8)},
                                       {"sourceHash", std::string(64, "0123456789abcdef"[i % 16])},
                                       {"version", i + 1},
                                       {"caseId", uuid(1000 + i)},
                                       {"id", uuid(i + 1)},
                                       {"kind", i % 2 ? "case-event" : "configuration"}}));
    return Value(Object{{"accessGranted", false},
                        {"capabilityMerged", false},
                        {"purpose", "canonical-display-only"},
                        {"attributionCorrections", Value(Array{})},
                        {"sourceRefs", Value(std::move(sources))},
                        {"viewers", Value(Array{Value(member(0))})},
                        {"visibility", "Private"},
                        {"canonicalDisplayId", member(0)},
                        {"memberIds", Value(std::move(members))},
                        {"kind", "create"},
                        {"expiresAt", 1'700'003'600},
                        {"issuedAt", 1'700'000'000},
                        {"previousOperationId", nullptr},
                        {"expectedVersion", 0},
                        {"endpoint", "https://service.example"},
                        {"groupId", uuid(9001)},
                        {"operationId", uuid(9002)},
                        {"schemaVersion", 2}});
}

void BM_GroupIntentText(benchmark::State& state) {
    const Value intent = largeIntent();
    for (auto _ : state) {
        auto text = native::groupIntentText(intent);
        if (!text) state.SkipWithError(text.error().text().c_str());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_GroupIntentText)->Unit(benchmark::kMillisecond);

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-link-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_LinkExecuteLocal(benchmark::State& state) {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    auto key = identityformat::PrivateKey::fromSeed(seed);
    const std::string payload =
        R"({"version":1,"id":"11111111-1111-4111-8111-111111111111","action":"identity.link",)"
        R"("subjectId":"XQID10AAAAAAAAAAAAAAAAAAAAAAAAAA","bindingId":"22222222-2222-4222-8222-222222222222",)"
        R"("endpoint":"https://service.example","providerId":"nimbra","issuer":"https://www.service.example",)"
        R"("externalSubject":"person-1","clientId":"nimbra-native-client",)"
        R"("authentication":"oidc-authorization-code-pkce-s256-id-token-signature","verifiedAt":1700000000,)"
        R"("issuedAt":1700000001,"expiresAt":1700000300,"nimbraAuthorization":false})";
    Directory dir;
    auto store = native::NewStore(dir.path, "https://service.example");
    if (!key || !store) {
        state.SkipWithError("no key or store");
        return;
    }
    auto ctx = Context::background();
    for (auto _ : state) {
        auto signedText = identityformat::SignIdentityPayload(*key, payload, "nimbra-identity-link+jws");
        if (!signedText) state.SkipWithError(signedText.error().text().c_str());
        const Value record(Object{{"id", "11111111-1111-4111-8111-111111111111"},
                                  {"action", "link"},
                                  {"request", Value(Object{{"id", "11111111-1111-4111-8111-111111111111"},
                                                           {"signed", *signedText}})},
                                  {"state", "submitting"}});
        auto written = store->With(ctx, native::Access::Write, [&](const std::string& d) -> Result<void> {
            return native::uploadNativeRecordWithin(d, "native-account-link:bench", record);
        });
        if (!written) state.SkipWithError(written.error().text().c_str());
    }
}
BENCHMARK(BM_LinkExecuteLocal)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
