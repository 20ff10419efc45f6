// Binding this device to the identity and opening a session: the five
// requests, the checks of every signed answer against what was asked, the
// identity's trust record and the commit of the new session.
#include "native/connection/connection_handshake.h"

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "native/connection/connection_state.h"
#include "native/connection/connection_transport.h"
#include "native/store/native_record.h"
#include "native/store/sqlite.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error refusal(std::string_view code) { return fault::Error(std::string(code), 409); }

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

bool sameValue(const Value* value, const Value& expected) {
    return value != nullptr && connectionEqual(*value, expected);
}

// A safe integer member, or none.
std::optional<int64_t> safeMember(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    if (value == nullptr || !connectionSafeInteger(*value)) return std::nullopt;
    return std::stoll(value->number().text);
}

const re2::RE2& uuidV4() {
    static const re2::RE2 p("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return p;
}

bool lowerV4(const Value* value) {
    return value != nullptr && value->isString() && re2::RE2::FullMatch(value->string(), uuidV4());
}

Value textList(const std::vector<std::string>& items) {
    protocol::Array out;
    for (const auto& item : items) out.emplace_back(item);
    return Value(std::move(out));
}

// The session credential: 32 random bytes as unpadded base64url.
Result<std::string> newCredential() {
    std::array<uint8_t, 32> bytes{};
    TRY(identityformat::RandomBytes(bytes));
    std::string text = identityformat::Base64URL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

// A text that wipes itself when it goes away.
struct WipedText {
    std::string text;
    WipedText() = default;
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

std::vector<std::string> connectionBindingScopes(const std::vector<std::string>& permission,
                                                 const std::vector<std::string>& device) {
    const bool all = std::find(device.begin(), device.end(), "*") != device.end();
    std::vector<std::string> out;
    for (std::string_view scope : connectionBrowserScopes) {
        const bool allowed = std::find(permission.begin(), permission.end(), scope) != permission.end();
        const bool held = all || std::find(device.begin(), device.end(), scope) != device.end();
        if (allowed && held) out.emplace_back(scope);
    }
    return out;
}

Result<connectionEnvelope> ServiceConnection::currentEnvelope(const Context& ctx, const connectionLease& lease,
                                                              std::string_view token, std::string_view kind,
                                                              int64_t maxAge) {
    auto opened = envelope(token, kind, maxAge);
    if (opened) return std::move(*opened);
    const auto* notBefore = std::get_if<connectionNotBefore>(&opened.error());
    if (notBefore == nullptr) return std::unexpected(envelopeError(opened.error()));
    const int64_t ahead = notBefore->second - unixNow();
    if (ahead < -2 || ahead > 2) return std::unexpected(notBeforeError(*notBefore));
    const auto wait = std::chrono::seconds(std::max<int64_t>(ahead, 0)) + std::chrono::milliseconds(25);
    if (ctx.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait)))
        return std::unexpected(contextError());
    TRY(check(ctx, lease));
    auto again = envelope(token, kind, maxAge);
    if (!again) return std::unexpected(envelopeError(again.error()));
    return std::move(*again);
}

Result<connectionControl> ServiceConnection::rememberControl(const Context& ctx, const connectionLease& lease,
                                                             const Value& document) {
    auto control = TRY(verifyConnectionControl(document));
    const Value* epoch = document.find("epoch");
    const Value* checkedAt = document.find("checkedAt");
    if (!textIs(document.find("authority"), config_.endpoint) || checkedAt == nullptr ||
        !connectionSafeInteger(*checkedAt) || lease.selection.activeSubject().empty() ||
        !textIs(document.find("subjectId"), lease.selection.activeSubject()) || epoch == nullptr ||
        !connectionSafeInteger(*epoch) || integer(*epoch) != control.Epoch)
        return std::unexpected(refusal("trust_identity_authority_changed"));
    const Value record(protocol::Object{
        {"subjectId", *document.find("subjectId")},
        {"genesisProof", *document.find("genesisProof")},
        {"events", *document.find("events")},
        {"authority", *document.find("authority")},
        {"checkedAt", *checkedAt},
    });
    const std::string key = "native-trust-identity:" + config_.endpoint + ":" + lease.selection.activeSubject();
    TRY(store_.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        auto selected = TRY(native::selectionWithin(store_, directory));
        if (selected.Fingerprint != lease.selection.Fingerprint)
            return std::unexpected(refusal("native_connection_selection_changed"));
        Value stored;
        if (TRY(readJSON(connectionRecordPath(directory, key), stored))) {
            auto held = TRY(verifyConnectionControl(stored));
            const bool sameHead = held.Head.has_value() == control.Head.has_value() &&
                                  (!held.Head || connectionEqual(*held.Head, *control.Head));
            if (held.Sequence > control.Sequence || (held.Sequence == control.Sequence && !sameHead))
                return std::unexpected(refusal("trust_identity_snapshot_rollback"));
        }
        return uploadNativeRecordWithin(directory, key, record);
    }));
    return control;
}

