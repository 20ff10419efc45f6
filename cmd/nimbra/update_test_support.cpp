// The tests' release site, key and archives.
#include "cmd/nimbra/update_test_support.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "identityformat/sign.h"
#include "libcurl/libcurl.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli::testing {

namespace fs = std::filesystem;

namespace {

// The seed of the tests' signing key; its public half is the test program's
// pinned key (NIMBRA_TEST_UPDATE_SIGNING_KEY).
constexpr std::string_view kTestSeed = "KdA9FlXS8H_gVJ_UXqIEUAuTddHWYWHg14BiWkIAhuw";

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

TempDirectory::TempDirectory(const std::string& prefix) {
    std::string pattern = (nimbra::testsupport::tempRoot() / (prefix + "XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
}

TempDirectory::~TempDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

bool shell(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

ReleaseSite::ReleaseSite() {
    const std::string d = dir_.path();
    caFile_ = d + "/ca.pem";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    writeFile(d + "/site.ext", "subjectAltName=DNS:" + std::string(kTestSiteHost) + "\n");
    const bool made = shell("cd " + quote(d) + " && openssl req -x509 " + ec +
                            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Nimbra Test Release CA' && openssl req " +
                            ec + " -keyout site.key -out site.csr -subj '/CN=" + std::string(kTestSiteHost) +
                            "' && openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                            "-out site.pem -days 2 -extfile site.ext");
    if (!made) return;
    server_ = std::make_unique<httplib::SSLServer>((d + "/site.pem").c_str(), (d + "/site.key").c_str());
    server_->Get(R"(.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mu_);
        requests_.push_back(request.path);
        auto it = answers_.find(request.path);
        if (it == answers_.end()) {
            response.status = 404;
            return;
        }
        response.status = it->second.first;
        if (response.status == 302) response.set_header("Location", "https://elsewhere.test/");
        response.set_content(it->second.second, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReleaseSite::~ReleaseSite() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ReleaseSite::serve(const std::string& path, std::string body, int status) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
}

void ReleaseSite::clear() {
    std::lock_guard lock(mu_);
    answers_.clear();
    requests_.clear();
}

std::vector<std::string> ReleaseSite::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string ReleaseSite::origin() const {
    return "https://" + std::string(kTestSiteHost) + ":" + std::to_string(port_);
}

std::string ReleaseSite::resolveEntry() const {
    return std::string(kTestSiteHost) + ":" + std::to_string(port_) + ":127.0.0.1";
}

native::HTTPSClient ReleaseSite::client() const {
    (void)libcurl::load();
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // Kept for the process, since duplicated handles refer to them, and freed
    // when it ends.
    static struct HeldLists {
        std::mutex mu;
        std::vector<curl_slist*> lists;
        ~HeldLists() {
            for (curl_slist* list : lists) curl_slist_free_all(list);
        }
    } held;
    curl_slist* resolve = curl_slist_append(nullptr, resolveEntry().c_str());
    {
        std::lock_guard lock(held.mu);
        held.lists.push_back(resolve);
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    return native::HTTPSClient::adopt(h, std::chrono::nanoseconds(0));
}

UpdateSource ReleaseSite::source(std::function<int64_t()> clock) const {
    return UpdateSource{
        .origin = origin(),
        .http = updateHTTPClient(client()),
        .signingKey = testSigningKey(),
        .keyId = std::string(kTestKeyId),
        .clock = std::move(clock),
    };
}

std::string testSigningKey() {
    auto seed = identityformat::DecodeBase64URL(kTestSeed);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
    unsigned char pub[32];
    std::size_t size = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &size);
    EVP_PKEY_free(key);
    return identityformat::Base64URL(std::string_view(reinterpret_cast<const char*>(pub), size));
}

std::string signRelease(std::string_view header, std::string_view payload) {
    const std::string input = identityformat::Base64URL(header) + "." + identityformat::Base64URL(payload);
    auto seed = identityformat::DecodeBase64URL(kTestSeed);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed->data()), seed->size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, signature, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return input + "." + identityformat::Base64URL(std::string_view(reinterpret_cast<const char*>(signature), size));
}

std::string releaseHeader() {
    return R"({"alg":"EdDSA","typ":"nimbra-release+jws","kid":")" + std::string(kTestKeyId) + R"("})";
}

protocol::Value keyDocument(const std::string& origin, int64_t notBefore, int64_t notAfter) {
    using protocol::Object;
    using protocol::Value;
    const std::string kid(kTestKeyId);
    return Value(Object{
        {"publisher", Value(origin)},
        {"keys", Value(protocol::Array{Value(Object{{"kid", Value(kid)},
                                                    {"kty", Value("OKP")},
                                                    {"crv", Value("Ed25519")},
                                                    {"alg", Value("EdDSA")},
                                                    {"x", Value(testSigningKey())}})})},
        {"validity", Value(protocol::Array{Value(Object{{"kid", Value(kid)},
                                                        {"notBefore", Value(notBefore)},
                                                        {"notAfter", Value(notAfter)},
                                                        {"revoked", Value(false)}})})},
    });
}

protocol::Value releaseManifest(const std::string& origin, const std::string& version, const std::string& archive,
                                const std::string& report, int64_t issuedAt, int64_t expiresAt) {
    using protocol::Object;
    using protocol::Value;
    return Value(Object{
        {"version", Value(1)},
        {"kind", Value("nimbra-native-cpp-release")},
        {"publisher", Value(origin)},
        {"purpose", Value("release")},
        {"issuedAt", Value(issuedAt)},
        {"expiresAt", Value(expiresAt)},
        {"package", Value(Object{{"name", Value("@nimbra/native-cpp-candidate")},
                                 {"version", Value(version)},
                                 {"filename", Value(updateArchiveName(version))},
                                 {"sha256", Value(identityformat::Digest(archive))},
                                 {"bytes", Value(static_cast<int64_t>(archive.size()))},
                                 {"target", Value(Object{{"os", Value("linux")}, {"arch", Value("amd64")}})}})},
        {"protocolAcceptance", Value(Object{{"reportSha256", Value(identityformat::Digest(report))}})},
    });
}

std::string tarFiles(const std::string& directory, const std::vector<std::string>& names, const std::string& extra) {
    TempDirectory out("nimbra-release-tar-");
    // A package's executable is a link shared by the suites, and another
    // suite linking it meanwhile changes its status time: tar reports that
    // as "file changed as we read it" (status 1) though no byte changed.
    std::string command = "tar -C " + quote(directory) + " -czf " + quote(out.path() + "/a.tgz") +
                          " --warning=no-file-changed --no-recursion " + extra;
    for (const auto& name : names) command += " " + quote(name);
    if (!shell(command + "; [ $? -le 1 ]")) return {};
    return readFile(out.path() + "/a.tgz");
}

std::string tarTree(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        if (entry.is_regular_file() && !entry.is_symlink())
            names.push_back(fs::relative(entry.path(), directory).string());
    std::sort(names.begin(), names.end());
    return tarFiles(directory, names);
}

void publishRelease(ReleaseSite& site, const std::string& version, const std::string& archive, int64_t now) {
    const std::string origin = site.origin();
    const std::string report = R"({"accepted":true})";
    const std::string prefix = "/downloads/native/" + version + "/" + updateArchiveName(version);
    site.serve("/release.json", R"({"currentNativeClient":{"version":")" + version + R"("}})");
    site.serve("/releases/keys.json", *protocol::Encode(keyDocument(origin, now - 3600, now + 90 * 86400)));
    site.serve(prefix + ".jws",
               signRelease(releaseHeader(), *protocol::Encode(releaseManifest(origin, version, archive, report,
                                                                              now - 60, now + 86400))));
    site.serve(prefix + ".report.json", report);
    site.serve(prefix, archive);
}

}  // namespace nimbra::cli::testing
