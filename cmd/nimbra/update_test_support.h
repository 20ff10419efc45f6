// Test support of the self-update: a release site on loopback HTTPS (its own
// certificate authority made with openssl), the tests' signing key, signed
// manifests, key documents and archives made with tar.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/nimbra/update_download.h"
#include "protocol/json.h"

namespace nimbra::cli::testing {

inline constexpr std::string_view kTestKeyId = "nimbra-test-release";
inline constexpr std::string_view kTestSiteHost = "release.test";

// A temporary directory removed with everything in it.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& prefix);
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes a file, making its parents.
void writeFile(const std::string& path, std::string_view bytes);
std::string readFile(const std::string& path);
// Runs a command through /bin/sh; true when it exits 0.
bool shell(const std::string& command);

// A release site on 127.0.0.1 serving fixed answers by path, with a
// certificate for release.test from its own authority.
class ReleaseSite {
public:
    ReleaseSite();
    ~ReleaseSite();

    void serve(const std::string& path, std::string body, int status = 200);
    void clear();
    // The paths asked for, in order.
    std::vector<std::string> requests() const;
    // https://release.test:PORT
    std::string origin() const;
    const std::string& caFile() const { return caFile_; }
    // The site's certificate chain and key (site.pem, site.key) for another server.
    std::string certificateFile() const { return dir_.path() + "/site.pem"; }
    std::string keyFile() const { return dir_.path() + "/site.key"; }
    int port() const { return port_; }
    // "release.test:PORT:127.0.0.1" for libcurl's resolver.
    std::string resolveEntry() const;
    // A client that trusts only this site's authority and reaches it on loopback.
    native::HTTPSClient client() const;
    // The source of the tests' key and key id, this site, and the clock.
    UpdateSource source(std::function<int64_t()> clock = {}) const;

private:
    TempDirectory dir_{"nimbra-release-site-"};
    std::string caFile_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<std::string> requests_;
};

// The tests' signing key.
std::string testSigningKey();
// A compact JWS of the header and payload JSON texts signed by the tests' key.
std::string signRelease(std::string_view header, std::string_view payload);
// The standard header.
std::string releaseHeader();
// A key document for origin with one valid period and one key entry.
protocol::Value keyDocument(const std::string& origin, int64_t notBefore, int64_t notAfter);
// A manifest payload for an archive.
protocol::Value releaseManifest(const std::string& origin, const std::string& version, const std::string& archive,
                                const std::string& report, int64_t issuedAt, int64_t expiresAt);

// The gzip tar of the named files of directory, in that order, made with tar;
// extra are tar options placed before the names.
std::string tarFiles(const std::string& directory, const std::vector<std::string>& names,
                     const std::string& extra = "");
// The gzip tar of every regular file below directory.
std::string tarTree(const std::string& directory);

// Publishes one release on the site: the index naming version, the key
// document, the signed manifest, the report and the archive.
void publishRelease(ReleaseSite& site, const std::string& version, const std::string& archive, int64_t now);

}  // namespace nimbra::cli::testing
