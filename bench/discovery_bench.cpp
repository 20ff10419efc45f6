// Network discovery of a root-pinned network with a keyring of 32 keys
// against the service double on loopback, and the keyring check alone
// (signature, key entries, state file read and rewrite).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "native/discovery/discovery.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;

constexpr std::string_view kNetwork = "https://service.test";

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-discovery-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The double, a root key and a published keyring of 32 keys and manifest.
struct Network {
    native::test::ServiceDouble service;
    std::string keyring;  // the signed text
    native::Pin root;

    bool ready() {
        if (!service.running()) return false;
        service.control("/control/key", R"({"kid":"root-1"})");
        std::string keys = R"({"kid":"double-1"})";
        for (int i = 1; i < 32; ++i) keys += R"(,{"kid":"key-)" + std::to_string(i) + R"("})";
        const std::string keyringText = R"({"endpoint":"https://service.test","sequence":1,"keys":[)" + keys + "]}";
        keyring = *service.control("/control/keyring", keyringText).findString("token");
        service.control("/control/publish", R"({"host":"service.test","path":")" +
                                                std::string(native::kKeyringPath) + R"(","keyring":)" + keyringText + "}");
        service.control("/control/publish", R"({"host":"service.test","path":")" +
                                                std::string(native::kManifestPath) +
                                                R"(","manifest":{"endpoint":"https://service.test"}})");
        const Value keysNow = service.controlGet("/control/keys");
        root = native::Pin{.publicKeyPem = *keysNow.find("keys")->find("root-1")->findString("publicKeyPem"),
                           .notBefore = 0,
                           .notAfter = 9'000'000'000};
        return true;
    }
};

bool skipWithoutDouble(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return true;
    }
    return false;
}

void BM_DiscoveryWith32Keys(benchmark::State& state) {
    if (skipWithoutDouble(state)) return;
    Network network;
    if (!network.ready()) return state.SkipWithError("the service double did not start");
    Directory dir;
    native::Configuration c;
    c.version = 2;
    c.endpoint = std::string(kNetwork);
    c.website = "https://www.service.test";
    c.dataDirectory = dir.path + "/data";
    c.rootPins = {{"root-1", network.root}};
    c.trustDirectory = dir.path + "/trust";
    auto runtime = *native::NewRuntime(*native::NewStore(c.dataDirectory, c.endpoint), c,
                                       native::ConnectionOptions{.HTTPClient = network.service.client()});
    auto client = *native::connectionClient(network.service.client());
    auto fetch = [&](const Context& ctx, const std::string& url) -> Result<std::string> {
        native::HTTPRequest get{.method = "GET",
                                .url = network.service.endpoint() + url.substr(kNetwork.size()),
                                .headers = {"Accept: application/json"},
                                .limit = native::kDiscoveryDocumentBytes};
        auto answer = native::exchange(client, ctx, std::chrono::steady_clock::now() + std::chrono::seconds(5), get);
        if (!answer || answer->status != 200) return failPlain("fetch failed");
        return answer->body;
    };
    for (auto _ : state) {
        auto found = runtime->discoverWith(Context::background(), fetch);
        if (!found) return state.SkipWithError(found.error().text().c_str());
    }
}
BENCHMARK(BM_DiscoveryWith32Keys)->Unit(benchmark::kMillisecond);

void BM_KeyringCheck32Keys(benchmark::State& state) {
    if (skipWithoutDouble(state)) return;
    Network network;
    if (!network.ready()) return state.SkipWithError("the service double did not start");
    Directory dir;
    const std::map<std::string, native::Pin> roots{{"root-1", network.root}};
    auto now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    for (auto _ : state) {
        auto trust = native::discoveryKeyring(dir.path + "/trust", std::string(kNetwork), network.keyring, roots, now);
        if (!trust) return state.SkipWithError(trust.error().text().c_str());
        benchmark::DoNotOptimize(trust);
    }
}
BENCHMARK(BM_KeyringCheck32Keys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
