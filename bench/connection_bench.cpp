// The service connection's hot paths: opening a server envelope, a lease and
// its check on an idle data directory, and one request round trip to the
// service double on loopback.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "identityformat/sign.h"
#include "native/connection/connection_roots.h"
#include "native/connection/connection_state.h"
#include "native/connection/connection_transport.h"
#include "native/store/native_record.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;

constexpr int64_t kNow = 1'800'000'000;
constexpr const char* kEndpoint = "https://service.example";

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-connection-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::shared_ptr<native::ServiceConnection> connectionIn(const std::string& dir, const std::string& endpoint,
                                                        std::map<std::string, native::Pin> keys,
                                                        std::optional<native::HTTPSClient> client = std::nullopt) {
    native::Configuration c;
    c.version = 2;
    c.endpoint = endpoint;
    c.dataDirectory = dir;
    c.trustedKeys = std::move(keys);
    native::ConnectionOptions options;
    options.HTTPClient = std::move(client);
    options.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    auto made = native::NewConnection(*native::NewStore(dir, endpoint), c, std::move(options));
    return made ? std::static_pointer_cast<native::ServiceConnection>(*made) : nullptr;
}

// A session-challenge envelope signed with a fresh key, and that key's pin.
std::pair<std::string, native::Pin> signedEnvelope() {
    uint8_t seed[32] = {7};
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    identityformat::PublicKey pub{};
    std::size_t size = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &size);
    const std::string header = identityformat::Base64URL(R"({"alg":"Ed25519","kid":"k1","typ":"nimbra-session-challenge+jwt"})");
    const std::string claims = identityformat::Base64URL(std::string(R"({"aud":")") + kEndpoint + R"(","iss":")" +
                                                   kEndpoint + R"(","iat":)" + std::to_string(kNow - 5) +
                                                   R"(,"nbf":)" + std::to_string(kNow - 5) + R"(,"exp":)" +
                                                   std::to_string(kNow + 60) +
                                                   R"(,"jti":"bench","data":{"challengeId":"x","nonce":"y"}})");
    const std::string input = header + "." + claims;
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, signature, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    native::Pin pin{.publicKeyPem = *identityformat::PublicPEM(pub), .notBefore = 0, .notAfter = kNow * 2};
    return {input + "." + identityformat::Base64URL(std::string(reinterpret_cast<char*>(signature), length)), pin};
}

