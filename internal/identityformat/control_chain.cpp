// The genesis check, the signature check and the walk over an identity's control events.
#include "identityformat/control_chain.h"

#include <algorithm>
#include <map>
#include <set>

namespace nimbra::identityformat {

namespace {

using protocol::Value;

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kMaxKeyTextBytes = 256;
constexpr std::size_t kMaxScopes = 64;
constexpr std::string_view kManageIdentity = "manage-identity";

std::unexpected<fault::Error> invalid() {
    return std::unexpected(ControlChainInvalid());
}
std::unexpected<fault::Error> badSignature() {
    return std::unexpected(ErrControlChainSignatureInvalid());
}

// The member, or a null value when it is absent (or the value is no object).
const Value& member(const Value& object, std::string_view name) {
    static const Value kNull;
    const Value* v = object.find(name);
    return v != nullptr ? *v : kNull;
}

bool isText(const Value& v, std::string_view text) {
    return v.isString() && v.string() == text;
}

std::string_view textOr(const Value& v, std::string_view fallback = {}) {
    return v.isString() ? std::string_view(v.string()) : fallback;
}

// A value's members as names, for the exact-member rules.
std::size_t memberCount(const Value& object) {
    if (object.isObject()) return object.object().size();
    if (object.isOrdered()) return object.ordered().size();
    return 0;
}

bool hasExactly(const Value& object, const std::vector<std::string_view>& names) {
    if (!object.isAnyObject() || memberCount(object) != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return object.find(n) != nullptr; });
}

// Public key texts, each parsed and re-encoded once per walk: a chain names
// the same few keys again and again, and the crypto library's decoding costs
// far more than a lookup.
class KeyTexts {
public:
    // The key of a text, or nullptr when connectionPublicPEM refuses it.
    const PublicKey* parse(std::string_view text) {
        Entry& e = entry(text);
        return e.key ? &*e.key : nullptr;
    }

    // A public key text of at most 256 bytes exactly in its canonical form.
    bool canonical(const Value& v) {
        if (!v.isString() || v.string().size() > kMaxKeyTextBytes) return false;
        Entry& e = entry(v.string());
        if (!e.canonical) {
            auto text = e.key ? PublicPEM(*e.key) : Result<std::string>(std::unexpected(ControlChainInvalid()));
            e.canonical = text && *text == v.string();
        }
        return *e.canonical;
    }

private:
    struct Entry {
        std::optional<PublicKey> key;
        std::optional<bool> canonical;
    };
    Entry& entry(std::string_view text) {
        auto it = entries_.find(text);
        if (it == entries_.end()) {
            Entry e;
            if (auto key = connectionPublicPEM(text)) e.key = *key;
            it = entries_.emplace(std::string(text), e).first;
        }
        return it->second;
    }
    std::map<std::string, Entry, std::less<>> entries_;
};

// The signing input and signature part of a token whose shape, header and
// payload are right (the steps before the signature itself).
struct SignedParts {
    std::string_view signingInput;
    std::string_view signature;
};

Result<SignedParts> signedParts(std::string_view token, std::string_view payload, std::string_view kind,
                                std::size_t limit) {
    const auto parts = splitToken(token);
    if (!parts || (limit > 0 && token.size() > limit)) return badSignature();
    auto headerBytes = DecodeBase64URL((*parts)[0]);
    if (!headerBytes) return badSignature();
    auto header = connectionObject(*headerBytes);
    if (!header || !hasExactly(*header, {"alg", "typ"}) || !isText(member(*header, "alg"), "Ed25519") ||
        !isText(member(*header, "typ"), kind))
        return badSignature();
    auto payloadBytes = DecodeBase64URL((*parts)[1]);
    if (!payloadBytes || *payloadBytes != payload) return badSignature();
    return SignedParts{token.substr(0, (*parts)[0].size() + 1 + (*parts)[1].size()), (*parts)[2]};
}

Result<void> verifyWithKey(std::string_view signingInput, std::string_view signaturePart, const PublicKey* key) {
    auto signature = DecodeBase64URL(signaturePart);
    if (!signature || key == nullptr || !VerifyEd25519(*key, signingInput, *signature)) return badSignature();
    return {};
}

// The signature check of a control event's token with the key text, parsed through the walk's cache.
Result<void> verifyControlToken(std::string_view token, std::string_view publicKey, std::string_view payload,
                                KeyTexts& keys) {
    const SignedParts parts = TRY(signedParts(token, payload, kIdentityControlKind, kMaxControlTokenBytes));
    return verifyWithKey(parts.signingInput, parts.signature, keys.parse(publicKey));
}

// The base-32 value of Crockford characters, most significant first.
uint64_t base32Number(std::string_view text) {
    uint64_t n = 0;
    for (char c : text) n = n * 32 + kCrockford.find(c);
    return n;
}

// The first 80 bits of a hex digest as 16 Crockford characters.
std::string base32Of80Bits(std::string_view hex) {
    auto nibble = [](char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10); };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : hex.substr(0, 20)) {
        acc = (acc << 4) | nibble(c);
        bits += 4;
        if (bits >= 5) {
            bits -= 5;
            out += kCrockford[(acc >> bits) & 31];
        }
    }
    return out;
}

