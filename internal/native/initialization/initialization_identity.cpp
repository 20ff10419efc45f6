// Creation of a local identity in memory, the XQID number, and the local
// state document's initial form, normalisation and audit events.
#include "native/initialization/initialization_identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <chrono>
#include <memory>

#include "identityformat/sign.h"
#include "native/values/record_values.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kDomain = "nimbra/xqid/v1";
constexpr std::size_t kNonceBytes = 32;
constexpr std::string_view kStateLists[] = {"cases", "disclosurePlans", "consentGrants", "localProofDrafts",
                                            "auditEvents"};

// Seed bytes on the stack, wiped when they go out of scope.
struct Seed {
    std::array<uint8_t, identityformat::PrivateKey::kSeedSize> bytes{};
    ~Seed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The key as one PKCS#8 "PRIVATE KEY" PEM block. The DER passes through the
// library's secure heap and is wiped there.
Result<std::string> privateKeyPEM(const identityformat::PrivateKey& key) {
    struct PkeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct BioFree {
        void operator()(BIO* b) const { BIO_free(b); }
    };
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size()));
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
    if (!pkey || !bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return failPlain("ed25519: cannot encode the private key");
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The first n bytes of a lower-case hex digest as a big-endian integer.
unsigned __int128 leadingBits(std::string_view hex, std::size_t n) {
    unsigned __int128 value = 0;
    for (std::size_t i = 0; i < 2 * n; ++i) {
        const char c = hex[i];
        value = (value << 4) | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return value;
}

Result<std::string> auditId() {
    auto bytes = TRY(identityformat::RandomBytes(16));
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // a version-4 UUID
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "audit_";
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

Value settingsValue(const UploadPrivacySettings& settings) {
    auto value = protocol::ToValue(settings);
    return value ? std::move(*value) : Value();
}

}  // namespace

std::string initializationBase32(unsigned __int128 value, int width) {
    std::string out(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kCrockfordAlphabet[static_cast<std::size_t>(value & 31)];
        value >>= 5;
    }
    return out;
}

std::string initializationNumber(char origin, int64_t createdMillis, std::string_view publicKeyPem,
                                 std::string_view nonce) {
    std::string preimage(kDomain);
    preimage += '\0';
    preimage += origin;
    preimage += '\0';
    preimage += std::to_string(createdMillis);
    preimage += '\0';
    preimage += protocol::TrimSpace(publicKeyPem);
    preimage += '\0';
    preimage += nonce;
    std::string number = "XQID1";
    number += origin;
    number += initializationBase32(static_cast<unsigned __int128>(createdMillis), 10);
    number += initializationBase32(leadingBits(identityformat::Digest(preimage), 10), 16);
    return number;
}

std::string initializationFingerprint(std::string_view publicKeyPem) {
    const std::string hex = identityformat::Digest(publicKeyPem);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (i > 0) out += ':';
        out.append(hex, i, 4);
    }
    return out;
}

std::string initializationTime() {
    return localNow();
}

protocol::Object initializationState() {
    protocol::Object state;
    state["version"] = Value(2);
    for (std::string_view list : kStateLists) state[list] = Value(protocol::Array{});
    state["uploadPrivacy"] = settingsValue(UploadPrivacySettings{});
    state["integration"] = Value(nullptr);
    return state;
}

protocol::Object initializationNormalize(std::optional<protocol::Object> state) {
    if (!state) return initializationState();
    protocol::Object& s = *state;
    s["version"] = Value(2);
    for (std::string_view list : kStateLists)
        if (!s[list].isArray()) s[list] = Value(protocol::Array{});
    auto privacy = s.find("uploadPrivacy");
    s["uploadPrivacy"] = settingsValue(NormalizeUploadPrivacy(privacy == s.end() ? nullptr : &privacy->second));
    Value& integration = s["integration"];
    const Value* modules = integration.find("modules");
    if (!integration.isAnyObject() || modules == nullptr || !modules->isArray()) integration = Value(nullptr);
    return std::move(*state);
}

Result<void> initializationAudit(protocol::Object& state, std::string_view action, std::string_view subjectId,
                                 std::string_view occurredAt, Value details) {
    protocol::Object event;
    event["id"] = Value(TRY(auditId()));
    event["action"] = Value(action);
    event["subjectId"] = Value(subjectId);
    event["occurredAt"] = Value(occurredAt);
    event["details"] = std::move(details);
    Value& events = state["auditEvents"];
    if (!events.isArray()) events = Value(protocol::Array{});
    protocol::Array& list = events.array();
    list.push_back(Value(std::move(event)));
    if (list.size() > kMaxAuditEvents)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxAuditEvents));
    return {};
}

Result<InitializationRecord> initializationNew(std::string_view subjectType, const UploadPrivacySelection* selection) {
    Seed seed;
    TRY(identityformat::RandomBytes(std::span<uint8_t>(seed.bytes)));
    const identityformat::PrivateKey key = TRY(identityformat::PrivateKey::fromSeed(seed.bytes));
    InitializationRecord record;
    record.publicKeyPem = TRY(identityformat::PublicPEM(key.publicKey()));
    record.privateKeyPem = TRY(privateKeyPEM(key));
    const std::string nonce = TRY(identityformat::RandomBytes(kNonceBytes));

    // The number's time field and createdAt come from one instant at
    // millisecond precision, so the two always agree.
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const std::string createdAt = formatLocalTime(now);
    const int64_t createdMillis = now.time_since_epoch().count();
    const std::string id = initializationNumber('0', createdMillis, record.publicKeyPem, nonce);

    protocol::Object genesis;
    genesis["version"] = Value(1);
    genesis["publicKeyPem"] = Value(record.publicKeyPem);
    genesis["nonce"] = Value(identityformat::Base64URL(nonce));
    protocol::Object document;
    document["version"] = Value(2);
    document["id"] = Value(id);
    document["genesisProof"] = Value(std::move(genesis));
    document["idFormat"] = Value("xqid-32-v1");
    document["birthOrigin"] = Value("local");
    document["birthOriginCode"] = Value("0");
    document["subjectType"] = Value(subjectType.empty() ? std::string_view("person") : subjectType);
    document["clientKind"] = Value("normal");
    document["publicKeyFingerprint"] = Value(initializationFingerprint(record.publicKeyPem));
    document["keyAlgorithm"] = Value("Ed25519");
    document["createdAt"] = Value(createdAt);
    document["localOnly"] = Value(true);
    document["transport"] = Value("none");
    document["note"] = Value(kIdentityNote);
    record.identity = Value(std::move(document));

    protocol::Object state = initializationState();
    if (selection != nullptr)
        state["uploadPrivacy"] =
            settingsValue(TRY(SelectUploadPrivacy(UploadPrivacySettings{}, *selection, createdAt)));
    TRY(initializationAudit(state, "nimbra_id.initialized", id, createdAt,
                            Value(protocol::Object{{"localOnly", true}})));
    record.state = Value(std::move(state));
    return record;
}

}  // namespace nimbra::native
