// Test and benchmark support: builds genuinely signed control documents, with
// hooks that change a request, payload or event before or after it is sealed.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "identityformat/control_chain.h"
#include "identityformat/sign.h"

namespace nimbra::identityformat::testing {

using protocol::Array;
using protocol::Number;
using protocol::Object;
using protocol::Value;

// An Ed25519 key derived from a tag, with its canonical public text and key id.
struct Key {
    PrivateKey priv;
    std::string pem;
    std::string keyId;

    static Key make(std::string_view tag) {
        const std::string seed = HmacSHA256("control-chain-test", tag);
        auto priv =
            PrivateKey::fromSeed(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(seed.data()), 32));
        std::string pem = *PublicPEM(priv->publicKey());
        std::string keyId = Digest(pem);
        return Key{std::move(*priv), std::move(pem), std::move(keyId)};
    }
};

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The identity number of an origin digit, a 50-bit issue number and a genesis
// key and nonce: XQID1, the origin, ten characters of issue, sixteen of digest.
inline std::string MintSubject(char origin, uint64_t issue, std::string_view pem, std::string_view nonce) {
    std::string input("nimbra/xqid/v1\0", 15);
    input += origin;
    input += '\0';
    input += std::to_string(issue);
    input += '\0';
    std::string_view trimmed = pem;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
    input += trimmed;
    input += '\0';
    input += nonce;
    const std::string digest = Digest(input);
    unsigned __int128 bits = 0;
    for (char c : digest.substr(0, 20)) bits = bits << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    std::string subject = "XQID1";
    subject += origin;
    for (int i = 9; i >= 0; --i) subject += kCrockfordAlphabet[(issue >> (5 * i)) & 31];
    for (int i = 15; i >= 0; --i) subject += kCrockfordAlphabet[static_cast<unsigned>(bits >> (5 * i)) & 31];
    return subject;
}

// Changes applied while an event is built; any may be empty.
struct Edit {
    std::function<void(Object& request)> request;
    std::function<void(Object& payload)> payload;
    // Before the event hash is computed (the hash then covers the change).
    std::function<void(Object& event)> event;
    // After the event hash is computed.
    std::function<void(Object& event)> sealed;
    // Signs the controller signature with this key instead of the signer's.
    const Key* signWith = nullptr;
};

// A compact token with any header text, signed with the key over the first two parts.
inline std::string SignWithHeader(const PrivateKey& key, std::string_view header, std::string_view payload) {
    std::string token = Base64URL(header) + "." + Base64URL(payload);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return token + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(signature), size));
}