struct Signer {
    std::string publicKey;
    std::vector<std::string> scopes;

    bool holds(std::string_view scope) const { return std::find(scopes.begin(), scopes.end(), scope) != scopes.end(); }
};

// newDevice: exactly deviceId (UUID), publicKeyPem (canonical, at most 256
// bytes) and scopes (1 to 64 distinct scope texts).
Result<ControlChainDevice> readNewDevice(const Value& v, KeyTexts& keys) {
    if (!hasExactly(v, {"deviceId", "publicKeyPem", "scopes"})) return invalid();
    const Value& id = member(v, "deviceId");
    const Value& key = member(v, "publicKeyPem");
    const Value& scopes = member(v, "scopes");
    if (!controlUUID(id) || !keys.canonical(key) || !scopes.isArray()) return invalid();
    const auto& list = scopes.array();
    if (list.empty() || list.size() > kMaxScopes) return invalid();
    ControlChainDevice device;
    for (const Value& s : list) {
        if (!s.isString() || !re2::RE2::FullMatch(s.string(), connectionScope())) return invalid();
        if (std::find(device.scopes.begin(), device.scopes.end(), s.string()) != device.scopes.end()) return invalid();
        device.scopes.push_back(s.string());
    }
    device.deviceId = id.string();
    device.publicKey = key.string();
    device.keyId = Digest(device.publicKey);
    return device;
}

// The members a request of its kind holds, after checking the conditions the
// kind puts on them.
Result<std::vector<std::string_view>> allowedMembers(const Value& request, std::string_view kind, KeyTexts& keys) {
    std::vector<std::string_view> allowed = {"operationId",       "subjectId",   "expectedEpoch",
                                             "previousEventHash", "signerKeyId", "kind"};
    if (const Value* version = request.find("version")) {
        if (!numberEqual(*version, 2)) return invalid();
        allowed.push_back("version");
    }
    auto positive = [](const Value& v) { return connectionSafeInteger(v) && integer(v) > 0; };
    const Value& generation = member(request, "recoveryGeneration");
    const Value& saved = member(request, "saveDeclaration");
    const bool declared = saved.isBool() && saved.asBool();
    if (kind == "bootstrap") {
        allowed.insert(allowed.end(), {"genesisProof", "newDevice"});
    } else if (kind == "authorize-device") {
        allowed.push_back("newDevice");
    } else if (kind == "revoke-device") {
        if (!controlUUID(member(request, "deviceId"))) return invalid();
        allowed.push_back("deviceId");
    } else if (kind == "set-recovery") {
        if (!connectionSafeInteger(generation) || !keys.canonical(member(request, "nextRecoveryPublicKey")) ||
            !declared)
            return invalid();
        allowed.insert(allowed.end(), {"recoveryGeneration", "nextRecoveryPublicKey", "saveDeclaration"});
    } else if (kind == "declare-recovery-saved") {
        if (!positive(generation) || !declared) return invalid();
        allowed.insert(allowed.end(), {"recoveryGeneration", "saveDeclaration"});
    } else if (kind == "recover") {
        if (!positive(generation) || !readNewDevice(member(request, "newDevice"), keys) ||
            !keys.canonical(member(request, "nextRecoveryPublicKey")))
            return invalid();
        allowed.insert(allowed.end(), {"recoveryGeneration", "newDevice", "nextRecoveryPublicKey"});
    } else {
        return invalid();
    }
    return allowed;
}

