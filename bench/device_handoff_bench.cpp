// A device handoff against the service double on loopback, step by step: the
// new device's offer (control read, key, records), the controlling device's
// approval (control read, challenge, signature, journal) and the new
// device's acceptance (control read, challenge, commit, control read,
// activation). Each step's time is a counter; the iteration time is their sum.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "native/choice/choice_scope.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;
using Clock = std::chrono::steady_clock;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-handoff-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

native::test::ServiceDouble& service() {
    static native::test::ServiceDouble double_;
    return double_;
}

std::shared_ptr<native::Runtime> runtimeIn(const std::string& dir) {
    native::Configuration config;
    config.version = 2;
    config.endpoint = service().endpoint();
    config.website = "https://www.service.test";
    config.dataDirectory = dir;
    config.trustedKeys = service().pins();
    auto made = native::NewRuntime(*native::NewStore(dir, config.endpoint), config,
                                   native::ConnectionOptions{.HTTPClient = service().client()});
    return made ? *made : nullptr;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_OfferApproveAccept(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty() || !service().running()) {
        state.SkipWithError(why.empty() ? service().error().c_str() : why.c_str());
        return;
    }
    const Context ctx = Context::background();
    double offerMs = 0, approveMs = 0, acceptMs = 0;
    for (auto _ : state) {
        Directory a, b;
        auto made = service().control("/control/identity", "{}");
        const std::string subject = made.find("subjectId")->string();
        const Value document(protocol::Object{{"id", subject}, {"genesisProof", *made.find("genesisProof")}});
        native::test::writeFile(native::joinPath(a.path, "nimbra-id.json"), *protocol::Encode(document));
        native::test::writeFile(native::joinPath(a.path, "nimbra-id-private-key.pem"),
                                made.find("privateKeyPem")->string());
        auto controller = runtimeIn(a.path);
        auto fresh = runtimeIn(b.path);
        if (auto connected = controller->ConnectService(ctx); !connected) {
            state.SkipWithError(connected.error().text().c_str());
            return;
        }

        auto start = Clock::now();
        auto offer = fresh->deviceHandoff().OfferReviewed(ctx, subject, *native::choiceScope(ctx, fresh->store()));
        const double offered = since(start);
        if (!offer) {
            state.SkipWithError(offer.error().text().c_str());
            return;
        }
        start = Clock::now();
        auto approval = controller->deviceHandoff().ApproveReviewed(ctx, *protocol::Encode(*offer),
                                                                    *native::choiceScope(ctx, controller->store()));
        const double approved = since(start);
        if (!approval) {
            state.SkipWithError(approval.error().text().c_str());
            return;
        }
        start = Clock::now();
        auto accepted = fresh->deviceHandoff().AcceptReviewed(ctx, *protocol::Encode(*approval),
                                                              *native::choiceScope(ctx, fresh->store()));
        const double acceptedMs = since(start);
        if (!accepted) {
            state.SkipWithError(accepted.error().text().c_str());
            return;
        }
        state.SetIterationTime((offered + approved + acceptedMs) / 1000.0);
        offerMs += offered;
        approveMs += approved;
        acceptMs += acceptedMs;
        controller->Close();
        fresh->Close();
        service().reset();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["offer_ms"] = offerMs / n;
    state.counters["approve_ms"] = approveMs / n;
    state.counters["accept_ms"] = acceptMs / n;
}
BENCHMARK(BM_OfferApproveAccept)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
