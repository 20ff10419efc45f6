// Digests, key files, the JWS signer and the byte helpers, on OpenSSL 3.
#include "identityformat/sign.h"

#include "identityformat/base64url.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

namespace nimbra::identityformat {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }  // wipes the key octets
};
struct OpenSSLFree {
    void operator()(char* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using OpenSSLText = std::unique_ptr<char, OpenSSLFree>;

// A heap buffer from the PEM reader that may hold key material.
struct SecretDer {
    unsigned char* data = nullptr;
    long size = 0;
    ~SecretDer() { OPENSSL_clear_free(data, static_cast<std::size_t>(size)); }
};

// A fixed-size stack buffer for secrets, wiped when it goes out of scope.
template <std::size_t N>
struct Wiped {
    std::array<uint8_t, N> bytes{};
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Failures of the crypto library leave messages on the thread's error queue;
// they are dropped so a later caller does not see them.
template <class T>
T dropErrors(T value) {
    ERR_clear_error();
    return value;
}

// A library call that cannot fail short of memory exhaustion.
[[noreturn]] void cryptoBroken(const char* what) {
    ERR_print_errors_fp(stderr);
    std::fprintf(stderr, "crypto library failure: %s\n", what);
    std::abort();
}

// The DER headers of an Ed25519 key in its minimal form: the PKIX
// SubjectPublicKeyInfo before the 32-byte key, and the PKCS#8 PrivateKeyInfo
// (version 0, no attributes, no public key) before the 32-byte seed.
constexpr std::array<unsigned char, 12> kPublicKeyDerHeader = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<unsigned char, 16> kPrivateKeyDerHeader = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                                0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

Pkey signingKey(std::span<const uint8_t, PrivateKey::kSeedSize> seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

struct JwsHeader {
    std::string alg;
    std::string typ;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("alg", &JwsHeader::alg),
        protocol::field("typ", &JwsHeader::typ),
    };
};

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64URLValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

// ---- PrivateKey ---------------------------------------------------------------

Result<PrivateKey> PrivateKey::fromSeed(std::span<const uint8_t, kSeedSize> seed) {
    Pkey pkey = signingKey(seed);
    PrivateKey key;
    std::size_t publicSize = kSize - kSeedSize;
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes_.data() + kSeedSize, &publicSize) != 1 ||
        publicSize != kSize - kSeedSize)
        return dropErrors(failPlain("ed25519: cannot derive the public key"));
    std::memcpy(key.bytes_.data(), seed.data(), kSeedSize);
    return key;
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : bytes_(other.bytes_) {
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
    }
    return *this;
}

PrivateKey::~PrivateKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

PublicKey PrivateKey::publicKey() const {
    PublicKey out;
    std::memcpy(out.data(), bytes_.data() + kSeedSize, out.size());
    return out;
}

// ---- Digests ------------------------------------------------------------------

std::string Digest(std::string_view bytes) {
    // SHA-256 is fetched from the provider once, and each thread keeps its
    // own context: an implicit fetch on every digest takes the library's
    // shared locks, which threads digesting record names at once contend for.
    static const EVP_MD* const sha256 = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    thread_local const MdCtx ctx(EVP_MD_CTX_new());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &size) != 1)
        cryptoBroken("sha256");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

std::string HmacSHA256(std::string_view key, std::string_view message) {
    // The MAC refuses a null key pointer even when the length is zero.
    static const unsigned char kEmpty = 0;
    const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    unsigned char mac[32];
    std::size_t size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, key.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac,
                  &size) == nullptr ||
        size != sizeof mac)
        cryptoBroken("hmac-sha256");
    return std::string(reinterpret_cast<const char*>(mac), size);
}

Result<void> RandomBytes(std::span<uint8_t> out) {
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return dropErrors(failPlain("random generator failed"));
    return {};
}

Result<std::string> RandomBytes(std::size_t n) {
    std::string out(n, '\0');
    TRY(RandomBytes(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())));
    return out;
}

Result<std::string> RandomUUID() {
    uint8_t b[16];
    TRY(RandomBytes(std::span<uint8_t>(b)));
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0xF];
    }
    return out;
}

bool IsRandomUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// ---- Key files ----------------------------------------------------------------

Result<PrivateKey> PrivatePEM(std::string_view file) {
    auto refuse = [] { return dropErrors(failPlain(std::string(kKeyInvalid))); };
    if (file.size() > INT_MAX) return refuse();
    Bio bio(BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
    if (!bio) return refuse();

    // The reader skips text before the first block and consumes the line
    // break after its end line; whatever it leaves unread follows the block.
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    SecretDer der;
    if (PEM_read_bio_ex(bio.get(), &rawName, &rawHeader, &der.data, &der.size, 0) != 1) return refuse();
    OpenSSLText name(rawName), header(rawHeader);
    if (std::strcmp(name.get(), "PRIVATE KEY") != 0 || BIO_pending(bio.get()) != 0) return refuse();

    // The minimal form is read here: the crypto library's decoder gives the
    // same seed for it at many times the cost. Every other form goes to it.
    if (der.size == static_cast<long>(kPrivateKeyDerHeader.size() + PrivateKey::kSeedSize) &&
        std::equal(kPrivateKeyDerHeader.begin(), kPrivateKeyDerHeader.end(), der.data)) {
        auto key = PrivateKey::fromSeed(std::span<const uint8_t, PrivateKey::kSeedSize>(
            der.data + kPrivateKeyDerHeader.size(), PrivateKey::kSeedSize));
        if (!key) return refuse();
        return key;
    }
    const unsigned char* p = der.data;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, der.size));
    if (!info) return refuse();
    Pkey pkey(EVP_PKCS82PKEY(info.get()));
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "ED25519")) return refuse();
    Wiped<PrivateKey::kSeedSize> seed;
    std::size_t seedSize = seed.bytes.size();
    if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.bytes.data(), &seedSize) != 1 || seedSize != seed.bytes.size())
        return refuse();
    auto key = PrivateKey::fromSeed(seed.bytes);
    if (!key) return refuse();
    return key;
}

