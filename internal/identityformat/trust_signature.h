// Signed texts that travel inside trust packages (package signature, consent,
// proof and credential tokens) and portable genesis proofs.
#pragma once

#include <string>
#include <string_view>

#include "identityformat/control_chain.h"

namespace nimbra::identityformat {

inline constexpr std::string_view kTrustPackageKind = "nimbra-trust-package-v1+jws";
inline constexpr std::string_view kConsentKind = "nimbra-consent+jws";
inline constexpr std::string_view kTrustProofKind = "nimbra-proof+jwt";
inline constexpr std::string_view kTrustVCKind = "vc+jwt";

// The payload text of a proof or credential token and its header's kid.
struct TrustProof {
    std::string payload;
    std::string kid;
};

// Whether the bytes hold one JSON object that is a genesis proof certifying
// the subject. Reports no reason.
bool VerifyPortableGenesis(std::string_view subject, std::string_view proof);

// Checks a trust package signature (header exactly alg Ed25519 and typ
// nimbra-trust-package-v1+jws) over the payload text, which must be valid UTF-8.
// Every refusal is ErrControlChainSignatureInvalid.
Result<void> VerifyTrustPackageSignature(std::string_view token, std::string_view publicKey, std::string_view payload);

// The payload text (valid UTF-8, exactly as signed) of a consent token
// (header exactly alg Ed25519 and typ nimbra-consent+jws). Every refusal is
// ErrControlChainSignatureInvalid.
Result<std::string> OpenTrustConsentSignature(std::string_view token, std::string_view publicKey);

// The payload and kid of an issuer's proof token (header exactly alg Ed25519,
// a text kid and typ nimbra-proof+jwt). A leading byte-order mark of header or
// payload is dropped, ill-formed UTF-8 in the payload becomes U+FFFD. Every
// refusal is ErrControlChainSignatureInvalid.
Result<TrustProof> VerifyTrustProofSignature(std::string_view token, std::string_view publicKey);

// The same for a verifiable-credential token: header exactly alg Ed25519, cty
// vc, a kid of 64 lower-case hex digits and typ vc+jwt; the payload must be
// valid UTF-8.
Result<TrustProof> VerifyTrustVCSignature(std::string_view token, std::string_view publicKey);

}  // namespace nimbra::identityformat