// The working state of one walk over the events.
class ChainWalk {
public:
    ChainWalk(std::string subject, const Value& genesis) : subject_(std::move(subject)), genesis_(genesis) {}

    Result<void> apply(const Value& event);
    ControlChainState result() const;

private:
    Result<Signer> signerFor(std::string_view kind, const Value& request);
    Result<void> addDevice(std::string_view kind, const Value& request, const Value& event, const Signer& signer,
                           const std::string& payloadText);
    Result<void> revoke(const Value& request);
    Result<void> installRecovery(const Value& request, const Signer& signer);

    std::string subject_;
    const Value& genesis_;
    int64_t epoch_ = 0;
    int64_t sequence_ = 0;
    Value head_;
    std::map<std::string, ControlChainDevice, std::less<>> active_;
    std::vector<std::string> order_;
    std::set<std::string, std::less<>> usedDeviceIds_;
    std::set<std::string, std::less<>> usedRecoveryKeys_;
    std::optional<std::string> recoveryKey_;
    int64_t recoveryGeneration_ = 0;
    KeyTexts keys_;
};

Result<void> ChainWalk::apply(const Value& event) {
    if (!event.isAnyObject()) return invalid();
    const std::string acceptedAt = TRY(controlAcceptedAt(event.find("accepted_at")));
    protocol::Object envelope;
    static constexpr std::pair<std::string_view, std::string_view> kEnvelopeMembers[] = {
        {"id", "id"},
        {"subjectId", "subject_id"},
        {"sequence", "sequence"},
        {"epoch", "epoch"},
        {"kind", "kind"},
        {"previousEventHash", "previous_event_hash"},
        {"payloadText", "payload_text"},
        {"controllerSignature", "controller_signature"},
        {"newDeviceProof", "new_device_proof"},
        {"signerKeyId", "signer_key_id"},
    };
    for (const auto& [name, from] : kEnvelopeMembers) envelope.insert_or_assign(std::string(name), member(event, from));
    envelope.insert_or_assign("acceptedAt", Value(acceptedAt));
    const std::string payloadText(textOr(member(event, "payload_text")));
    const Value payload = TRY(connectionObject(payloadText));
    const Value& request = member(payload, "request");
    if (!request.isAnyObject()) return invalid();

    const std::string kind(textOr(member(request, "kind")));
    const auto allowed = TRY(allowedMembers(request, kind, keys_));
    if (!hasExactly(request, allowed)) return invalid();

    const Value& signerKeyId = member(request, "signerKeyId");
    if (!controlUUID(member(request, "operationId"))) return invalid();
    if (!signerKeyId.isString() || !re2::RE2::FullMatch(signerKeyId.string(), connectionHash())) return invalid();
    if (!numberEqual(member(request, "expectedEpoch"), epoch_)) return invalid();
    if (!protocol::JSONEqual(member(request, "previousEventHash"), head_)) return invalid();
    if (!protocol::JSONEqual(member(event, "previous_event_hash"), head_)) return invalid();
    if (!isText(member(request, "subjectId"), subject_) || !isText(member(event, "subject_id"), subject_))
        return invalid();
    if (!protocol::JSONEqual(member(event, "id"), member(request, "operationId"))) return invalid();
    if (!isText(member(event, "kind"), kind)) return invalid();
    if (!numberEqual(member(event, "sequence"), sequence_ + 1)) return invalid();
    if (!numberEqual(member(payload, "version"), 2) || !isText(member(payload, "type"), "identity-control"))
        return invalid();
    if (!controlTruthy(payload.find("audience"))) return invalid();
    auto canonical = Canonical(Value(std::move(envelope)));
    if (!canonical || !isText(member(event, "event_hash"), Digest(*canonical))) return invalid();

    const Signer signer = TRY(signerFor(kind, request));
    if (Digest(signer.publicKey) != signerKeyId.string() ||
        !isText(member(event, "signer_key_id"), signerKeyId.string()))
        return invalid();
    TRY(verifyControlToken(textOr(member(event, "controller_signature")), signer.publicKey, payloadText, keys_));
    if (kind == "recover") {
        ++epoch_;
        active_.clear();
        order_.clear();
    }
    if (!numberEqual(member(event, "epoch"), epoch_)) return invalid();
    if (request.find("newDevice") != nullptr) TRY(addDevice(kind, request, event, signer, payloadText));
    if (kind == "revoke-device") TRY(revoke(request));
    if (const Value& next = member(request, "nextRecoveryPublicKey"); next.isString() && !next.string().empty())
        TRY(installRecovery(request, signer));
    if (kind == "declare-recovery-saved" && !numberEqual(member(request, "recoveryGeneration"), recoveryGeneration_))
        return invalid();

    ++sequence_;
    head_ = member(event, "event_hash");
    return {};
}

