// Opening the service's signed envelopes, in the order of their checks.
#include "native/connection/connection_proofs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "identityformat/control_chain.h"
#include "native/connection/connection.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error proofInvalid() { return fault::Error("native_server_proof_invalid", 409); }
fault::Error pinInvalid() { return fault::Error("native_server_pin_invalid", 409); }
fault::Error signatureInvalid() { return fault::Error("native_server_signature_invalid", 409); }
fault::Error proofExpired() { return fault::Error("native_server_proof_expired", 409); }

bool textEquals(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

// ECMAScript white space and line terminators.
bool whiteSpaceOnly(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = protocol::decodeUtf8(text, i);
        switch (c) {
            case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
            case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
                continue;
            default:
                if (c >= 0x2000 && c <= 0x200A) continue;
                return false;
        }
    }
    return true;
}

int64_t safe(const Value& value) { return std::stoll(value.number().text); }

// The keys of the few pin texts in use, read once: the PEM decoder of the
// crypto library costs more than the signature check itself.
std::optional<identityformat::PublicKey> pinKey(const std::string& pem) {
    static std::mutex mu;
    static std::map<std::string, identityformat::PublicKey> known;
    {
        std::lock_guard lock(mu);
        if (auto it = known.find(pem); it != known.end()) return it->second;
    }
    auto key = connectionPublicPEM(pem);
    if (!key) return std::nullopt;
    std::lock_guard lock(mu);
    if (known.size() >= 64) known.clear();
    known.emplace(pem, *key);
    return *key;
}

}  // namespace

fault::Error notBeforeError(const connectionNotBefore&) {
    return fault::Error::plain(std::string(connectionNotBefore::kText));
}

fault::Error envelopeError(const envelopeFailure& failure) {
    if (const auto* error = std::get_if<fault::Error>(&failure)) return *error;
    return notBeforeError(std::get<connectionNotBefore>(failure));
}

Result<signedToken> connectionSigned(std::string_view token) {
    auto parts = identityformat::splitToken(token);
    if (!parts) return std::unexpected(proofInvalid());
    auto header = identityformat::DecodeBase64URL((*parts)[0]);
    auto claims = identityformat::DecodeBase64URL((*parts)[1]);
    auto signature = identityformat::DecodeBase64URL((*parts)[2]);
    if (!header || !claims || !signature) return std::unexpected(proofInvalid());
    auto headerObject = connectionObject(*header);
    if (!headerObject) return std::unexpected(proofInvalid());
    auto claimsObject = connectionObject(*claims);
    if (!claimsObject) return std::unexpected(proofInvalid());
    signedToken out;
    out.header = std::move(*headerObject);
    out.claims = std::move(*claimsObject);
    out.signature = std::move(*signature);
    out.signingInput = std::string(token.substr(0, (*parts)[0].size() + 1 + (*parts)[1].size()));
    return out;
}

Result<identityformat::PublicKey> connectionPublicPEM(std::string_view text) {
    auto refuse = [] {
        ERR_clear_error();
        return std::unexpected(proofInvalid());
    };
    if (text.size() > INT_MAX) return refuse();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                   &BIO_free);
    if (!bio) return refuse();
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawDer = nullptr;
    long size = 0;
    if (PEM_read_bio_ex(bio.get(), &rawName, &rawHeader, &rawDer, &size, 0) != 1) return refuse();
    auto openSSLFree = [](void* p) { OPENSSL_free(p); };
    std::unique_ptr<char, decltype(openSSLFree)> name(rawName, openSSLFree), header(rawHeader, openSSLFree);
    std::unique_ptr<unsigned char, decltype(openSSLFree)> der(rawDer, openSSLFree);
    if (std::strcmp(name.get(), "PUBLIC KEY") != 0) return refuse();
    // The reader stops after the block's end line; only white space may follow.
    const std::size_t rest = static_cast<std::size_t>(BIO_pending(bio.get()));
    if (!whiteSpaceOnly(text.substr(text.size() - std::min(rest, text.size())))) return refuse();
    const unsigned char* p = der.get();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(d2i_PUBKEY(nullptr, &p, size), &EVP_PKEY_free);
    if (!pkey || p != der.get() + size || !EVP_PKEY_is_a(pkey.get(), "ED25519")) return refuse();
    identityformat::PublicKey key{};
    std::size_t keySize = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &keySize) != 1 || keySize != key.size()) return refuse();
    return key;
}

Result<std::string> connectionCanonicalHash(const Value& value) {
    auto canonical = TRY(identityformat::Canonical(value));
    return identityformat::Digest(canonical);
}

bool connectionCredential(const Value& value) {
    if (!value.isString() || value.string().size() != 43) return false;
    auto bytes = identityformat::DecodeBase64URL(value.string());
    return bytes && bytes->size() == 32;
}

EnvelopeResult openEnvelope(std::string_view token, std::string_view kind, int64_t maxAge, std::string_view endpoint,
                            const std::function<std::optional<Pin>(std::string_view)>& pinOf,
                            const std::function<int64_t()>& nowOf) {
    auto failWith = [](fault::Error e) { return std::unexpected(envelopeFailure(std::move(e))); };
    if (token.size() > kMaxEnvelopeBytes) return failWith(proofInvalid());
    auto split = connectionSigned(token);
    if (!split) return failWith(std::move(split).error());
    const Value& header = split->header;
    const Value& claims = split->claims;

    if (!protocol::HasExactMembers(header, {"alg", "kid", "typ"}) || !textEquals(header.find("alg"), "Ed25519") ||
        !textEquals(header.find("typ"), "nimbra-" + std::string(kind) + "+jwt"))
        return failWith(proofInvalid());
    const Value* kidValue = header.find("kid");
    const std::string kid = kidValue->isString() ? kidValue->string() : std::string();
    const std::optional<Pin> pin = pinOf(kid);
    const int64_t now = nowOf();

    if (!pin || pin->revoked || now < pin->notBefore || now >= pin->notAfter ||
        (pin->trustedUntil && now >= *pin->trustedUntil))
        return failWith(pinInvalid());
    auto key = pinKey(pin->publicKeyPem);
    if (!key || !identityformat::VerifyEd25519(*key, split->signingInput, split->signature))
        return failWith(signatureInvalid());

    if (!protocol::HasExactMembers(claims, {"aud", "data", "exp", "iat", "iss", "jti", "nbf"}) ||
        !textEquals(claims.find("aud"), endpoint) || !textEquals(claims.find("iss"), endpoint))
        return failWith(proofInvalid());
    const Value& iatValue = *claims.find("iat");
    const Value& nbfValue = *claims.find("nbf");
    const Value& expValue = *claims.find("exp");
    if (!connectionSafeInteger(iatValue) || !connectionSafeInteger(nbfValue) || !connectionSafeInteger(expValue))
        return failWith(proofExpired());
    const int64_t iat = safe(iatValue), nbf = safe(nbfValue), exp = safe(expValue);
    if (nbf != iat || iat >= exp || exp - iat > maxAge || iat < pin->notBefore || exp > pin->notAfter ||
        now >= exp || now - iat > maxAge)
        return failWith(proofExpired());
    if (now < nbf) return std::unexpected(envelopeFailure(connectionNotBefore{nbf}));

    const Value& jti = *claims.find("jti");
    const Value& data = *claims.find("data");
    if (!jti.isString() || jti.string().empty() || jti.string().size() > 128 || !data.isObject())
        return failWith(proofInvalid());
    return connectionEnvelope{data, jti.string(), iat, exp, kid};
}

}  // namespace nimbra::native
