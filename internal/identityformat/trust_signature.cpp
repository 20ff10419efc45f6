// Trust-package signatures, consents, proof and credential tokens, portable genesis proofs.
#include "identityformat/trust_signature.h"

namespace nimbra::identityformat {

namespace {

using protocol::Value;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::unexpected<fault::Error> badSignature() {
    return std::unexpected(ErrControlChainSignatureInvalid());
}

std::string_view withoutMark(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    return bytes;
}

// The bytes with each byte outside a well-formed sequence replaced by U+FFFD.
std::string replaceIllFormed(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) protocol::appendUtf8(out, protocol::decodeUtf8(bytes, i));
    return out;
}

// Proof and credential tokens carry a kid and tolerate a byte-order mark.
Result<TrustProof> openTrustProfile(std::string_view token, std::string_view publicKey, bool credential) {
    const auto parts = splitToken(token);
    if (!parts) return badSignature();
    auto headerBytes = DecodeBase64URL((*parts)[0]);
    if (!headerBytes || !protocol::ValidUtf8(*headerBytes)) return badSignature();
    auto header = connectionObject(withoutMark(*headerBytes));
    if (!header) return badSignature();
    const Value* alg = header->find("alg");
    const Value* kid = header->find("kid");
    const Value* typ = header->find("typ");
    if (alg == nullptr || !alg->isString() || alg->string() != "Ed25519" || kid == nullptr || !kid->isString() ||
        typ == nullptr || !typ->isString())
        return badSignature();
    const auto& members = header->object();
    if (credential) {
        const Value* cty = header->find("cty");
        if (members.size() != 4 || cty == nullptr || !cty->isString() || cty->string() != "vc" ||
            typ->string() != kTrustVCKind || !re2::RE2::FullMatch(kid->string(), connectionHash()))
            return badSignature();
    } else if (members.size() != 3 || typ->string() != kTrustProofKind) {
        return badSignature();
    }
    auto payload = DecodeBase64URL((*parts)[1]);
    if (!payload || (credential && !protocol::ValidUtf8(*payload))) return badSignature();
    TRY(verifyHistoricalInput(token.substr(0, (*parts)[0].size() + 1 + (*parts)[1].size()), (*parts)[2], publicKey));
    return TrustProof{replaceIllFormed(withoutMark(*payload)), kid->string()};
}

}  // namespace

bool VerifyPortableGenesis(std::string_view subject, std::string_view proof) {
    auto object = connectionObject(proof);
    return object && connectionGenesis(subject, &*object);
}

Result<void> VerifyTrustPackageSignature(std::string_view token, std::string_view publicKey, std::string_view payload) {
    if (!protocol::ValidUtf8(payload)) return badSignature();
    return verifyHistoricalSignature(token, publicKey, payload, kTrustPackageKind, 0);
}

Result<std::string> OpenTrustConsentSignature(std::string_view token, std::string_view publicKey) {
    const auto parts = splitToken(token);
    if (!parts) return badSignature();
    auto payload = DecodeBase64URL((*parts)[1]);
    if (!payload || !protocol::ValidUtf8(*payload)) return badSignature();
    TRY(verifyHistoricalSignature(token, publicKey, *payload, kConsentKind, 0));
    return std::move(*payload);
}

Result<TrustProof> VerifyTrustProofSignature(std::string_view token, std::string_view publicKey) {
    return openTrustProfile(token, publicKey, false);
}

Result<TrustProof> VerifyTrustVCSignature(std::string_view token, std::string_view publicKey) {
    return openTrustProfile(token, publicKey, true);
}

}  // namespace nimbra::identityformat