bool ServiceConnection::commitHandshake(const connectionLease& lease, connectionSession session) {
    std::lock_guard lock(mu_);
    if (closed_ || generation_ != lease.generation || fingerprint_ != lease.selection.Fingerprint) return false;
    ++generation_;
    session.snapshot.Generation = generation_;
    session_ = std::move(session);
    return true;
}

// One run of the handshake: what was asked and what came back, step by step.
struct ServiceConnection::handshake {
    ServiceConnection& c;
    const Context& ctx;
    connectionLease lease;
    int64_t start = 0;

    fault::Error deadlineExceeded() const { return refusal("native_connection_deadline_exceeded"); }

    // The clock has not gone back before the start nor passed the deadline,
    // and the lease still holds.
    Result<void> inTime() {
        const int64_t now = c.unixNow();
        if (now < start || now >= start + kHandshakeDeadline) return std::unexpected(deadlineExceeded());
        return c.check(ctx, lease);
    }

    Result<Value> post(std::string_view path, const Value& body) {
        TRY(inTime());
        auto answer = TRY(c.send(ctx, path, body, "POST", "", "", kConnectionAnswerLimit, nullptr));
        TRY(inTime());
        return answer;
    }

    struct challenge {
        std::string id;
        std::string token;
        std::string clientSession;
        connectionEnvelope envelope;
        int64_t bindingExpiresAt = 0;
    };
    Result<challenge> bindingChallenge(const Value& answer, const Value& request) {
        if (!protocol::HasExactMembers(answer, {"challengeId", "challenge", "clientSession"}) ||
            !lowerV4(answer.find("challengeId")) || !answer.find("challenge")->isString() ||
            !connectionCredential(*answer.find("clientSession")))
            return std::unexpected(refusal("native_binding_challenge_invalid"));
        challenge out{answer.find("challengeId")->string(), answer.find("challenge")->string(),
                      answer.find("clientSession")->string(), {}, 0};
        out.envelope = TRY(c.currentEnvelope(ctx, lease, out.token, "binding-challenge", kBindingChallengeAge));
        const Value& data = out.envelope.Data;
        const auto expires = safeMember(data, "bindingExpiresAt");
        if (!protocol::HasExactMembers(data, {"subjectId", "genesisProof", "installationId", "scopes", "purpose",
                                              "endpoint", "clientSessionHash", "bindingExpiresAt", "control"}) ||
            out.envelope.ID != out.id || !textIs(data.find("purpose"), "bind") ||
            !textIs(data.find("endpoint"), c.config_.endpoint) ||
            !sameValue(data.find("subjectId"), *request.find("subjectId")) ||
            !sameValue(data.find("installationId"), *request.find("installationId")) ||
            !sameValue(data.find("genesisProof"), *request.find("genesisProof")) ||
            !sameValue(data.find("scopes"), *request.find("scopes")) ||
            !sameValue(data.find("control"), *request.find("control")) ||
            !textIs(data.find("clientSessionHash"), identityformat::Digest(out.clientSession)) || !expires ||
            *expires <= c.unixNow() || *expires > out.envelope.IssuedAt + kBindingLife)
            return std::unexpected(refusal("native_binding_challenge_mismatch"));
        out.bindingExpiresAt = *expires;
        return out;
    }

