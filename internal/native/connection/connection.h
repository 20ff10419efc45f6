// The profile's connection to the service as the runtime uses it: the
// selection record the person chose, the live session's snapshot, one remote
// call and one receipt query, and the failures a call can end with; plus the
// small JSON checks shared by the connection and the tool families.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "native/connection/connection_scope.h"
#include "native/connection/connection_control.h"
#include "native/connection/connection_http.h"
#include "native/config/config.h"
#include "native/store/store.h"
#include "native/values/json_checks.h"
#include "protocol/json.h"

namespace nimbra::native {

// The service's answer body as a value: exactly one JSON object (white space
// may follow), numbers as decimal text. Nothing in it is replaced: a text that
// holds an unpaired surrogate is kept as UTF-16 units, and the answer is
// refused with native_api_response_invalid (503, outcome unknown) when it is
// not well-formed UTF-8, when a number lies beyond the range of a double, or
// when a member name or a text of the protocol (an id, state, status, code,
// hash, kind, cursor, token, time or version, by its member's name) holds an
// unpaired surrogate.
Result<protocol::Value> connectionAnswer(std::string_view body);

// Whether two values are equal as JSON (numbers by value, objects by members).
bool connectionEqual(const protocol::Value& a, const protocol::Value& b);

// A 409 failure with the code.
fault::Error connectionFailure(std::string code);

// The largest revision a selection record may be rewritten from (2^53 - 1 is
// the last safe one).
inline constexpr int64_t kMaxSelectionRevision = 9007199254740991;

// The device binding the person activated for the endpoint.
struct connectionActive {
    std::string SubjectID;
    std::string DeviceID;
    std::string InstallationID;
    std::optional<protocol::Value> GenesisProof;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("subjectId", &connectionActive::SubjectID),
        protocol::field("deviceId", &connectionActive::DeviceID),
        protocol::field("installationId", &connectionActive::InstallationID),
        protocol::field("genesisProof", &connectionActive::GenesisProof),
    };
};

// The connection the person allowed (or stopped, with Enabled false).
struct connectionPermission {
    bool Enabled = false;
    std::string SubjectID;
    std::string DeviceID;
    std::vector<std::string> Scopes;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("enabled", &connectionPermission::Enabled),
        protocol::field("subjectId", &connectionPermission::SubjectID),
        protocol::field("deviceId", &connectionPermission::DeviceID),
        protocol::field("scopes", &connectionPermission::Scopes),
    };
};

// The selection record of the endpoint as read, with its fingerprint.
struct connectionSelection {
    int64_t Version = 1;
    int64_t Revision = 0;
    std::optional<connectionActive> Active;
    std::optional<connectionPermission> Permission;
    // Lower-case hex SHA-256 of the record's encoding; changes with any member.
    std::string Fingerprint;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &connectionSelection::Version),
        protocol::field("revision", &connectionSelection::Revision),
        protocol::field("active", &connectionSelection::Active),
        protocol::field("permission", &connectionSelection::Permission),
    };

    // The active identity number, empty without one.
    std::string activeSubject() const { return Active ? Active->SubjectID : std::string(); }
    bool permissionEnabled() const { return Permission && Permission->Enabled; }
};

// The state an operation started under: the selection, the connection's
// generation and the binding of the session live then (empty without one).
struct connectionLease {
    connectionSelection selection;
    uint64_t generation = 0;
    std::string bindingID;
    bool requireSession = false;
    bool requireTrust = false;  // every check also asks for current server trust
};

// The selection record exactly as stored, and its fingerprint.
struct selectionRecord {
    protocol::Value Record;  // an object
    std::string Fingerprint;
};

// Inside an operation of With on the store's directory: the owner lookup
// first (its failures returned), then the record "native-selection:" +
// endpoint, which must have version 1, a safe revision above 0 and the members
// active and permission (else native_selection_invalid, 409); without it the
// record is assembled as version 1, revision 0, with active and permission
// from the earlier records "native-active:" and "native-connection:" (null
// when absent).
Result<selectionRecord> selectionRecordWithin(const Store& store, const std::string& directory);

// selectionRecordWithin decoded; a record that does not decode is
// native_selection_invalid (409).
Result<connectionSelection> selectionWithin(const Store& store, const std::string& directory);

// The live session of the connection as callers may see it.
struct ConnectionSnapshot {
    std::string BindingID;
    int64_t ExpiresAt = 0;  // Unix seconds
    std::vector<std::string> Scopes;
    std::string SubjectID;
    std::string Endpoint;
    protocol::Value Control = protocol::Value(protocol::Object{});
    uint64_t Generation = 0;  // the connection's session generation

    static constexpr auto jsonFields = std::tuple{
        protocol::field("bindingId", &ConnectionSnapshot::BindingID),
        protocol::field("expiresAt", &ConnectionSnapshot::ExpiresAt),
        protocol::field("scopes", &ConnectionSnapshot::Scopes),
        protocol::field("subjectId", &ConnectionSnapshot::SubjectID),
        protocol::field("endpoint", &ConnectionSnapshot::Endpoint),
        protocol::field("control", &ConnectionSnapshot::Control),
        protocol::field("generation", &ConnectionSnapshot::Generation),
    };
};