Result<std::string> PrivateKeyPEM(const PrivateKey& key) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size()), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
    if (!pkey || !bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return fail("native_key_invalid", 500);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> PublicPEM(const PublicKey& key) {
    // The DER is the fixed header and the key (44 bytes), so the block is one
    // line of 60 base64 characters: what the crypto library's PEM writer
    // gives, without its encoder lookup on every call.
    std::string der(reinterpret_cast<const char*>(kPublicKeyDerHeader.data()), kPublicKeyDerHeader.size());
    der.append(reinterpret_cast<const char*>(key.data()), key.size());
    return "-----BEGIN PUBLIC KEY-----\n" + Base64(der) + "\n-----END PUBLIC KEY-----\n";
}

std::optional<PublicKey> MinimalPublicKeyDer(std::span<const unsigned char> der) {
    PublicKey key{};
    if (der.size() != kPublicKeyDerHeader.size() + key.size() ||
        !std::equal(kPublicKeyDerHeader.begin(), kPublicKeyDerHeader.end(), der.begin()))
        return std::nullopt;
    std::copy(der.begin() + kPublicKeyDerHeader.size(), der.end(), key.begin());
    return key;
}

// ---- JWS ------------------------------------------------------------------------

Result<std::string> SignEd25519(const PrivateKey& key, std::string_view message) {
    Pkey pkey = signingKey(key.seed());
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != sizeof signature)
        return dropErrors(failPlain("ed25519: signing failed"));
    return std::string(reinterpret_cast<const char*>(signature), size);
}

Result<std::string> SignIdentityPayload(const PrivateKey& key, std::string_view payload, std::string_view kind) {
    const JwsHeader header{"Ed25519", std::string(kind.empty() ? kIdentityControlKind : kind)};
    std::string token = Base64URL(TRY(protocol::Encode(header)));
    token += '.';
    token += Base64URL(payload);
    const std::string signature = TRY(SignEd25519(key, token));
    token += '.';
    token += Base64URL(signature);
    return token;
}

bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != 64) return false;
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return dropErrors(false);
    const bool ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    return dropErrors(ok);
}

// ---- Base64url ------------------------------------------------------------------

std::string Base64URL(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kBase64URL[v >> 18];
        out += kBase64URL[(v >> 12) & 63];
        out += kBase64URL[(v >> 6) & 63];
        out += kBase64URL[v & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t v = at(i) << 16;
        out += kBase64URL[v >> 18];
        out += kBase64URL[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += kBase64URL[v >> 18];
        out += kBase64URL[(v >> 12) & 63];
        out += kBase64URL[(v >> 6) & 63];
    }
    return out;
}

std::string Base64(std::string_view bytes) {
    std::string out = Base64URL(bytes);
    for (char& ch : out) {
        if (ch == '-') ch = '+';
        if (ch == '_') ch = '/';
    }
    out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

namespace {

Result<std::string> decodeBase64URL(std::string_view text, bool anyTrailingBits) {
    auto invalid = [] { return failPlain("invalid base64url"); };
    if (text.size() % 4 == 1) return invalid();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64URLValue(c);
        if (v < 0) return invalid();
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A final group of 2 or 3 characters leaves 4 or 2 bits that must be zero.
    if (!anyTrailingBits && (acc & ((1u << bits) - 1)) != 0) return invalid();
    return out;
}

}  // namespace

Result<std::string> DecodeBase64URL(std::string_view text) { return decodeBase64URL(text, false); }

Result<std::string> DecodeBase64URLAnyTrailingBits(std::string_view text) { return decodeBase64URL(text, true); }

// ---- Patterns -------------------------------------------------------------------

// Never destroyed, so threads still running at exit can match safely.
const re2::RE2& connectionHash() {
    static const re2::RE2& re = *new re2::RE2("^[a-f0-9]{64}$");
    return re;
}

const re2::RE2& connectionSubject() {
    static const re2::RE2& re = *new re2::RE2("^XQID1[0-5][0123456789ABCDEFGHJKMNPQRSTVWXYZ]{26}$");
    return re;
}

const re2::RE2& connectionScope() {
    static const re2::RE2& re = *new re2::RE2("^(?:[a-z][a-z0-9:-]{0,63}|\\*)$");
    return re;
}

}  // namespace nimbra::identityformat