    struct receipt {
        std::string bindingID;
        connectionEnvelope envelope;
    };
    Result<receipt> bindingReceipt(const Value& answer, const challenge& asked, const std::string& fingerprint) {
        if (!protocol::HasExactMembers(answer, {"bindingId", "receipt"}) || !lowerV4(answer.find("bindingId")) ||
            !answer.find("receipt")->isString())
            return std::unexpected(refusal("native_binding_receipt_invalid"));
        receipt out{answer.find("bindingId")->string(), {}};
        out.envelope = TRY(c.currentEnvelope(ctx, lease, answer.find("receipt")->string(), "binding-receipt",
                                             kBindingReceiptAge));
        const Value& data = out.envelope.Data;
        const Value& challenged = asked.envelope.Data;
        const auto expires = safeMember(data, "expiresAt");
        if (!protocol::HasExactMembers(
                data, {"bindingId", "subjectId", "publicKeyFingerprint", "installationId", "endpoint", "scopes",
                       "expiresAt", "revokePath", "auditReference", "control"}) ||
            out.envelope.ID != out.bindingID || !textIs(data.find("bindingId"), out.bindingID) ||
            !sameValue(data.find("subjectId"), *challenged.find("subjectId")) ||
            !sameValue(data.find("installationId"), *challenged.find("installationId")) ||
            !textIs(data.find("endpoint"), c.config_.endpoint) ||
            !sameValue(data.find("scopes"), *challenged.find("scopes")) ||
            !sameValue(data.find("control"), *challenged.find("control")) ||
            !textIs(data.find("publicKeyFingerprint"), fingerprint) || !expires || *expires != asked.bindingExpiresAt ||
            *expires != out.envelope.ExpiresAt ||
            !textIs(data.find("revokePath"), "/v1/bindings/" + out.bindingID + "/revoke") ||
            !textIs(data.find("auditReference"), asked.envelope.ID))
            return std::unexpected(refusal("native_binding_receipt_mismatch"));
        return out;
    }

    struct sessionChallenge {
        std::string token;
        connectionEnvelope envelope;
        int64_t credentialExpiresAt = 0;
    };
    Result<sessionChallenge> sessionChallengeOf(const Value& answer, const receipt& bound,
                                                const std::string& credentialHash) {
        if (!protocol::HasExactMembers(answer, {"challenge"}) || !answer.find("challenge")->isString())
            return std::unexpected(refusal("native_session_challenge_invalid"));
        sessionChallenge out{answer.find("challenge")->string(), {}, 0};
        out.envelope = TRY(c.currentEnvelope(ctx, lease, out.token, "session-challenge", kSessionChallengeAge));
        const Value& data = out.envelope.Data;
        const auto expires = safeMember(data, "credentialExpiresAt");
        const int64_t now = c.unixNow();
        if (!protocol::HasExactMembers(data,
                                       {"bindingId", "credentialHash", "purpose", "scopes", "credentialExpiresAt"}) ||
            !textIs(data.find("purpose"), "session") || !textIs(data.find("bindingId"), bound.bindingID) ||
            now >= bound.envelope.ExpiresAt || !textIs(data.find("credentialHash"), credentialHash) ||
            !sameValue(data.find("scopes"), *bound.envelope.Data.find("scopes")) || !expires || *expires <= now ||
            *expires > std::min(bound.envelope.ExpiresAt, out.envelope.IssuedAt + kSessionLife))
            return std::unexpected(refusal("native_session_challenge_mismatch"));
        out.credentialExpiresAt = *expires;
        return out;
    }

    Result<void> activation(const Value& answer, const sessionChallenge& asked) {
        const int64_t now = c.unixNow();
        const auto expires = safeMember(answer, "expiresAt");
        if (!protocol::HasExactMembers(answer, {"bindingId", "expiresAt", "scopes"}) || now < asked.envelope.IssuedAt ||
            now >= asked.envelope.ExpiresAt ||
            !sameValue(answer.find("bindingId"), *asked.envelope.Data.find("bindingId")) || !expires ||
            *expires != asked.credentialExpiresAt || *expires <= now ||
            !sameValue(answer.find("scopes"), *asked.envelope.Data.find("scopes")))
            return std::unexpected(refusal("native_session_activation_mismatch"));
        return {};
    }
};

