// Test support: the service double (tests/servicedouble/service_double.py)
// started on loopback for one test, its control port, and an HTTPS client
// that trusts only the double's throwaway CA and resolves its host name to it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "native/config/config.h"
#include "native/connection/connection_http.h"
#include "native/store/store_test_util.h"
#include "protocol/json.h"

namespace nimbra::native::test {

// An identity seeded into a data directory and into the double.
struct SeededIdentity {
    std::string subject;
    std::string deviceId;
    std::string installationId;
    protocol::Value genesisProof;
    std::string genesisKey;  // the genesis private key PEM
    std::string selection;  // the selection record's text
};

struct SeedOptions {
    std::vector<std::string> permissionScopes = {"history", "binding", "consent"};
    // Scopes of the genesis device in the bootstrap event.
    std::vector<std::string> deviceScopes = {"*", "manage-identity"};
    // Without events the identity has no control event yet (epoch 0).
    bool events = true;
    // When set, a second device with these scopes is authorised and selected
    // (its key file under native-v2/keys).
    std::optional<std::vector<std::string>> secondDevice;
    int64_t revision = 1;
    // The control document also lists its devices and head, as the service
    // serves them after commits.
    bool served = false;
};

struct ServiceDoubleOptions {
    // The host name the double serves and names itself by; empty: service.test.
    std::string host;
    // The endpoint is "https://" + host on the standard port, which client()
    // maps onto the double's own port.
    bool standardPort = false;
};

class ServiceDouble {
public:
    // Why the double cannot run here (no python3 with cryptography), or empty.
    static std::string unavailable();

    // Starts the double in a temporary directory; check running() before use.
    ServiceDouble() : ServiceDouble(ServiceDoubleOptions{}) {}
    explicit ServiceDouble(ServiceDoubleOptions options);
    // Ends the process and waits for it.
    ~ServiceDouble();
    ServiceDouble(const ServiceDouble&) = delete;
    ServiceDouble& operator=(const ServiceDouble&) = delete;

    bool running() const { return pid_ > 0 && port_ > 0; }
    const std::string& error() const { return error_; }
    // "https://service.test:<port>", or the options' endpoint.
    const std::string& endpoint() const { return endpoint_; }
    const std::string& caFile() const { return caFile_; }

    // A client that trusts only the double's CA and reaches it by its name.
    HTTPSClient client(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0)) const;
    // The same, trusting the roots of the bundle at caBundle instead (which
    // must hold the double's CA to reach it).
    HTTPSClient clientTrusting(const std::string& caBundle) const;

    // POST of a JSON text to a control path; the answer object.
    protocol::Value control(std::string_view path, std::string_view json) const;
    // GET of a control path.
    protocol::Value controlGet(std::string_view path) const;
    // Adds a fault for a method ("*" for any) and path; members is the rest of the fault as JSON members.
    void fault(std::string_view method, std::string_view path, std::string_view members) const;
    // Adds a fault whose answer body is exactly these bytes (UTF-8 or not);
    // members as for fault, before the body.
    void rawFault(std::string_view method, std::string_view path, std::string_view members,
                  std::string_view body) const;
    // The request log, oldest first.
    protocol::Value log() const;
    // The TLS connections the double accepted since it started or was reset,
    // and how many of them resumed an earlier session.
    std::pair<int64_t, int64_t> connections() const;
    void reset() const;
    // The double's signing keys as trusted keys of a configuration.
    std::map<std::string, Pin> pins() const;
    // A fresh identity: the double serves its control chain; directory gets
    // the device key file, the device record and the selection record (the
    // permission enabled with the option's scopes).
    SeededIdentity seed(const std::string& directory, const SeedOptions& options = {}) const;
    // A minted envelope token; members as the control interface takes it.
    std::string envelope(std::string_view members) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    std::string host_ = "service.test";
    bool standardPort_ = false;
    std::string endpoint_;
    HTTPSClient clientFor(const std::string& caBundle, std::chrono::nanoseconds timeout) const;

    std::string caFile_;
    std::string error_;
};

}  // namespace nimbra::native::test
