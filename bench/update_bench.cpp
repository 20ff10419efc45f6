// The self-update's staging of a 64 MiB release: key check, signed manifest,
// report and archive downloads with their digests, and the unpacking, from a
// release site on loopback HTTPS. The site is a separate process (Python's
// file server behind TLS) so that the peak memory is the client's own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/bench_memory.h"
#include "cmd/nimbra/update_download.h"
#include "cmd/nimbra/update_test_support.h"
#include "libcurl/libcurl.h"

extern char** environ;

namespace {

using namespace nimbra;
using namespace nimbra::cli;
namespace fs = std::filesystem;

constexpr int64_t kArchiveTarget = int64_t{64} << 20;

// Serves directory over HTTPS on 127.0.0.1:port with the certificate and key.
constexpr const char* kServer = R"(
import http.server, ssl, sys, functools
directory, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
handler = functools.partial(Quiet, directory=directory)
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print('ready', flush=True)
server.serve_forever()
)";

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

void BM_StageA64MiBRelease(benchmark::State& state) {
    testing::ReleaseSite certificates;  // its authority and certificate; its own server stays idle
    testing::TempDirectory root("nimbra-update-bench-");
    const std::string site = root.path() + "/site";
    const std::string files = root.path() + "/files";

    // A release whose archive is just under the largest signed size: an
    // incompressible payload beside a small executable.
    testing::writeFile(files + "/nimbra", "#!/bin/sh\n");
    {
        std::mt19937_64 random(7);
        std::string payload(static_cast<std::size_t>(kArchiveTarget - (96 << 10)), '\0');
        for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
            const uint64_t v = random();
            std::memcpy(payload.data() + i, &v, 8);
        }
        testing::writeFile(files + "/payload.bin", payload);
    }
    std::string archive = testing::tarFiles(files, {"nimbra", "payload.bin"});
    if (archive.empty() || static_cast<int64_t>(archive.size()) > kArchiveTarget) {
        state.SkipWithError("archive could not be made within 64 MiB");
        return;
    }

    const int port = freePort();
    const std::string origin = "https://" + std::string(testing::kTestSiteHost) + ":" + std::to_string(port);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string version = "2.0.0";
    const std::string report = R"({"accepted":true})";
    const std::string prefix = site + "/downloads/native/" + version + "/" + updateArchiveName(version);
    testing::writeFile(site + "/releases/keys.json",
                       *protocol::Encode(testing::keyDocument(origin, now - 3600, now + 86400)));
    testing::writeFile(
        prefix + ".jws",
        testing::signRelease(testing::releaseHeader(), *protocol::Encode(testing::releaseManifest(
                                                           origin, version, archive, report, now - 60, now + 3600))));
    testing::writeFile(prefix + ".report.json", report);
    testing::writeFile(prefix, archive);
    const auto archiveSize = static_cast<int64_t>(archive.size());
    std::string().swap(archive);

    // The site.
    const std::string portText = std::to_string(port);
    const std::string certificate = certificates.certificateFile(), key = certificates.keyFile();
    std::vector<std::string> argv = {"python3", "-c", kServer, site, portText, certificate, key};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int ready[2];
    ::pipe(ready);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    pid_t server = -1;
    ::posix_spawnp(&server, "python3", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // Its first line, read whole: a read that a signal cuts short, or a line
    // that arrives in pieces, is read on.
    std::string line;
    for (char c = 0; line.size() < 16 && line.find('\n') == std::string::npos;) {
        const ssize_t got = ::read(ready[0], &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line += c;
    }
    ::close(ready[0]);
    if (line != "ready\n") {
        // A server that said anything else is stopped, never waited for as it runs.
        if (server > 0) ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        state.SkipWithError("the release site did not start");
        return;
    }

    (void)libcurl::load();
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_CAINFO, certificates.caFile().c_str());
    const std::string entry = std::string(testing::kTestSiteHost) + ":" + portText + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    UpdateSource source{
        .origin = origin,
        .http = updateHTTPClient(native::HTTPSClient::adopt(h, std::chrono::nanoseconds(0))),
        .signingKey = testing::testSigningKey(),
        .keyId = std::string(testing::kTestKeyId),
    };

    const long before = benchmemory::resetPeak();
    for (auto _ : state) {
        testing::TempDirectory staging("nimbra-verified-update-bench-");
        auto staged = source.stage(Context::background(), version, staging.path());
        if (!staged) {
            state.SkipWithError(staged.error().text().c_str());
            break;
        }
    }
    const long peak = benchmemory::statusKiB("VmHWM");
    state.SetBytesProcessed(state.iterations() * archiveSize);
    state.counters["archive_MiB"] = static_cast<double>(archiveSize) / (1 << 20);
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024;

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    curl_slist_free_all(resolve);
}
BENCHMARK(BM_StageA64MiBRelease)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