Result<ConnectionSnapshot> ServiceConnection::connectWithPermission(const Context& ctx,
                                                                    const std::optional<connectionPermission>& approved) {
    std::lock_guard restore(restoreMu_);
    if (approved) {
        Disconnect();
    } else if (auto live = TRY(Snapshot(ctx))) {
        return std::move(*live);
    }

    handshake h{*this, ctx, TRY(lease(ctx, false)), 0};
    {
        std::lock_guard lock(mu_);
        if (!trustCurrentLocked()) return std::unexpected(refusal("native_server_pin_invalid"));
    }
    h.lease.requireTrust = true;

    const connectionSelection& selected = h.lease.selection;
    const std::optional<connectionPermission>& permission = approved ? approved : selected.Permission;
    if (!selected.Active || !permission || !permission->Enabled ||
        permission->SubjectID != selected.Active->SubjectID || permission->DeviceID != selected.Active->DeviceID ||
        permission->Scopes.empty())
        return std::unexpected(refusal("native_connection_choice_required"));
    const connectionActive& active = *selected.Active;
    static const re2::RE2 subjectPattern("^XQID1[0-5][0123456789ABCDEFGHJKMNPQRSTVWXYZ]{26}$");
    const Value genesis = active.GenesisProof ? *active.GenesisProof : Value();
    if (!re2::RE2::FullMatch(active.SubjectID, subjectPattern) || !controlUUID(Value(active.DeviceID)) ||
        !controlUUID(Value(active.InstallationID)) || !genesis.isObject() ||
        !connectionGenesis(active.SubjectID, &genesis))
        return std::unexpected(refusal("native_identity_selection_invalid"));
    const std::string devicePem = TRY(deviceKey(ctx, h.lease)).publicKeyPem;

    h.start = unixNow();
    const std::string controlPath = "/v2/identity/" + active.SubjectID + "/control";
    auto document = TRY(send(ctx, controlPath, std::nullopt, "GET", "", "", kConnectionAnswerLimit, nullptr));
    TRY(h.inTime());
    auto control = TRY(rememberControl(ctx, h.lease, document));
    if (control.Epoch == 0) return std::unexpected(refusal("native_identity_bootstrap_not_migrated"));
    auto device = control.Devices.find(identityformat::Digest(devicePem));
    if (device == control.Devices.end() || device->second.DeviceID != active.DeviceID ||
        device->second.Epoch != control.Epoch)
        return std::unexpected(refusal("current_device_control_required"));
    const auto scopes = connectionBindingScopes(permission->Scopes, device->second.Scopes);
    if (std::find(scopes.begin(), scopes.end(), "binding") == scopes.end())
        return std::unexpected(refusal("native_connection_choice_required"));

    const Value controlObject(protocol::Object{
        {"deviceId", active.DeviceID}, {"keyId", device->second.KeyID}, {"epoch", device->second.Epoch}});
    const Value request(protocol::Object{{"subjectId", active.SubjectID},
                                         {"genesisProof", genesis},
                                         {"installationId", active.InstallationID},
                                         {"scopes", textList(scopes)},
                                         {"control", controlObject}});
    auto challenged = TRY(h.post("/v2/binding-challenges", request));
    auto challenge = TRY(h.bindingChallenge(challenged, request));
    auto bindingSignature = TRY(sign(ctx, challenge.token, "nimbra-binding-response+jws", h.lease));
    challenge = TRY(h.bindingChallenge(challenged, request));

    auto bound = TRY(h.post("/v1/bindings", Value(protocol::Object{{"challenge", challenge.token},
                                                                   {"clientSession", challenge.clientSession},
                                                                   {"signature", bindingSignature}})));
    const std::string* publicKeyPem = genesis.findString("publicKeyPem");
    const std::string fingerprint = identityformat::Digest(publicKeyPem ? *publicKeyPem : std::string());
    auto receipt = TRY(h.bindingReceipt(bound, challenge, fingerprint));

    WipedText credential;
    credential.text = TRY(newCredential());
    const std::string credentialHash = identityformat::Digest(credential.text);
    auto asked = TRY(h.post("/v1/session-challenges", Value(protocol::Object{{"bindingId", receipt.bindingID},
                                                                             {"credentialHash", credentialHash}})));
    auto sessionChallenge = TRY(h.sessionChallengeOf(asked, receipt, credentialHash));
    auto sessionSignature = TRY(sign(ctx, sessionChallenge.token, "nimbra-session-response+jws", h.lease));
    sessionChallenge = TRY(h.sessionChallengeOf(asked, receipt, credentialHash));

    auto activated = TRY(h.post("/v1/sessions", Value(protocol::Object{{"challenge", sessionChallenge.token},
                                                                       {"signature", sessionSignature}})));
    TRY(h.activation(activated, sessionChallenge));
    TRY(h.bindingReceipt(bound, challenge, fingerprint));
    TRY(h.inTime());

    connectionSession session;
    session.credential = credential.text;
    session.snapshot.BindingID = receipt.bindingID;
    session.snapshot.ExpiresAt = sessionChallenge.credentialExpiresAt;
    session.snapshot.Scopes = scopes;
    session.snapshot.SubjectID = active.SubjectID;
    session.snapshot.Endpoint = config_.endpoint;
    session.snapshot.Control = controlObject;
    if (commitHandshake(h.lease, std::move(session))) {
        auto live = TRY(Snapshot(ctx));
        if (live) return std::move(*live);
    }
    return std::unexpected(refusal("native_connection_selection_changed"));
}

}  // namespace nimbra::native
