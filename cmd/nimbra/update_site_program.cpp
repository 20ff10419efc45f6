// The nimbra command line with the tests' release site in place of the
// official one: NIMBRA_TEST_RELEASE_ORIGIN names the site (https://host:port),
// NIMBRA_TEST_RELEASE_CA its certificate authority and
// NIMBRA_TEST_RELEASE_ADDRESS the address its host name stands for. Built for
// the tests only; the released program has no such settings.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/nimbra/cli.h"
#include "libcurl/libcurl.h"

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

nimbra::cli::UpdateSource loopbackSource() {
    nimbra::cli::UpdateSource source{
        .origin = variable("NIMBRA_TEST_RELEASE_ORIGIN"),
        .signingKey = NIMBRA_TEST_UPDATE_SIGNING_KEY,
        .keyId = "nimbra-test-release",
    };
    if (!nimbra::libcurl::load()) return source;
    CURL* h = curl_easy_init();
    if (h == nullptr) return source;
    const std::string ca = variable("NIMBRA_TEST_RELEASE_CA");
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // "host:port:address"; the list lives as long as the process.
    const std::string address = variable("NIMBRA_TEST_RELEASE_ADDRESS");
    if (!address.empty()) {
        static std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve(
            curl_slist_append(nullptr, address.c_str()), curl_slist_free_all);
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    }
    source.http = nimbra::cli::updateHTTPClient(nimbra::native::HTTPSClient::adopt(h, std::chrono::nanoseconds(0)));
    return source;
}

}  // namespace

int main(int argc, char** argv) {
    auto wiring = nimbra::cli::defaultWiring();
    wiring.updateSource = loopbackSource;
    return nimbra::cli::main(argc, argv, wiring);
}
