// Trust packages: offline verification of a package of 50 copied sources near
// the size limit, the summary of 100 sources, and sealing plus verifying a
// credential companion.
#include <benchmark/benchmark.h>

#include "trustpackages/trust_test_support.h"

namespace {

using namespace nimbra;
using namespace nimbra::trustpackages;
using namespace nimbra::trustpackages::testing;

// Bodies of quotation marks grow fourfold once written into the container
// text; the largest bodies whose objects.json still fits are taken.
Value LargePackage(const Person& signer, const Person& author) {
    for (std::size_t body = 20'000; body > 0; body -= 100) {
        Array sources;
        for (int i = 0; i < 50; ++i) sources.push_back(CopySource(author, signer.subject, 100 + i, std::string(body, '"')));
        if (auto sealed = Sealed(signer, Input(signer, {Claim(1, "large")}, std::move(sources)))) return *sealed;
    }
    std::abort();
}

void BM_VerifyFiftyCopiesNearTheLimit(benchmark::State& state) {
    const Person signer = Person::make("bench-signer"), author = Person::make("bench-author", 3);
    const Value text(*protocol::Encode(LargePackage(signer, author)));
    for (auto _ : state) {
        auto report = Verify(text, VerifyOptions{.Now = kNow});
        if (!report) state.SkipWithError(report.error().text().c_str());
        benchmark::DoNotOptimize(report);
    }
    state.counters["units"] = static_cast<double>(protocol::TextLength(text.string()));
}
BENCHMARK(BM_VerifyFiftyCopiesNearTheLimit)->Unit(benchmark::kMillisecond);

void BM_RenderSummaryOfHundredSources(benchmark::State& state) {
    Array sources;
    for (int i = 0; i < 100; ++i) {
        Value s = i % 2 ? ReferenceSource("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAD", Ref("evidence", i))
                        : CISource("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAD", i, kNow + 86'400);
        sources.push_back(std::move(s));
    }
    const Value objects(Object{{"subjectId", Value("XQID11AAAAAAAAAAAAAAAAAAAAAAAAAA")},
                               {"audience", Value(Object{{"kind", Value("public")}})},
                               {"issuedAt", Value(kNow)},
                               {"expiresAt", Value(kNow + 86'400)},
                               {"claims", Value(Array{Claim(1, "one\ntwo")})},
                               {"sources", Value(std::move(sources))}});
    for (auto _ : state) benchmark::DoNotOptimize(RenderSummary(objects));
}
BENCHMARK(BM_RenderSummaryOfHundredSources)->Unit(benchmark::kMicrosecond);

void BM_SealVCAndVerifyVC(benchmark::State& state) {
    const Person signer = Person::make("bench-vc");
    const Value container = *Sealed(signer, Input(signer, {Claim(1, "claim")}, {}));
    const Value preview = *PrepareVC(container, kNow);
    const std::string token = *SignVC(preview, kNow, KeySigner(signer.key));
    VCVerifyOptions options{.Now = kNow};
    options.TrustedIssuers[*SubjectURI(signer.subject)][signer.key.keyId] = VCIssuerPin{.PublicKeyPEM = signer.key.pem};
    for (auto _ : state) {
        auto bundle = SealVC(preview, token, kNow);
        if (!bundle) state.SkipWithError(bundle.error().text().c_str());
        benchmark::DoNotOptimize(VerifyVC(*bundle, options));
    }
}
BENCHMARK(BM_SealVCAndVerifyVC)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