// What a caller declares that one call uploads (read by the upload gate).
struct ConnectionLocalUpload {
    std::vector<std::string> DataTypes;
    std::string SessionID;
};

// The options of one remote call; every member may stay empty.
struct ConnectionCallOptions {
    std::string Method;            // empty means POST
    bool Unauthenticated = false;  // sent without the session credential; no handshake
    std::string AccountID;         // the account an authenticated call acts for
    ConnectionLocalUpload LocalUpload;
    // The identity scope under which a person chose this write; the call is
    // refused when it no longer holds.
    std::optional<ChoiceScope> ExpectedScope;
    // Receives the exact body of a successful answer; emptied first.
    std::string* ResponseJSON = nullptr;
};

// An earlier operation whose receipt is asked for.
struct ReceiptOperation {
    std::string Kind;
    std::string SnapshotID;
    std::string VersionID;
    std::string RequestHash;
};

struct ConnectionOptions {
    // The HTTPS client to start from; libcurl's standard client when empty.
    // Only its time-out (within 1 ns to 30 s) and transport settings carry
    // over: the connection never keeps cookies or follows a redirect.
    std::optional<HTTPSClient> HTTPClient;
    // The connection's clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> Now;
};

// Failure kinds of a call, tagged on fault::Error nodes. A transport failure
// (kConnectionRequestKind, detail "unknown") may have reached the
// service; a service answer outside 2xx (kConnectionHTTPKind, detail the
// compact JSON of its ConnectionHTTPFailure) never counts as unknown; the send
// step's wrapper (kBusinessRequestKind) marks failures of the request itself,
// as opposed to refusals before anything was sent.
inline constexpr std::string_view kBusinessRequestKind = "business_request";
inline constexpr std::string_view kConnectionRequestKind = "connection_request";
inline constexpr std::string_view kConnectionHTTPKind = "connection_http";
inline constexpr std::string_view kOutcomeUnknown = "unknown";
inline constexpr std::string_view kOutcomeRejected = "rejected";

// Whether a failed remote call may already have taken effect: a transport
// failure with an unknown outcome below the wrapper of the step that sends the
// business request.
bool nativeOutcomeUnknown(const fault::Error& error);

// A transport failure of a request that may have reached the service: code,
// status 503, outcome unknown.
fault::Error ConnectionRequestError(std::string code);
// The same, wrapped around the reason it failed (a node marked with
// fault::kReasonKind, which a failure report shows).
fault::Error ConnectionRequestError(std::string code, fault::Error reason);
// A refusal by the service, as callers read it back from the error.
struct ConnectionHTTPFailure {
    std::string Code;
    int Status = 0;
    std::string Outcome = std::string(kOutcomeRejected);
    int64_t RetryAfterSeconds = 0;        // 0, or 1 to 31,536,000
    std::string RetryAt;                  // empty, or RFC 3339 UTC whole seconds
    std::optional<protocol::Value> Quota; // the seven-member quota object

    static constexpr auto jsonFields = std::tuple{
        protocol::field("code", &ConnectionHTTPFailure::Code),
        protocol::field("status", &ConnectionHTTPFailure::Status),
        protocol::field("outcome", &ConnectionHTTPFailure::Outcome),
        protocol::field("retryAfterSeconds", &ConnectionHTTPFailure::RetryAfterSeconds),
        protocol::field("retryAt", &ConnectionHTTPFailure::RetryAt),
        protocol::field("quota", &ConnectionHTTPFailure::Quota),
    };
};

// The service answered with an error: its code and status, outcome rejected.
fault::Error ConnectionHTTPError(std::string code, int status);
// The same with the retry hints and quota of the answer.
fault::Error ConnectionHTTPError(const ConnectionHTTPFailure& failure);
// The service refusal in an error chain, when there is one.
std::optional<ConnectionHTTPFailure> connectionHTTPFailure(const fault::Error& error);
// The wrapper of every failure of the step that sends the request.
fault::Error businessRequestError(fault::Error cause);

// The failure of a call whose answer is dropped because the refusal (the
// runtime closed, or the connection choice changed) came after the request
// was sent. It carries the refusal's code and status; when the service may
// have acted on the request (it answered, or the failure's outcome is
// unknown) it also carries an unknown outcome, so a writing tool reports that
// the operation may need reconciling by its receipt instead of reporting that
// nothing happened.
fault::Error droppedAnswer(fault::Error refusal, const Result<protocol::Value>& answer);

// The failure of a call whose check failed after its request went out. When
// the caller gave up meanwhile (the check cannot read the selection under a
// cancelled context), it is the request's own failure, or "request_cancelled"
// with an unknown outcome when the answer had arrived; any other refusal
// drops the answer as droppedAnswer does.
fault::Error lateRefusal(const Context& ctx, const fault::Error& refusal, const Result<protocol::Value>& answer);