inline std::string TestUUID(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// The digest of an event's envelope, as the verifier computes it.
inline std::string EventHash(const Object& event) {
    auto at = [&](const char* name) {
        auto it = event.find(name);
        return it == event.end() ? Value() : it->second;
    };
    auto accepted = event.find("accepted_at");
    auto acceptedAt = controlAcceptedAt(accepted == event.end() ? nullptr : &accepted->second);
    Object envelope{
        {"id", at("id")},
        {"subjectId", at("subject_id")},
        {"sequence", at("sequence")},
        {"epoch", at("epoch")},
        {"kind", at("kind")},
        {"previousEventHash", at("previous_event_hash")},
        {"payloadText", at("payload_text")},
        {"controllerSignature", at("controller_signature")},
        {"newDeviceProof", at("new_device_proof")},
        {"signerKeyId", at("signer_key_id")},
        {"acceptedAt", Value(acceptedAt ? *acceptedAt : std::string())},
    };
    return Digest(*Canonical(Value(std::move(envelope))));
}

inline Object NewDevice(const Key& key, const std::string& deviceId, std::vector<std::string> scopes) {
    Array list;
    for (auto& s : scopes) list.emplace_back(std::move(s));
    return Object{{"deviceId", Value(deviceId)}, {"publicKeyPem", Value(key.pem)}, {"scopes", Value(std::move(list))}};
}

// Appends signed events to a control document, tracking the epoch, sequence,
// chain head and recovery generation the next event must carry.
class ChainBuilder {
public:
    explicit ChainBuilder(const Key& genesis, std::string nonce = std::string(32, '\x5a'), char origin = '1',
                          uint64_t issue = 123456789)
        : genesis_(genesis) {
        subject = MintSubject(origin, issue, genesis.pem, nonce);
        genesisProof =
            Object{{"version", Value(1)}, {"publicKeyPem", Value(genesis.pem)}, {"nonce", Value(Base64URL(nonce))}};
    }

    std::string subject;
    Object genesisProof;
    Array events;
    int64_t epoch = 0;
    int64_t sequence = 0;
    Value head;
    int64_t recoveryGeneration = 0;

    Value document() const {
        return Value(
            Object{{"subjectId", Value(subject)}, {"genesisProof", Value(genesisProof)}, {"events", Value(events)}});
    }
    std::string text() const { return *protocol::Encode(document()); }

    void bootstrap(const std::string& deviceId, std::vector<std::string> scopes = {"*", "manage-identity"},
                   const Edit& edit = {}) {
        append("bootstrap", genesis_,
               {{"genesisProof", Value(genesisProof)}, {"newDevice", Value(NewDevice(genesis_, deviceId, scopes))}},
               &genesis_, 1, edit);
    }
    void authorize(const Key& signer, const Key& device, const std::string& deviceId, std::vector<std::string> scopes,
                   const Edit& edit = {}) {
        append("authorize-device", signer, {{"newDevice", Value(NewDevice(device, deviceId, std::move(scopes)))}},
               &device, epoch, edit);
    }
    void revoke(const Key& signer, const std::string& deviceId, const Edit& edit = {}) {
        append("revoke-device", signer, {{"deviceId", Value(deviceId)}}, nullptr, epoch, edit);
    }
    void setRecovery(const Key& signer, const Key& recovery, const Edit& edit = {}) {
        append("set-recovery", signer,
               {{"recoveryGeneration", Value(recoveryGeneration)},
                {"nextRecoveryPublicKey", Value(recovery.pem)},
                {"saveDeclaration", Value(true)}},
               nullptr, epoch, edit);
        ++recoveryGeneration;
    }
    void declareSaved(const Key& signer, const Edit& edit = {}) {
        append("declare-recovery-saved", signer,
               {{"recoveryGeneration", Value(recoveryGeneration)}, {"saveDeclaration", Value(true)}}, nullptr, epoch,
               edit);
    }
    void recover(const Key& recovery, const Key& device, const std::string& deviceId, const Key& nextRecovery,
                 const Edit& edit = {}) {
        append("recover", recovery,
               {{"recoveryGeneration", Value(recoveryGeneration)},
                {"newDevice", Value(NewDevice(device, deviceId, {"manage-identity", "chat"}))},
                {"nextRecoveryPublicKey", Value(nextRecovery.pem)}},
               &device, epoch + 1, edit);
        ++recoveryGeneration;
    }

    // Builds, signs and appends one event of any kind.
    void append(const std::string& kind, const Key& signer, Object members, const Key* newDevice, int64_t epochAfter,
                const Edit& edit) {
        const std::string operationId = TestUUID(static_cast<int>(events.size()) + 1);
        Object request{{"operationId", Value(operationId)},  {"subjectId", Value(subject)},
                       {"expectedEpoch", Value(epoch)},      {"previousEventHash", head},
                       {"signerKeyId", Value(signer.keyId)}, {"kind", Value(kind)}};
        for (auto& [name, value] : members) request.insert_or_assign(name, std::move(value));
        if (edit.request) edit.request(request);
        Object payload{{"version", Value(2)},
                       {"type", Value("identity-control")},
                       {"audience", Value("https://collab.example/identity")},
                       {"request", Value(std::move(request))}};
        if (edit.payload) edit.payload(payload);
        const std::string payloadText = *protocol::Encode(payload);
        const Key& controller = edit.signWith ? *edit.signWith : signer;
        Object event{{"id", Value(operationId)},
                     {"subject_id", Value(subject)},
                     {"sequence", Value(sequence + 1)},
                     {"epoch", Value(epochAfter)},
                     {"kind", Value(kind)},
                     {"previous_event_hash", head},
                     {"payload_text", Value(payloadText)},
                     {"controller_signature", Value(*SignIdentityPayload(controller.priv, payloadText, ""))},
                     {"signer_key_id", Value(signer.keyId)},
                     {"accepted_at", Value("2024-05-01T00:00:00.000Z")}};
        if (newDevice != nullptr)
            event.insert_or_assign("new_device_proof", Value(*SignIdentityPayload(newDevice->priv, payloadText, "")));
        if (edit.event) edit.event(event);
        const std::string hash = EventHash(event);
        event.insert_or_assign("event_hash", Value(hash));
        if (edit.sealed) edit.sealed(event);
        events.emplace_back(std::move(event));
        ++sequence;
        epoch = epochAfter;
        head = Value(hash);
    }

private:
    const Key& genesis_;
};

}  // namespace nimbra::identityformat::testing
