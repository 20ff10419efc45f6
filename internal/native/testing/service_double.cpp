// Starting, driving and stopping the service double for a test.
#include "native/testing/service_double.h"
#include "native/connection/connection_roots.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <httplib.h>

#include "identityformat/sign.h"
#include "native/store/native_record.h"
#include "protocol/number_of.h"

namespace nimbra::native::test {

namespace {

constexpr const char* kScript = NIMBRA_SOURCE_DIR "/tests/servicedouble/service_double.py";

}  // namespace

std::string ServiceDouble::unavailable() {
    static const std::string reason = [] {
        const int rc = std::system("python3 -c 'import cryptography, ssl' >/dev/null 2>&1");
        return rc == 0 ? std::string()
                       : std::string("the service double needs python3 with the cryptography package "
                                     "(scripts/install-deps installs python3-cryptography)");
    }();
    return reason;
}

ServiceDouble::ServiceDouble(ServiceDoubleOptions options) {
    if (!options.host.empty()) host_ = options.host;
    standardPort_ = options.standardPort;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    // Everything the child needs is made before the fork; the double never
    // sees the real home.
    const std::string dir = dir_.path();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.emplace_back(entry);
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"})
        env.push_back(std::string(name) + "=" + dir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"python3", kScript, "--dir", dir, "--host", host_};
    if (standardPort_) {
        args.emplace_back("--endpoint");
        args.push_back("https://" + host_);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execvpe("python3", argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    if (pid_ < 0) {
        ::close(out[0]);
        error_ = "fork failed";
        return;
    }
    // The first line names the ports; wait up to 20 s for it.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto parsed = protocol::Parse(line.substr(0, line.find('\n')));
    if (!parsed || !parsed->isObject()) {
        error_ = "the double did not start: " + line;
        return;
    }
    port_ = std::stoi(parsed->find("port")->number().text);
    controlPort_ = std::stoi(parsed->find("controlPort")->number().text);
    caFile_ = parsed->find("caFile")->string();
    endpoint_ = parsed->find("endpoint")->string();
}

ServiceDouble::~ServiceDouble() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10'000);
        }
    }
}

HTTPSClient ServiceDouble::client(std::chrono::nanoseconds timeout) const {
    return clientFor(caFile_, timeout);
}

HTTPSClient ServiceDouble::clientTrusting(const std::string& caBundle) const {
    return clientFor(caBundle, std::chrono::nanoseconds(0));
}

HTTPSClient ServiceDouble::clientFor(const std::string& caBundle, std::chrono::nanoseconds timeout) const {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // The bundle is read once for the process and shared, as the installed
    // program shares the system's.
    (void)trustBundle(h, caBundle);
    // The slist must outlive every duplicate; libcurl copies it into the
    // resolver cache of each handle, so one per process is enough.
    const std::string entry = standardPort_ ? host_ + ":443:127.0.0.1:" + std::to_string(port_)
                                            : host_ + ":" + std::to_string(port_) + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(h, standardPort_ ? CURLOPT_CONNECT_TO : CURLOPT_RESOLVE, resolve);
    // Kept alive for the process: duplicated handles refer to it.
    static std::vector<std::unique_ptr<curl_slist, void (*)(curl_slist*)>> lists;
    static std::mutex listsMu;
    {
        std::lock_guard lock(listsMu);
        lists.emplace_back(resolve, &curl_slist_free_all);
    }
    return HTTPSClient::adopt(h, timeout);
}

protocol::Value ServiceDouble::control(std::string_view path, std::string_view json) const {
    httplib::Client c("127.0.0.1", controlPort_);
    c.set_read_timeout(10, 0);
    auto r = c.Post(std::string(path), std::string(json), "application/json");
    if (!r) return protocol::Value();
    auto v = protocol::Parse(r->body);
    return v ? std::move(*v) : protocol::Value();
}

protocol::Value ServiceDouble::controlGet(std::string_view path) const {
    httplib::Client c("127.0.0.1", controlPort_);
    c.set_read_timeout(10, 0);
    auto r = c.Get(std::string(path));
    if (!r) return protocol::Value();
    auto v = protocol::Parse(r->body);
    return v ? std::move(*v) : protocol::Value();
}

void ServiceDouble::fault(std::string_view method, std::string_view path, std::string_view members) const {
    std::string json = R"({"method":")" + std::string(method) + R"(","path":)";
    protocol::appendQuoted(json, path);
    if (!members.empty()) json += "," + std::string(members);
    json += "}";
    control("/control/fault", json);
}

void ServiceDouble::rawFault(std::string_view method, std::string_view path, std::string_view members,
                             std::string_view body) const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string json(members);
    if (!json.empty()) json += ",";
    json += R"("bodyHex":")";
    for (unsigned char c : body) {
        json += digits[c >> 4];
        json += digits[c & 0xF];
    }
    json += "\"";
    fault(method, path, json);
}