// The client of the service for one profile. Thread-safe.
class Connection {
public:
    virtual ~Connection() = default;

    // Reads the selection record under a read operation of With; then a closed
    // connection fails with native_runtime_closed (409), and a fingerprint
    // other than the one remembered drops the live session and raises the
    // session generation.
    virtual Result<connectionSelection> selection(const Context& ctx) = 0;
    // The selection record inside a caller's operation of With.
    virtual Result<connectionSelection> selectionWithin(const std::string& directory) = 0;
    // Reads the selection first (its failure returned); a copy of the live
    // session's snapshot while it holds, else nothing.
    virtual Result<std::optional<ConnectionSnapshot>> Snapshot(const Context& ctx) = 0;
    // Without an approved permission: the live session, else the handshake
    // under the permission saved in the selection record.
    virtual Result<ConnectionSnapshot> connectWithPermission(const Context& ctx,
                                                             const std::optional<connectionPermission>& approved) = 0;
    // One request to the service; its answer object, or a failure (see the
    // failure kinds above).
    virtual Result<protocol::Value> Call(const Context& ctx, std::string_view path,
                                         const std::optional<protocol::Value>& input,
                                         const ConnectionCallOptions& options) = 0;
    // A lease on the current selection; requireSession asks for a live
    // session under current trust (connection_required,
    // native_server_pin_invalid). Refuses a selection moved by another reader
    // meanwhile (native_connection_selection_changed).
    virtual Result<connectionLease> lease(const Context& ctx, bool requireSession) = 0;
    // Validates a lease again: same selection and generation, and what it
    // requires still holds (native_connection_selection_changed,
    // native_server_pin_invalid).
    virtual Result<void> check(const Context& ctx, const connectionLease& lease) = 0;
    // Verifies an identity's control document as the service served it and
    // keeps it as the identity's trust record (never over a newer one); the
    // verified control state. Writes the data directory.
    virtual Result<connectionControl> rememberControl(const Context& ctx, const connectionLease& lease,
                                                      const protocol::Value& document) = 0;
    // A compact JWS of the payload with the selected device's key, the lease
    // checked before and after.
    virtual Result<std::string> sign(const Context& ctx, std::string_view payload, std::string_view typ,
                                     const connectionLease& lease) = 0;
    // The public key text of the selected device's key, matched against its
    // device record.
    virtual Result<std::string> devicePublicKey(const Context& ctx, const connectionLease& lease) {
        (void)ctx;
        (void)lease;
        return std::unexpected(connectionFailure("device_key_unavailable"));
    }
    // Under the connection's lock: fails with native_connection_selection_changed
    // unless the connection is open and session is still its live session;
    // then runs write (which writes the selection record and answers its
    // fingerprint) and takes that fingerprint as known, so the new record
    // does not count as a foreign change.
    virtual Result<void> adoptSelection(const ConnectionSnapshot& session,
                                        const std::function<Result<std::string>()>& write) {
        (void)session;
        TRY(write());
        return {};
    }
    // The upload privacy gate for one request that would be sent under the
    // lease, without sending it.
    virtual Result<void> checkUpload(const Context& ctx, std::string_view path,
                                     const std::optional<protocol::Value>& input, std::string_view method,
                                     const connectionLease& lease, const ConnectionLocalUpload& upload) {
        (void)ctx, (void)path, (void)input, (void)method, (void)lease, (void)upload;
        return std::unexpected(connectionFailure("native_connection_unavailable"));
    }
    // The signed receipt status of an earlier operation.
    virtual Result<protocol::Value> QueryReceipt(const Context& ctx, const ReceiptOperation& operation) = 0;
    // Drops the live session and raises the session generation.
    virtual void Disconnect() = 0;
    // Marks the connection closed, drops the session and raises the generation;
    // later selection reads fail with native_runtime_closed.
    virtual void Close() = 0;
    // The connection's clock.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // The keys the connection trusts now (a copy).
    virtual std::map<std::string, Pin> trustedKeys() { return {}; }
    // Replaces the trusted keys by those of a verified keyring, drops the live
    // session and raises the generation.
    virtual void installTrustedKeys(std::map<std::string, Pin>) {}
};

// The connection of a runtime. Fails with native_connection_configuration_invalid
// (400) unless the endpoint is an https origin in canonical form (lower case,
// no port 443, nothing after the host), a trusted key or a root pin exists,
// the store's endpoint is the configured one and its directory the cleaned
// data directory, root pins come exactly with an absolute trust directory, and
// the network type is empty, "official" or "hub". Sends nothing.
// Makes the connection's own HTTPS client from options.HTTPClient.
Result<std::shared_ptr<Connection>> NewConnection(const Store& store, const Configuration& configuration,
                                                  ConnectionOptions options = {});

}  // namespace nimbra::native
