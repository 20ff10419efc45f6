// Digests, RFC 8785 canonical JSON, Ed25519 key files and the compact JWS
// signer, with the byte helpers and text patterns the identity checks share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "fault/fault.h"
#include "protocol/json.h"
#include "protocol/ordered.h"

namespace nimbra::identityformat {

// The one error text of every refused private key file.
inline constexpr std::string_view kKeyInvalid = "native_key_invalid";
// The JWS type used when a caller names none.
inline constexpr std::string_view kIdentityControlKind = "nimbra-identity-control-v2+jws";

using PublicKey = std::array<uint8_t, 32>;

// An Ed25519 private key in its 64-byte form (seed, then public key). The
// bytes are wiped when the value is destroyed or moved from; it cannot be copied.
class PrivateKey {
public:
    static constexpr std::size_t kSeedSize = 32;
    static constexpr std::size_t kSize = 64;

    // The key of a 32-byte seed; fails only when the crypto library does.
    static Result<PrivateKey> fromSeed(std::span<const uint8_t, kSeedSize> seed);

    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey& operator=(PrivateKey&& other) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ~PrivateKey();

    std::span<const uint8_t, kSize> bytes() const { return bytes_; }
    std::span<const uint8_t, kSeedSize> seed() const { return std::span(bytes_).first<kSeedSize>(); }
    PublicKey publicKey() const;

private:
    PrivateKey() = default;
    std::array<uint8_t, kSize> bytes_{};
};

// The 64 lower-case hex digits of the SHA-256 digest of the bytes.
std::string Digest(std::string_view bytes);

// RFC 8785 canonical JSON of a value: written with Encode, then members sorted
// by UTF-16 units, numbers in ECMAScript form, no white space. Fails when
// either step does (a value without a JSON form, a number beyond the double range).
template <class T>
Result<std::string> Canonical(const T& value) {
    auto text = TRY(protocol::Encode(value));
    return protocol::CanonicalizeJSON(text);
}

// The key of a private key file: exactly one PEM block of type PRIVATE KEY
// (text before it is skipped, nothing may follow but one line break) holding a
// PKCS#8 Ed25519 key. Every refusal is the plain error native_key_invalid.
Result<PrivateKey> PrivatePEM(std::string_view file);

// The key as one PKCS#8 "PRIVATE KEY" PEM block (the encoding passes through
// the crypto library's secure heap).
Result<std::string> PrivateKeyPEM(const PrivateKey& key);

// The canonical public key text: the PKIX PEM block, base64 in lines of 64
// characters, ending with a line feed (three lines for Ed25519).
Result<std::string> PublicPEM(const PublicKey& key);

// The raw key of an Ed25519 SubjectPublicKeyInfo in its one minimal DER form
// (the 12-byte header, then the key), or nullopt for any other DER. The
// crypto library's decoder reads that form to the same key at many times the
// cost, so readers try this first and give every other form to the library.
std::optional<PublicKey> MinimalPublicKeyDer(std::span<const unsigned char> der);

// A compact JWS: base64url (no padding) of the header {"alg":"Ed25519","typ":kind},
// of the payload as given, and of the Ed25519 signature over the first two
// parts joined by '.'. An empty kind means kIdentityControlKind.
Result<std::string> SignIdentityPayload(const PrivateKey& key, std::string_view payload, std::string_view kind);

// The 64-byte pure Ed25519 signature of the message.
Result<std::string> SignEd25519(const PrivateKey& key, std::string_view message);

// Pure Ed25519 (no context, no pre-hash) verification of a 64-byte signature.
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

// Base64url, URL alphabet, no padding.
std::string Base64URL(std::string_view bytes);
// Standard base64: the "+/" alphabet, padded with "=".
std::string Base64(std::string_view bytes);
// Strict reverse of Base64URL: only the URL alphabet, no padding, no line
// breaks, unused trailing bits zero; fails with "invalid base64url".
Result<std::string> DecodeBase64URL(std::string_view text);

// Fills out with bytes from the crypto library's secure generator.
Result<void> RandomBytes(std::span<uint8_t> out);
Result<std::string> RandomBytes(std::size_t n);
// A new random (version 4) UUID in its 36-character lower-case form.
Result<std::string> RandomUUID();
// Whether text has the form RandomUUID gives: 8-4-4-4-12 lower-case hex
// digits, version 4 and variant 8, 9, a or b.
bool IsRandomUUID(std::string_view text);

// The 32-byte HMAC-SHA256 of message under key.
std::string HmacSHA256(std::string_view key, std::string_view message);

// Patterns compiled once on first use; read-only and shared by every thread.
// A digest text: ^[a-f0-9]{64}$.
const re2::RE2& connectionHash();
// A current-form identity number: XQID1, an origin digit 0-5, 26 Crockford base-32 characters.
const re2::RE2& connectionSubject();
// A device scope: a lower-case letter and up to 63 of [a-z0-9:-], or the single '*'.
const re2::RE2& connectionScope();

}  // namespace nimbra::identityformat
