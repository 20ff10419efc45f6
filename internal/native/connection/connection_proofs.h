// Server-signed envelopes: compact Ed25519 JWS tokens of the service, bound to
// the endpoint, one kind and a maximum age; plus the token splitter, the
// public-key reader, the canonical hash and the session-credential test.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fault/fault.h"
#include "identityformat/sign.h"
#include "native/config/config.h"
#include "protocol/json.h"

namespace nimbra::native {

// Longest envelope token accepted, in bytes.
inline constexpr std::size_t kMaxEnvelopeBytes = 65'536;

// Maximum ages of the envelope kinds, in seconds.
inline constexpr int64_t kBindingChallengeAge = 180;
inline constexpr int64_t kBindingReceiptAge = 86'400;
inline constexpr int64_t kSessionChallengeAge = 120;
inline constexpr int64_t kReceiptStatusChallengeAge = 120;
inline constexpr int64_t kManifestAge = 300;
inline constexpr int64_t kKeyringAge = 86'400;

// An opened envelope.
struct connectionEnvelope {
    protocol::Value Data;  // the data claim, an object
    std::string ID;        // jti
    int64_t IssuedAt = 0;
    int64_t ExpiresAt = 0;
    std::string KID;
};

// The envelope is not valid before this second (the service's clock runs
// ahead). Not an error of its own: callers that wait read second; the others
// turn it into one with notBeforeError.
struct connectionNotBefore {
    int64_t second = 0;
    static constexpr std::string_view kText = "native_server_proof_not_yet_valid";
};

using envelopeFailure = std::variant<fault::Error, connectionNotBefore>;
using EnvelopeResult = std::expected<connectionEnvelope, envelopeFailure>;

// The plain (uncoded) error of a not-yet-valid envelope, for callers that do
// not wait for it.
fault::Error notBeforeError(const connectionNotBefore& failure);
// Either failure as an error value.
fault::Error envelopeError(const envelopeFailure& failure);

// A compact token split into its decoded header and claims objects (numbers
// as decimal text), its signature bytes and its signing input. Anything else
// is native_server_proof_invalid (409).
struct signedToken {
    protocol::Value header;
    protocol::Value claims;
    std::string signature;
    std::string signingInput;
};
Result<signedToken> connectionSigned(std::string_view token);

// The Ed25519 key of the first PEM block of the text, which must be a PKIX
// PUBLIC KEY followed only by white space (ECMAScript's set). Else
// native_server_proof_invalid (409).
Result<identityformat::PublicKey> connectionPublicPEM(std::string_view text);

// Lower-case hex SHA-256 of the value's RFC 8785 canonical form; the
// canonicaliser's failure unchanged.
Result<std::string> connectionCanonicalHash(const protocol::Value& value);

// A text of 43 characters that decodes as strict base64url to 32 bytes.
bool connectionCredential(const protocol::Value& value);

// Opens an envelope against one trusted-key lookup and one clock reading:
// pin(kid) is asked once, after the header checks, and now() once after it.
// Failures: native_server_proof_invalid, native_server_pin_invalid,
// native_server_signature_invalid, native_server_proof_expired (all 409), or
// connectionNotBefore. No skew is allowed.
EnvelopeResult openEnvelope(std::string_view token, std::string_view kind, int64_t maxAge,
                            std::string_view endpoint, const std::function<std::optional<Pin>(std::string_view)>& pin,
                            const std::function<int64_t()>& now);

}  // namespace nimbra::native