Result<Signer> ChainWalk::signerFor(std::string_view kind, const Value& request) {
    if (kind == "bootstrap") {
        // Only the first event opens the chain, with the key the identity number certifies.
        const Value& proof = member(request, "genesisProof");
        const Value& genesisKey = member(genesis_, "publicKeyPem");
        if (sequence_ != 0 || !connectionGenesis(subject_, request.find("genesisProof")) ||
            !protocol::JSONEqual(member(proof, "nonce"), member(genesis_, "nonce")) ||
            !protocol::JSONEqual(member(proof, "publicKeyPem"), genesisKey) ||
            !protocol::JSONEqual(member(member(request, "newDevice"), "publicKeyPem"), genesisKey))
            return invalid();
        epoch_ = 1;
        return Signer{genesisKey.string(), {"*"}};
    }
    if (kind == "recover") {
        if (!recoveryKey_ || !numberEqual(member(request, "recoveryGeneration"), recoveryGeneration_)) return invalid();
        return Signer{*recoveryKey_, {"*"}};
    }
    auto it = active_.find(textOr(member(request, "signerKeyId")));
    if (it == active_.end()) return invalid();
    Signer signer{it->second.publicKey, it->second.scopes};
    if (!signer.holds(kManageIdentity)) return invalid();
    return signer;
}

Result<void> ChainWalk::addDevice(std::string_view kind, const Value& request, const Value& event, const Signer& signer,
                                  const std::string& payloadText) {
    ControlChainDevice device = TRY(readNewDevice(member(request, "newDevice"), keys_));
    TRY(verifyControlToken(textOr(member(event, "new_device_proof")), device.publicKey, payloadText, keys_));
    auto holds = [&](std::string_view scope) {
        return std::find(device.scopes.begin(), device.scopes.end(), scope) != device.scopes.end();
    };
    if ((kind == "bootstrap" || kind == "recover") && !holds(kManageIdentity)) return invalid();
    if ((kind == "recover" || kind == "authorize-device") && holds("*")) return invalid();
    if (usedDeviceIds_.contains(device.deviceId) || active_.contains(device.keyId)) return invalid();
    if (!signer.holds("*"))
        for (const auto& scope : device.scopes)
            if (!signer.holds(scope)) return invalid();
    usedDeviceIds_.insert(device.deviceId);
    device.epoch = epoch_;
    order_.push_back(device.keyId);
    const std::string keyId = device.keyId;
    active_.emplace(keyId, std::move(device));
    return {};
}

Result<void> ChainWalk::revoke(const Value& request) {
    const std::string_view deviceId = textOr(member(request, "deviceId"));
    auto it =
        std::find_if(active_.begin(), active_.end(), [&](const auto& d) { return d.second.deviceId == deviceId; });
    if (it == active_.end()) return invalid();
    order_.erase(std::find(order_.begin(), order_.end(), it->first));
    active_.erase(it);
    // An identity must keep a way to manage itself.
    const bool manageable = std::any_of(active_.begin(), active_.end(), [](const auto& d) {
        const auto& s = d.second.scopes;
        return std::find(s.begin(), s.end(), kManageIdentity) != s.end();
    });
    if (!recoveryKey_ && !manageable) return invalid();
    return {};
}

