// Readable trust packages and their verifiable-credential companions: reading,
// checking, rendering, preparing, sealing and verifying them. Every function is
// pure: no files, no network, no clock (the caller passes the time in Unix
// seconds), and any number of threads may call them at once. Refusals are
// errors with status 422 unless stated; failures of the JSON reader and of the
// signature checks pass through as plain errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trustpackages/values.h"

namespace nimbra::trustpackages {

inline constexpr std::string_view kFormat = "nimbra-readable-trust/v1";
inline constexpr std::size_t kMaxPackageUnits = 4'500'000;
inline constexpr std::size_t kMaxBundleUnits = 6'500'000;

// ---- Documents -----------------------------------------------------------

// Shape rules of the package documents; each answers without a reason.
bool identityDocument(const Value* value);
bool permissionProof(const Value* value);
bool sourceSnapshot(const Value* value);
bool limitations(const Value* value);

// The package input normalised: a new object with the same members, its
// claims new objects whose texts are trimmed of JavaScript white space.
// Every refusal is invalid_trust_input.
Result<Value> ParsePortableInput(const Value& in);
// invalid_trust_manifest unless the manifest keeps every rule.
Result<void> parseManifest(const Value& manifest);
// invalid_trust_container unless the container keeps every rule.
Result<void> parseContainer(const Value& container);

// ---- Source permissions and request bodies ----------------------------------

// The record itself when it is a valid source permission record; otherwise
// invalid_trust_input.
Result<Value> ParsePermission(const Value& record);
// A copy of a request body of one of the seven actions of the source and
// permission interface ("query" filled with after null and role "author");
// invalid_trust_input for any other body or action.
Result<Value> Parse(std::string_view action, const Value& body);

// ---- Identities and permission proofs --------------------------------------

// The document itself when it is a portable identity document; otherwise invalid_trust_input.
Result<Value> ParseIdentity(const Value& document);
// The control state of a portable identity document: subjectId, epoch,
// sequence, chainHead, devices (keyId, publicKey, deviceId, scopes, epoch),
// historySignaturesVerified true, currentRevocationChecked false. A chain
// failure passes through; a genesis that does not certify the subject is
// trust_identity_invalid.
Result<Value> VerifyPortableIdentity(const Value& document);
// The first device of the state with the key id and epoch and a signing scope
// ("*", "consent" or "manage-identity"); trust_signer_unavailable otherwise.
Result<Value> portableSigner(const Value& state, std::string_view keyId, int64_t epoch);
// Checks a copied source's permission proof for the holder and the package's
// audience and expiry at now; returns the permission check result.
Result<Value> VerifyPermissionProof(const Value* proof, const Value& source, std::string_view holder,
                                   const Value* audience, int64_t now, int64_t expiresAt);

// One issuer key a receiver selects for CI proofs.
struct IssuerPin {
    std::string PublicKeyPEM;
    int64_t NotBefore = 0;
    int64_t NotAfter = 0;
    bool Revoked = false;
};

struct VerifyOptions {
    int64_t Now = 0;
    // Issuer origin (or key id) to key id to pin.
    std::map<std::string, std::map<std::string, IssuerPin>> TrustedIssuers;
};

// The status of a source's "nimbra-proof" original signature against the
// receiver's issuer keys; invalid when it does not verify. Never fails.
Value originalProofStatus(const Value& source, const Value& original, const VerifyOptions& options,
                          const Value& invalid);

// ---- Summary, verification, preparation -------------------------------------

// The summary.md text of an objects document: plain text, or UTF-16 units when
// it holds an unpaired surrogate. trust_date_invalid for a time that is not an
// integer in 0..8,640,000,000,000.
Result<Value> RenderSummary(const Value& objects);

// The original signature status of one source; never fails.
Value originalSignatureStatus(const Value& source, const VerifyOptions& options);
// Verifies a container (an object, or its JSON text of at most 4,500,000
// UTF-16 units) offline and returns the verification report.
Result<Value> Verify(const Value& package, const VerifyOptions& options);

// The stable order (indexes into keys) of source keys under the English
// collator: root order, tertiary strength, punctuation not ignored, canonical
// decomposition. A new collator is made for each call.
Result<std::vector<std::size_t>> collationOrder(const std::vector<std::u16string>& keys);

// The unsigned preview of a package input at now.
Result<Value> Prepare(const Value& input, int64_t now);
// The container of the preview with the signature, only when it verifies at now.
Result<Value> Seal(const Value& preview, std::string_view signature, int64_t now);

// ---- Verifiable-credential companion ----------------------------------------

inline constexpr std::string_view kVCFormat = "nimbra-trust-vc-jose/v1";
inline constexpr std::string_view kVCContext = "https://www.w3.org/ns/credentials/v2";

// "urn:nimbra:subject:" and the number; invalid_trust_subject for anything
// but a current-form XQID number.
Result<std::string> SubjectURI(std::string_view subject);

struct VCIssuerPin {
    std::string PublicKeyPEM;
    bool Revoked = false;
    std::optional<int64_t> NotBefore;
    std::optional<int64_t> NotAfter;
};

struct VCVerifyOptions {
    int64_t Now = 0;
    // Issuer subject URI to key id to pin.
    std::map<std::string, std::map<std::string, VCIssuerPin>> TrustedIssuers;
    std::optional<std::string> ExpectedIssuer;
    std::optional<std::string> ExpectedSubject;
    std::optional<std::string> Audience;
};

// Makes the compact credential from the payload text and the protected header.
using VCSigner = std::function<Result<std::string>(const std::string& payload, const Value& header)>;

// The preview of a companion for a verified, current package at now.
Result<Value> PrepareVC(const Value& container, int64_t now);
// The preview rebuilt at its own iat; trust_vc_preview_changed when any member differs.
Result<Value> ValidateVCPreview(const Value& preview, int64_t now);
// The compact credential of a re-validated preview, made by signer;
// trust_vc_signer_unavailable (503) without one.
Result<std::string> SignVC(const Value& preview, int64_t now, const VCSigner& signer);
// The bundle of a re-validated preview and its token, verified as a receiver
// would with the signer's own key.
Result<Value> SealVC(const Value& preview, std::string_view token, int64_t now);
// Verifies a bundle (an object, or its JSON text of at most 6,500,000 UTF-16
// units) against the receiver's selected issuer key.
Result<Value> VerifyVC(const Value& bundle, const VCVerifyOptions& options);

// The compact header of the system's signer: alg, typ, cty, kid in that order.
Result<std::string> encodeVCHeader(const Value& header);

}  // namespace nimbra::trustpackages