void BM_EnvelopeOpen(benchmark::State& state) {
    Directory dir;
    auto [token, pin] = signedEnvelope();
    auto connection = connectionIn(dir.path, kEndpoint, {{"k1", pin}});
    for (auto _ : state) {
        auto opened = connection->envelope(token, "session-challenge", native::kSessionChallengeAge);
        if (!opened) state.SkipWithError(native::envelopeError(opened.error()).text().c_str());
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_EnvelopeOpen);

// The floor under BM_EnvelopeOpen: one Ed25519 verification.
void BM_Ed25519Verify(benchmark::State& state) {
    auto [token, pin] = signedEnvelope();
    auto key = *native::connectionPublicPEM(pin.publicKeyPem);
    const auto dot = token.rfind('.');
    const std::string input = token.substr(0, dot);
    const std::string signature = *identityformat::DecodeBase64URL(token.substr(dot + 1));
    for (auto _ : state) benchmark::DoNotOptimize(identityformat::VerifyEd25519(key, input, signature));
}
BENCHMARK(BM_Ed25519Verify);

void BM_LeaseAndCheck(benchmark::State& state) {
    Directory dir;
    auto connection = connectionIn(dir.path, kEndpoint, {{"k1", native::Pin{.publicKeyPem = "x"}}});
    auto store = *native::NewStore(dir.path, kEndpoint);
    auto ctx = Context::background();
    (void)store.With(ctx, native::Access::Write, [&](const std::string& d) -> Result<void> {
        return native::uploadNativeRecordWithin(
            d, std::string("native-selection:") + kEndpoint,
            *protocol::Parse(R"({"version":1,"revision":2,"active":{"subjectId":"XQID1","deviceId":"d",)"
                             R"("installationId":"i"},"permission":{"enabled":true,"subjectId":"XQID1",)"
                             R"("deviceId":"d","scopes":["a","b"],"selectedAt":1}})"));
    });
    for (auto _ : state) {
        auto lease = connection->lease(ctx, false);
        if (!lease) state.SkipWithError(lease.error().text().c_str());
        auto checked = connection->check(ctx, *lease);
        if (!checked) state.SkipWithError(checked.error().text().c_str());
    }
}
BENCHMARK(BM_LeaseAndCheck);

// One signed request and its answer against the double. Argument 1: the
// client trusts the system's whole root bundle (plus the double's CA), as the
// installed program does, instead of the double's CA alone.
void BM_SendRoundTrip(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    native::test::ServiceDouble service;
    if (!service.running()) {
        state.SkipWithError(service.error().c_str());
        return;
    }
    Directory dir;
    const std::string bundle = dir.path + "/roots.pem";
    if (state.range(0) == 1) {
        std::ofstream out(bundle, std::ios::binary);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
        out << std::ifstream(service.caFile(), std::ios::binary).rdbuf();
    }
    auto connection = connectionIn(dir.path, service.endpoint(), {{"k1", native::Pin{.publicKeyPem = "x"}}},
                                   state.range(0) == 1 ? service.clientTrusting(bundle) : service.client());
    const Value input(protocol::Object{{"hello", "world"}});
    auto ctx = Context::background();
    for (auto _ : state) {
        auto answer = connection->send(ctx, "/v2/echo", input, "POST", "", "", native::kConnectionAnswerLimit, nullptr);
        if (!answer) state.SkipWithError(answer.error().text().c_str());
    }
}
BENCHMARK(BM_SendRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A connection of a seeded identity on the double, on the real clock.
struct Seeded {
    native::test::ServiceDouble service;
    Directory dir;
    std::shared_ptr<native::ServiceConnection> connection;

    std::string start() {
        if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) return why;
        if (!service.running()) return service.error();
        service.seed(dir.path);
        return connect();
    }
    std::string connect() {
        native::Configuration c;
        c.version = 2;
        c.endpoint = service.endpoint();
        c.dataDirectory = dir.path;
        c.trustedKeys = service.pins();
        auto made = native::NewConnection(*native::NewStore(dir.path, c.endpoint), c,
                                          native::ConnectionOptions{.HTTPClient = service.client()});
        if (!made) return made.error().text();
        connection = std::static_pointer_cast<native::ServiceConnection>(*made);
        return "";
    }
};

// The five requests, two signatures and the trust record of one handshake.
void BM_Handshake(benchmark::State& state) {
    Seeded seeded;
    if (auto why = seeded.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto ctx = Context::background();
    for (auto _ : state) {
        seeded.connection->Disconnect();
        auto session = seeded.connection->connectWithPermission(ctx, std::nullopt);
        if (!session) state.SkipWithError(session.error().text().c_str());
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond);

// An authenticated call on a live session through the gate (arg 1), and the
// same request sent bare with the credential (arg 0): the difference is the
// gate's own cost.
void BM_GateOnLiveSession(benchmark::State& state) {
    Seeded seeded;
    if (auto why = seeded.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto ctx = Context::background();
    if (!seeded.connection->connectWithPermission(ctx, std::nullopt)) {
        state.SkipWithError("no session");
        return;
    }
    // The bearer as the double saw it on a first gated call.
    (void)seeded.connection->Call(ctx, "/v2/session/echo", Value(protocol::Object{}), {});
    std::string credential;
    const Value log = seeded.service.log();
    for (const Value& entry : log.array())
        if (entry.find("path")->string() == "/v2/session/echo")
            for (const Value& pair : entry.find("headers")->array())
                if (pair.array()[0].string() == "Authorization") credential = pair.array()[1].string().substr(7);
    const Value input(protocol::Object{});
    for (auto _ : state) {
        auto answer = state.range(0) == 1
                          ? seeded.connection->Call(ctx, "/v2/session/echo", input, {})
                          : seeded.connection->send(ctx, "/v2/session/echo", input, "POST", credential, "",
                                                    native::kConnectionAnswerLimit, nullptr);
        if (!answer) state.SkipWithError(answer.error().text().c_str());
    }
}
BENCHMARK(BM_GateOnLiveSession)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Ten keep-alive curls at once: each its own process sending `calls` POSTs of
// the bearer one after another on the one connection it keeps, trusting the
// same bundle; the time of each request as curl reports it (its first request
// pays curl's own start: the bundle read, the TCP and TLS handshakes).
std::vector<double> tenKeepAliveCurls(const native::test::ServiceDouble& service, const std::string& bundle,
                                      const std::string& credential, const std::string& path, int calls) {
    const std::string hostPort = service.endpoint().substr(std::string_view("https://").size());
    const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    std::vector<std::string> args = {NIMBRA_BENCH_CURL, "-s", "-w", "%{time_total}\n",
                                     "--cacert", bundle, "--resolve", "service.test:" + port + ":127.0.0.1",
                                     "-H", "Authorization: Bearer " + credential, "-H", "Content-Type: application/json",
                                     "-H", "Expect:", "-d", "{}"};
    for (int i = 0; i < calls; ++i) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(service.endpoint() + path);
    }
    struct Running {
        pid_t pid = -1;
        int output = -1;
    };
    std::vector<Running> curls(10);
    for (auto& curl : curls) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) continue;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // curl reads no configuration file of the person's (-q would be first).
        std::string home = "HOME=" + std::filesystem::temp_directory_path().string();
        char* env[] = {home.data(), nullptr};
        if (::posix_spawn(&curl.pid, argv[0], &actions, nullptr, argv.data(), env) != 0) curl.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        curl.output = out[0];
    }
    std::vector<double> times;
    for (auto& curl : curls) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; curl.output >= 0 && (n = ::read(curl.output, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        if (curl.output >= 0) ::close(curl.output);
        if (curl.pid > 0) ::waitpid(curl.pid, nullptr, 0);
        std::istringstream lines(text);
        for (double seconds; lines >> seconds;) times.push_back(seconds * 1000);
    }
    return times;
}

// The first burst of remote calls: ten hosts of one profile reading at once
// through the gate right after the profile's handshake, each host's first
// call on a new TCP and TLS connection, against a service that holds every
// answer 70 ms, with the system's root bundle as the installed program has
// it; then the same burst again on the connections the first one left. The
// baseline is ten keep-alive curls at once (tenKeepAliveCurls), which pay a
// new connection on their first request and none after. Each iteration
// starts a new connection with a client of its own (no kept connection, no
// TLS session); the process reads the bundle once, in the first iteration's
// handshake. Argument 0: the client reads the bundle as libcurl does by
// itself (one store per multi handle, so once per new connection), for the
// figure before the store was shared; 1: as the program's clients do. Counters:
// p50 and p99 of the first burst and of the curls, their
// ratios, the steady burst's p50 and p99, and this process's CPU per call in
// the first burst and in the steady one, and their ratio.
void BM_TenHostsReadAtOnce(benchmark::State& state) {
    Seeded seeded;
    if (auto why = seeded.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string bundle = seeded.dir.path + "/roots.pem";
    {
        std::ofstream out(bundle, std::ios::binary);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
        out << std::ifstream(seeded.service.caFile(), std::ios::binary).rdbuf();
    }
    native::Configuration c;
    c.version = 2;
    c.endpoint = seeded.service.endpoint();
    c.dataDirectory = seeded.dir.path;
    c.trustedKeys = seeded.service.pins();
    const Value input(protocol::Object{});
    auto percentile = [](std::vector<double> xs, double p) {
        std::sort(xs.begin(), xs.end());
        return xs.empty() ? 0.0 : xs[std::min(xs.size() - 1, static_cast<std::size_t>(p * xs.size()))];
    };
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    constexpr int kHosts = 10;
    constexpr int kCallsEach = 20;
    std::vector<double> first, steady, curls;
    double firstCpu = 0, steadyCpu = 0;
    auto ctx = Context::background();
    bool armed = false;
    for (auto _ : state) {
        native::HTTPSClient client = seeded.service.clientTrusting(bundle);
        if (state.range(0) == 0) {
            CURL* own = client.duplicate();
            curl_easy_setopt(own, CURLOPT_SSL_CTX_FUNCTION, nullptr);
            curl_easy_setopt(own, CURLOPT_SSL_CTX_DATA, nullptr);
            curl_easy_setopt(own, CURLOPT_CAINFO, bundle.c_str());
            client = native::HTTPSClient::adopt(own, {});
        }
        auto made = native::NewConnection(*native::NewStore(seeded.dir.path, c.endpoint), c,
                                          native::ConnectionOptions{.HTTPClient = client});
        if (!made) {
            state.SkipWithError(made.error().text().c_str());
            return;
        }
        auto connection = std::static_pointer_cast<native::ServiceConnection>(*made);
        if (!connection->connectWithPermission(ctx, std::nullopt)) {
            state.SkipWithError("no session");
            return;
        }
        if (!armed) {
            seeded.service.fault("POST", "/v2/session/echo", R"("pass":true,"delay":0.07)");
            armed = true;
        }
        std::mutex mu;
        auto tenAtOnce = [&](std::vector<double>& into) {
            std::vector<std::thread> hosts;
            for (int h = 0; h < kHosts; ++h)
                hosts.emplace_back([&] {
                    for (int i = 0; i < kCallsEach; ++i) {
                        const auto start = std::chrono::steady_clock::now();
                        auto answer = connection->Call(ctx, "/v2/session/echo", input, {});
                        const double ms =
                            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                        std::lock_guard lock(mu);
                        if (answer) into.push_back(ms);
                    }
                });
            for (auto& host : hosts) host.join();
        };
        const double before = cpu();
        tenAtOnce(first);
        const double between = cpu();
        tenAtOnce(steady);
        firstCpu += (between - before) / (kHosts * kCallsEach);
        steadyCpu += (cpu() - between) / (kHosts * kCallsEach);
        // The bearer of this session as the double saw it, for the curls.
        std::string credential;
        const Value log = seeded.service.log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == "/v2/session/echo")
                for (const Value& pair : entry.find("headers")->array())
                    if (pair.array()[0].string() == "Authorization") credential = pair.array()[1].string().substr(7);
        auto theirs = tenKeepAliveCurls(seeded.service, bundle, credential, "/v2/session/echo", kCallsEach);
        if (theirs.size() != kHosts * kCallsEach) {
            state.SkipWithError("the curls did not answer");
            return;
        }
        curls.insert(curls.end(), theirs.begin(), theirs.end());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["p50_ms"] = percentile(first, 0.5);
    state.counters["p99_ms"] = percentile(first, 0.99);
    state.counters["curl_p50_ms"] = percentile(curls, 0.5);
    state.counters["curl_p99_ms"] = percentile(curls, 0.99);
    state.counters["p50_over_curl"] = percentile(first, 0.5) / percentile(curls, 0.5);
    state.counters["p99_over_curl"] = percentile(first, 0.99) / percentile(curls, 0.99);
    state.counters["steady_p50_ms"] = percentile(steady, 0.5);
    state.counters["steady_p99_ms"] = percentile(steady, 0.99);
    state.counters["cpu_ms_per_call_first"] = firstCpu / n;
    state.counters["cpu_ms_per_call_steady"] = steadyCpu / n;
    state.counters["cpu_first_over_steady"] = firstCpu / steadyCpu;
    state.counters["bundle_reads"] = static_cast<double>(native::bundleReads());
}
BENCHMARK(BM_TenHostsReadAtOnce)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

// One host's remote calls one after another: 100 reads through the gate on a
// live session. Counters: the TCP connections the double accepted and the
// full TLS handshakes among them (aim: at most 2 each).
void BM_SequentialCallsKeepTheirConnection(benchmark::State& state) {
    Seeded seeded;
    if (auto why = seeded.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto ctx = Context::background();
    const Value input(protocol::Object{});
    int64_t connections = 0;
    int64_t full = 0;
    for (auto _ : state) {
        // A connection with a client of its own, as a host's profile starts.
        seeded.connection.reset();
        seeded.service.reset();
        seeded.service.seed(seeded.dir.path);
        if (auto why = seeded.connect(); !why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        if (!seeded.connection->connectWithPermission(ctx, std::nullopt)) {
            state.SkipWithError("no session");
            return;
        }
        for (int i = 0; i < 100; ++i)
            if (!seeded.connection->Call(ctx, "/v2/session/echo", input, {})) state.SkipWithError("call failed");
        const auto [accepted, resumed] = seeded.service.connections();
        connections = accepted;
        full = accepted - resumed;
    }
    state.counters["tcp_connections"] = static_cast<double>(connections);
    state.counters["full_handshakes"] = static_cast<double>(full);
}
BENCHMARK(BM_SequentialCallsKeepTheirConnection)->Iterations(3)->Unit(benchmark::kMillisecond);

// A TCP relay on loopback that holds every chunk it carries for a fixed time
// in each direction, as a link with that one-way latency would.
class DelayedLink {
public:
    DelayedLink(int targetPort, std::chrono::milliseconds oneWay) : target_(targetPort), delay_(oneWay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~DelayedLink() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : pumps_) t.join();
        for (int fd : sockets_) ::close(fd);
    }
    int port() const { return port_; }

private:
    void acceptAll() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(target_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(client);
                ::close(server);
                return;
            }
            sockets_.push_back(client);
            sockets_.push_back(server);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
            pumps_.emplace_back([this, client, server] { pump(server, client); });
        }
    }
    // Reads from one side and writes to the other each chunk once it is due.
    void pump(int from, int to) {
        struct Chunk {
            std::chrono::steady_clock::time_point due;
            std::string bytes;
        };
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Chunk> queue;
        bool ended = false;
        std::thread writer([&] {
            std::unique_lock lock(mu);
            for (;;) {
                cv.wait(lock, [&] { return ended || !queue.empty(); });
                if (queue.empty()) break;
                Chunk chunk = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                std::this_thread::sleep_until(chunk.due);
                for (std::size_t at = 0; at < chunk.bytes.size();) {
                    const ssize_t n = ::send(to, chunk.bytes.data() + at, chunk.bytes.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<std::size_t>(n);
                }
                lock.lock();
            }
            ::shutdown(to, SHUT_WR);
        });
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::lock_guard lock(mu);
            queue.push_back({std::chrono::steady_clock::now() + delay_, std::string(buffer, static_cast<std::size_t>(n))});
            cv.notify_one();
        }
        {
            std::lock_guard lock(mu);
            ended = true;
            cv.notify_one();
        }
        writer.join();
    }

    int target_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

// Gated reads on a live session over a link with 50 ms each way (one round
// trip 100 ms), against the same reads through the same relay holding nothing
// (the service's own answer time as this process sees it, the relay's own
// hops included). Aim: p50 over the link at most 1.2× the direct p50 plus one
// round trip.
void BM_CallOverDelayedLink(benchmark::State& state) {
    Seeded seeded;
    if (auto why = seeded.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string hostPort = seeded.service.endpoint().substr(std::string_view("https://").size());
    constexpr auto kOneWay = std::chrono::milliseconds(50);
    const int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
    DelayedLink near(port, std::chrono::milliseconds(0));
    DelayedLink far(port, kOneWay);
    static std::vector<std::unique_ptr<curl_slist, void (*)(curl_slist*)>> connectTo;
    // A connection of the seeded identity whose client dials the relay.
    auto through = [&](const DelayedLink& link) -> std::shared_ptr<native::ServiceConnection> {
        CURL* h = seeded.service.client().duplicate();
        connectTo.emplace_back(
            curl_slist_append(nullptr, (hostPort + ":127.0.0.1:" + std::to_string(link.port())).c_str()),
            &curl_slist_free_all);
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.back().get());
        native::Configuration c;
        c.version = 2;
        c.endpoint = seeded.service.endpoint();
        c.dataDirectory = seeded.dir.path;
        c.trustedKeys = seeded.service.pins();
        auto made = native::NewConnection(*native::NewStore(seeded.dir.path, c.endpoint), c,
                                          native::ConnectionOptions{.HTTPClient = native::HTTPSClient::adopt(h, {})});
        return made ? std::static_pointer_cast<native::ServiceConnection>(*made) : nullptr;
    };
    auto direct_ = through(near);
    auto delayed = through(far);
    auto ctx = Context::background();
    if (!direct_ || !delayed || !direct_->connectWithPermission(ctx, std::nullopt) ||
        !delayed->connectWithPermission(ctx, std::nullopt)) {
        state.SkipWithError("no session");
        return;
    }
    const Value input(protocol::Object{});
    auto percentile = [](std::vector<double> xs, double p) {
        std::sort(xs.begin(), xs.end());
        return xs.empty() ? 0.0 : xs[std::min(xs.size() - 1, static_cast<std::size_t>(p * xs.size()))];
    };
    std::vector<double> direct, overLink;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            for (auto [connection, into] : {std::pair{&direct_, &direct}, std::pair{&delayed, &overLink}}) {
                const auto start = std::chrono::steady_clock::now();
                if (!(*connection)->Call(ctx, "/v2/session/echo", input, {})) state.SkipWithError("call failed");
                into->push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    const double rtt = 2.0 * std::chrono::duration<double, std::milli>(kOneWay).count();
    state.counters["direct_p50_ms"] = percentile(direct, 0.5);
    state.counters["link_p50_ms"] = percentile(overLink, 0.5);
    state.counters["rtt_ms"] = rtt;
    state.counters["link_over_direct_plus_rtt"] = percentile(overLink, 0.5) / (percentile(direct, 0.5) + rtt);
    state.counters["aim_ms"] = 1.2 * percentile(direct, 0.5) + rtt;
}
BENCHMARK(BM_CallOverDelayedLink)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