std::pair<int64_t, int64_t> ServiceDouble::connections() const {
    const protocol::Value counts = controlGet("/control/connections");
    return {protocol::TruncatedInteger(counts.find("accepted")), protocol::TruncatedInteger(counts.find("resumed"))};
}

protocol::Value ServiceDouble::log() const {
    auto v = controlGet("/control/log");
    const protocol::Value* entries = v.find("log");
    return entries ? *entries : protocol::Value(protocol::Array{});
}

void ServiceDouble::reset() const { control("/control/reset", "{}"); }

std::map<std::string, Pin> ServiceDouble::pins() const {
    std::map<std::string, Pin> out;
    auto keys = controlGet("/control/keys");
    for (const auto& [kid, pin] : keys.find("keys")->object()) {
        out[kid] = Pin{.kid = kid,
                       .publicKeyPem = pin.find("publicKeyPem")->string(),
                       .notBefore = std::stoll(pin.find("notBefore")->number().text),
                       .notAfter = std::stoll(pin.find("notAfter")->number().text)};
    }
    return out;
}

namespace {

std::string jsonText(std::string_view text) {
    std::string out;
    protocol::appendQuoted(out, text);
    return out;
}

std::string textList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) out += (out.size() > 1 ? "," : "") + jsonText(item);
    return out + "]";
}

// A lower-case version-4 UUID.
std::string newUUID() {
    auto bytes = *identityformat::RandomBytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[(static_cast<unsigned char>(bytes[i]) >> 4) & 0xf];
        out += hex[static_cast<unsigned char>(bytes[i]) & 0xf];
    }
    return out;
}

}  // namespace

SeededIdentity ServiceDouble::seed(const std::string& directory, const SeedOptions& options) const {
    auto made = control("/control/identity", "{}");
    SeededIdentity out;
    out.subject = made.find("subjectId")->string();
    out.genesisProof = *made.find("genesisProof");
    out.deviceId = newUUID();
    out.installationId = newUUID();
    const std::string genesisKey = made.find("privateKeyPem")->string();
    out.genesisKey = genesisKey;
    const std::string proof = *protocol::Encode(out.genesisProof);
    std::string chain = "{\"subjectId\":" + jsonText(out.subject) + ",\"genesisProof\":" + proof +
                        ",\"privateKeyPem\":" + jsonText(genesisKey) + ",\"scopes\":" + textList(options.deviceScopes) +
                        ",\"events\":" + (options.events ? "true" : "false") +
                        ",\"served\":" + (options.served ? "true" : "false");
    std::string selectedDevice = out.deviceId;
    std::string record;
    if (options.secondDevice) {
        auto second = control("/control/identity", "{}");
        const std::string key = second.find("privateKeyPem")->string();
        const std::string pem = second.find("genesisProof")->find("publicKeyPem")->string();
        selectedDevice = newUUID();
        const std::string keyName = newUUID();
        chain += ",\"deviceId\":" + jsonText(out.deviceId) + ",\"devices\":[{\"deviceId\":" + jsonText(selectedDevice) +
                 ",\"privateKeyPem\":" + jsonText(key) + ",\"scopes\":" + textList(*options.secondDevice) + "}]";
        writeFile(joinPath(joinPath(joinPath(directory, "native-v2"), "keys"), keyName + ".pem"), key);
        record = "{\"deviceId\":" + jsonText(selectedDevice) + ",\"nativeDeviceKey\":" + jsonText(keyName) +
                 ",\"publicKeyPem\":" + jsonText(pem) + "}";
        out.deviceId = selectedDevice;
    } else {
        chain += ",\"deviceId\":" + jsonText(out.deviceId);
        writeFile(joinPath(directory, "nimbra-id-private-key.pem"), genesisKey);
        record = "{\"deviceId\":" + jsonText(out.deviceId) + ",\"nativeDeviceKey\":" + jsonText(newUUID()) +
                 ",\"publicKeyPem\":" + jsonText(out.genesisProof.find("publicKeyPem")->string()) +
                 ",\"nativeGenesis\":true}";
    }
    control("/control/chain", chain + "}");
    writeFile(connectionRecordPath(directory, "device:" + out.subject + ":" + out.deviceId), record);
    out.selection = "{\"version\":1,\"revision\":" + std::to_string(options.revision) +
                    ",\"active\":{\"subjectId\":" + jsonText(out.subject) + ",\"deviceId\":" + jsonText(out.deviceId) +
                    ",\"installationId\":" + jsonText(out.installationId) + ",\"genesisProof\":" + proof +
                    "},\"permission\":{\"enabled\":true,\"subjectId\":" + jsonText(out.subject) +
                    ",\"deviceId\":" + jsonText(out.deviceId) + ",\"scopes\":" + textList(options.permissionScopes) + "}}";
    writeFile(connectionRecordPath(directory, "native-selection:" + endpoint_), out.selection);
    return out;
}

std::string ServiceDouble::envelope(std::string_view members) const {
    auto v = control("/control/envelope", members);
    const std::string* token = v.findString("token");
    return token ? *token : std::string();
}

}  // namespace nimbra::native::test