Result<void> ChainWalk::installRecovery(const Value& request, const Signer& signer) {
    const Value& next = member(request, "nextRecoveryPublicKey");
    if (!keys_.canonical(next) || !numberEqual(member(request, "recoveryGeneration"), recoveryGeneration_) ||
        usedRecoveryKeys_.contains(next.string()) || next.string() == signer.publicKey)
        return invalid();
    if (const Value* device = request.find("newDevice");
        device != nullptr && isText(member(*device, "publicKeyPem"), next.string()))
        return invalid();
    usedRecoveryKeys_.insert(next.string());
    recoveryKey_ = next.string();
    ++recoveryGeneration_;
    return {};
}

ControlChainState ChainWalk::result() const {
    ControlChainState state;
    state.subjectId = subject_;
    state.epoch = epoch_;
    state.sequence = sequence_;
    state.chainHead = head_;
    for (const auto& keyId : order_) state.devices.push_back(active_.find(keyId)->second);
    if (recoveryKey_) state.recovery = ControlChainRecovery{*recoveryKey_, recoveryGeneration_};
    state.historySignaturesVerified = true;
    return state;
}

}  // namespace

bool connectionGenesis(std::string_view subject, const Value* proof) {
    if (!re2::RE2::FullMatch(subject, connectionSubject()) || proof == nullptr) return false;
    if (!numberEqual(member(*proof, "version"), 1) || !hasExactly(*proof, {"version", "publicKeyPem", "nonce"}))
        return false;
    const Value& key = member(*proof, "publicKeyPem");
    const Value& nonceText = member(*proof, "nonce");
    KeyTexts keys;
    if (!keys.canonical(key) || !nonceText.isString()) return false;
    auto nonce = DecodeBase64URL(nonceText.string());
    if (!nonce || nonce->size() < 16 || nonce->size() > 64) return false;

    std::string input = "nimbra/xqid/v1";
    input += '\0';
    input += subject[5];
    input += '\0';
    input += std::to_string(base32Number(subject.substr(6, 10)));
    input += '\0';
    input += protocol::TrimSpace(key.string());
    input += '\0';
    input += *nonce;
    return base32Of80Bits(Digest(input)) == subject.substr(16, 16);
}

std::optional<std::array<std::string_view, 3>> splitToken(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return std::array{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

Result<void> verifyHistoricalSignature(std::string_view token, std::string_view publicKey, std::string_view payload,
                                       std::string_view kind, std::size_t limit) {
    const SignedParts parts = TRY(signedParts(token, payload, kind, limit));
    return verifyHistoricalInput(parts.signingInput, parts.signature, publicKey);
}

Result<void> verifyHistoricalInput(std::string_view signingInput, std::string_view signaturePart,
                                   std::string_view publicKey) {
    auto key = connectionPublicPEM(publicKey);
    return verifyWithKey(signingInput, signaturePart, key ? &*key : nullptr);
}

Result<ControlChainState> VerifyControlChain(std::string_view document) {
    const Value parsed = TRY(connectionObject(document));
    return verifyControlChain(parsed);
}

Result<ControlChainState> verifyControlChain(const Value& document) {
    if (!document.isAnyObject()) return invalid();
    const Value& genesis = member(document, "genesisProof");
    const std::string subject(textOr(member(document, "subjectId")));
    if (!connectionGenesis(subject, genesis.isAnyObject() ? &genesis : nullptr)) return invalid();
    const Value& events = member(document, "events");
    if (!events.isArray() || events.array().empty() || events.array().size() > kMaxControlEvents) return invalid();
    ChainWalk walk(subject, genesis);
    for (const Value& event : events.array()) TRY(walk.apply(event));
    return walk.result();
}

}  // namespace nimbra::identityformat
