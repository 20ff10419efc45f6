// Website connect against the service double on loopback: a request prepared
// and its page served (the control read, the navigation and request records,
// the listener and the first bridge record, then the page load that takes the
// one-time token), and one message round trip through the loopback page
// (a repeated "ready", answered with the state after the lease checks).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "identityformat/sign.h"
#include "native/identity/web_connect.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-webconnect-bench-XXXXXX").string();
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

// One request on a new connection; the whole answer.
std::string roundTrip(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[16384];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return in;
}

// A connected controlling device and its website connect service.
struct Fixture {
    Directory dir;
    std::shared_ptr<native::Runtime> runtime;
    std::unique_ptr<native::NativeWebHandoff> web;
    std::string error;

    Fixture() {
        auto made = service().control("/control/identity", "{}");
        const Value document(protocol::Object{{"id", made.find("subjectId")->string()},
                                              {"genesisProof", *made.find("genesisProof")}});
        native::test::writeFile(native::joinPath(dir.path, "nimbra-id.json"), *protocol::Encode(document));
        native::test::writeFile(native::joinPath(dir.path, "nimbra-id-private-key.pem"),
                                made.find("privateKeyPem")->string());
        native::Configuration config;
        config.version = 2;
        config.endpoint = service().endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir.path;
        config.trustedKeys = service().pins();
        auto built = native::NewRuntime(*native::NewStore(dir.path, config.endpoint), config,
                                        native::ConnectionOptions{.HTTPClient = service().client()});
        if (!built) {
            error = built.error().text();
            return;
        }
        runtime = *built;
        if (auto connected = runtime->ConnectService(Context::background()); !connected) error = connected.error().text();
        web = std::make_unique<native::NativeWebHandoff>(runtime.get());
        web->OpenBrowser = nullptr;
    }
    ~Fixture() {
        if (web) (void)web->Close();
        if (runtime) runtime->Close();
    }

    // Prepares a request and loads its page; the port, page path and cookie.
    struct Page {
        int port = 0;
        std::string base, cookie, id, navigation;
    };
    std::optional<Page> open() {
        Page page;
        page.id = *identityformat::RandomUUID();
        auto view = web->Prepare(Context::background(),
                                 *protocol::Parse(R"({"object":{"kind":"account"},"requestId":")" + page.id + "\"}"));
        if (!view) return std::nullopt;
        const std::string url = *view->findString("url");
        page.port = std::stoi(url.substr(url.find(':', 7) + 1));
        page.base = "/connect/" + page.id;
        page.navigation = *view->findString("navigationId");
        const std::string answer = roundTrip(page.port, "GET " + url.substr(url.find('/', 7)) +
                                                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port) +
                                                           "\r\nConnection: close\r\n\r\n");
        const auto at = answer.find("Set-Cookie: ");
        if (!answer.starts_with("HTTP/1.1 200") || at == std::string::npos) return std::nullopt;
        page.cookie = answer.substr(at + 12, answer.find(';', at) - at - 12);
        return page;
    }
};

bool skipped(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty() || !service().running()) {
        state.SkipWithError(why.empty() ? service().error().c_str() : why.c_str());
        return true;
    }
    return false;
}

void BM_PrepareToPageServed(benchmark::State& state) {
    if (skipped(state)) return;
    Fixture fixture;
    if (!fixture.error.empty()) {
        state.SkipWithError(fixture.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!fixture.open()) {
            state.SkipWithError("the page was not served");
            return;
        }
    }
}
BENCHMARK(BM_PrepareToPageServed)->Unit(benchmark::kMillisecond);

void BM_MessageRoundTrip(benchmark::State& state) {
    if (skipped(state)) return;
    Fixture fixture;
    auto page = fixture.error.empty() ? fixture.open() : std::nullopt;
    if (!page) {
        state.SkipWithError(fixture.error.empty() ? "the page was not served" : fixture.error.c_str());
        return;
    }
    const std::string host = "127.0.0.1:" + std::to_string(page->port);
    const std::string body = R"({"protocol":"nimbra-web-identity-handoff","version":1,"handoffId":")" + page->id +
                             R"(","navigationId":")" + page->navigation +
                             R"(","kind":"ready","payload":{"nonce":")" + *identityformat::RandomUUID() +
                             R"(","existingDevice":null}})";
    const std::string request = "POST " + page->base + "/message HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" +
                                host + "\r\nSec-Fetch-Site: same-origin\r\nCookie: " + page->cookie +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The first "ready" signs the context; every later one is the measured round trip.
    if (!roundTrip(page->port, request).starts_with("HTTP/1.1 200")) {
        state.SkipWithError("the first ready was refused");
        return;
    }
    for (auto _ : state) {
        if (!roundTrip(page->port, request).starts_with("HTTP/1.1 200")) {
            state.SkipWithError("a repeated ready was refused");
            return;
        }
    }
}
BENCHMARK(BM_MessageRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
