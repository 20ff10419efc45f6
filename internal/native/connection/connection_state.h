// The service connection of one profile: the selection it follows with its
// fingerprint and generation, the in-memory session, leases, the device key
// and signing, the envelope check, the upload gate, and the request transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/connection/connection_proofs.h"

namespace nimbra::native {

struct UploadPrivacySettings;

// The live session, held only in memory.
struct connectionSession {
    ConnectionSnapshot snapshot;
    std::string credential;  // the bearer credential
};

// A device's signing key and its public key text. The key wipes itself.
struct deviceKeyMaterial {
    identityformat::PrivateKey key;
    std::string publicKeyPem;
};

// Longest device key file read, in bytes.
inline constexpr std::size_t kMaxDeviceKeyBytes = 4'096;

class ServiceConnection final : public Connection {
public:
    ServiceConnection(Store store, Configuration configuration, HTTPSClient http, ConnectionOptions options);

    // Connection.
    Result<connectionSelection> selection(const Context& ctx) override;
    Result<connectionSelection> selectionWithin(const std::string& directory) override;
    Result<std::optional<ConnectionSnapshot>> Snapshot(const Context& ctx) override;
    Result<ConnectionSnapshot> connectWithPermission(const Context& ctx,
                                                     const std::optional<connectionPermission>& approved) override;
    Result<protocol::Value> Call(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& input,
                                 const ConnectionCallOptions& options) override;
    Result<protocol::Value> QueryReceipt(const Context& ctx, const ReceiptOperation& operation) override;
    void Disconnect() override;
    void Close() override;
    std::chrono::system_clock::time_point now() const override { return now_(); }

    Result<connectionLease> lease(const Context& ctx, bool requireSession) override;
    Result<void> check(const Context& ctx, const connectionLease& lease) override;
    Result<connectionControl> rememberControl(const Context& ctx, const connectionLease& lease,
                                              const protocol::Value& document) override;
    // The selected device's key, read from its key file and matched against
    // the device record; refuses files over 4,096 bytes.
    Result<deviceKeyMaterial> deviceKey(const Context& ctx, const connectionLease& lease);
    Result<std::string> sign(const Context& ctx, std::string_view payload, std::string_view typ,
                             const connectionLease& lease) override;
    Result<std::string> devicePublicKey(const Context& ctx, const connectionLease& lease) override;
    Result<void> adoptSelection(const ConnectionSnapshot& session,
                                const std::function<Result<std::string>()>& write) override;
    // Between the steps of a receipt query: the context alive, the lease
    // holding and the live binding (empty without one) still the lease's;
    // else receipt_status_authority_changed (409).
    Result<void> receiptCheck(const Context& ctx, const connectionLease& lease);
    // Opens a server envelope of the kind against the trusted keys.
    EnvelopeResult envelope(std::string_view token, std::string_view kind, int64_t maxAge);
    // envelope, waiting once (the lease checked after the wait) for an
    // envelope that becomes valid within 2 seconds; a later one fails with
    // the not-yet-valid error.
    Result<connectionEnvelope> currentEnvelope(const Context& ctx, const connectionLease& lease,
                                               std::string_view token, std::string_view kind, int64_t maxAge);
    // The upload privacy gate for one request.
    Result<void> checkUpload(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& input,
                             std::string_view method, const connectionLease& lease,
                             const ConnectionLocalUpload& upload) override;
    // One HTTPS request to the endpoint under the wire rules: the answer
    // object of a 2xx answer (capture, when given, receives its bytes), a
    // ConnectionHTTPError for any other status, a ConnectionRequestError when
    // no usable answer came, or a 409 refusal before anything was sent.
    Result<protocol::Value> send(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& input,
                                 std::string method, const std::string& credential, const std::string& accountID,
                                 std::size_t limit, std::string* capture);

    // Installs the session of a completed handshake and moves the generation
    // on; the snapshot takes the new generation.
    void completeHandshake(connectionSession session);
    // The generation now.
    uint64_t generation();
    // The keys trusted now (a copy): the configured ones, or a keyring's.
    std::map<std::string, Pin> trustedKeys() override;
    void installTrustedKeys(std::map<std::string, Pin> keys) override;

private:
    struct handshake;
    // A further read of a section that reads the selection, given the
    // directory and the selection found there; run again when the section is.
    using SelectionStep = std::function<void(const std::string& directory, const connectionSelection& selected)>;
    Result<connectionSelection> selection(const Context& ctx, const SelectionStep& step);
    Result<connectionLease> lease(const Context& ctx, bool requireSession, const SelectionStep& step);
    // The upload gate, its settings taken from settingsOf once the payload
    // passed its own checks.
    Result<void> checkUpload(std::string_view path, const std::optional<protocol::Value>& input,
                             std::string_view method, const ConnectionLocalUpload& upload,
                             const std::function<Result<UploadPrivacySettings>()>& settingsOf);
    // Installs the session when the connection is open and still at the
    // lease's generation and selection; moves the generation on. False when
    // the state moved.
    bool commitHandshake(const connectionLease& lease, connectionSession session);
    // Whether trust in the service's keys is current; mu_ held.
    bool trustCurrentLocked() const;
    void dropSessionLocked() { session_.reset(); }
    int64_t unixNow() const;

    const Store store_;
    const Configuration config_;
    const HTTPSClient http_;
    std::function<std::chrono::system_clock::time_point()> now_;

    std::mutex restoreMu_;  // serialises handshakes
    std::mutex mu_;         // guards the members below
    bool closed_ = false;
    std::string fingerprint_;
    uint64_t generation_ = 0;
    std::optional<connectionSession> session_;
    std::map<std::string, Pin> trustedKeys_;
};

}  // namespace nimbra::native
