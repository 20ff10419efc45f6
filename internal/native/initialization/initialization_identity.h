// The local identity in memory: the Ed25519 key pair, the self-certifying
// XQID number, the identity document, the local state document and its audit
// events. Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fault/fault.h"
#include "native/store/native_record.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::string_view kIdentityNote =
    "This Nimbra ID was created locally. It has not been registered, verified, or uploaded.";
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Audit events a local state document keeps; the oldest go first. Unbounded,
// the document would outgrow the 8 MiB that every reader accepts, and the
// directory would become unreadable.
inline constexpr std::size_t kMaxAuditEvents = 1000;

// The product of one identity creation. In the journal it is one object with
// these members in this order; identity and state are objects there.
struct InitializationRecord {
    int64_t version = 1;
    protocol::Value identity;  // the identity document
    std::string privateKeyPem;
    std::string publicKeyPem;
    protocol::Value state;  // the initial local state document

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &InitializationRecord::version),
        protocol::field("identity", &InitializationRecord::identity),
        protocol::field("privateKeyPem", &InitializationRecord::privateKeyPem),
        protocol::field("publicKeyPem", &InitializationRecord::publicKeyPem),
        protocol::field("state", &InitializationRecord::state),
    };
};

// A new identity: key pair and nonce from the secure random source, the XQID
// number of origin "0" born now, the identity document (subjectType "person"
// when empty, clientKind "normal") and the initial local state holding one
// "nimbra_id.initialized" audit event. A selection sets the first upload
// privacy choice and fails with SelectUploadPrivacy's codes. Random-source and
// key-encoding failures are returned unchanged.
Result<InitializationRecord> initializationNew(std::string_view subjectType,
                                               const UploadPrivacySelection* selection = nullptr);

// value in exactly width Crockford base-32 characters, most significant first:
// padded with "0", bits above 5 * width dropped.
std::string initializationBase32(unsigned __int128 value, int width);

// The XQID number of origin digit origin, created at createdMillis (since
// 1970 UTC), for the trimmed public key text and the nonce bytes.
std::string initializationNumber(char origin, int64_t createdMillis, std::string_view publicKeyPem,
                                 std::string_view nonce);

// The public key fingerprint: SHA-256 hex of the PEM text as given (final
// newline included) in 16 groups of 4 joined by ":".
std::string initializationFingerprint(std::string_view publicKeyPem);

// Now in UTC as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string initializationTime();

// The initial local state: version 2, the five lists empty, the default
// upload privacy settings, integration null.
protocol::Object initializationState();

// The state normalised: version 2; each of the five lists kept only when it
// is a list; uploadPrivacy normalised; integration kept only when it is an
// object with a modules list, else null; other members untouched. Nothing
// gives a new initial state.
protocol::Object initializationNormalize(std::optional<protocol::Object> state);

// Appends an audit event {id "audit_" + 32 hex, action, subjectId,
// occurredAt, details} to auditEvents (which becomes a list when it is not
// one), then drops the oldest events beyond kMaxAuditEvents. Fails only when
// the random source does.
Result<void> initializationAudit(protocol::Object& state, std::string_view action, std::string_view subjectId,
                                 std::string_view occurredAt, protocol::Value details);

}  // namespace nimbra::native
