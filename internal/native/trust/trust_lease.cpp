// The trust lease: who signs, under which generation and binding, with which
// key and control epoch; re-checked around every record access, remote call
// and signature. Also the explicit refresh of the cached control snapshot.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "identityformat/sign.h"
#include "native/connection/connection_state.h"
#include "native/store/native_record.h"
#include "native/trust/trust_host.h"
#include "protocol/number_of.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

const std::string* textOf(const Value& object, std::string_view name) {
    return object.isObject() ? object.findString(name) : nullptr;
}

bool textIs(const Value& object, std::string_view name, std::string_view expected) {
    const std::string* found = textOf(object, name);
    return found != nullptr && *found == expected;
}

std::string snapshotKey(std::string_view endpoint, std::string_view subject) {
    return "native-trust-identity:" + std::string(endpoint) + ":" + std::string(subject);
}

// The local identity key file, at most 4,096 bytes; the buffer is wiped.
Result<identityformat::PrivateKey> localKey(const std::string& directory) {
    const std::string path = joinPath(directory, kPrivateKeyFile);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("trust_identity_required", 409);
    std::string bytes(4'097, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    auto wipe = [&] { OPENSSL_cleanse(bytes.data(), bytes.size()); };
    if (failed || got > 4'096) {
        wipe();
        return fail("trust_identity_required", 409);
    }
    auto key = identityformat::PrivatePEM(std::string_view(bytes.data(), got));
    wipe();
    return key;
}

}  // namespace

std::string nativeTrustLease::recordKey(std::string_view kind) const {
    return "native-trust:" + host->runtime().store().endpoint() + ":" + scope.Owner + ":" + std::string(kind);
}

std::string nativeTrustLease::keyID() const {
    std::lock_guard lock(pin_);
    return keyID_;
}

int64_t nativeTrustLease::epoch() const {
    std::lock_guard lock(pin_);
    return epoch_;
}

Value nativeTrustLease::identity() const {
    std::lock_guard lock(pin_);
    return identity_;
}

void nativeTrustLease::unpin() {
    std::lock_guard lock(pin_);
    keyID_.clear();
    epoch_ = 0;
}

Result<void> nativeTrustLease::checkReference(const Context& ctx) const {
    if (host->closed()) return fail("native_trust_closed", 409);
    if (ctx.cancelled()) return std::unexpected(contextError());
    Runtime& runtime = host->runtime();
    TRY(runtime.checkOperation(generation));
    if (TRY(choiceScope(ctx, runtime.store())) != scope) return fail("trust_identity_changed", 409);
    auto live = TRY(runtime.connection().Snapshot(ctx));
    if (live.has_value() != binding.has_value()) return fail("trust_identity_changed", 409);
    if (live && (live->SubjectID != scope.Owner || live->BindingID != binding->BindingID ||
                 live->Generation != binding->Generation || live->Endpoint != binding->Endpoint))
        return fail("trust_identity_changed", 409);
    return {};
}

Result<nativeTrustMaterial> nativeTrustLease::material(const Context& ctx) const {
    Runtime& runtime = host->runtime();
    auto held = TRY(runtime.connection().lease(ctx, false));
    nativeTrustMaterial out;
    if (held.selection.Active) {
        out.subject = held.selection.Active->SubjectID;
        out.proof = held.selection.Active->GenesisProof.value_or(Value());
        auto* service = dynamic_cast<ServiceConnection*>(&runtime.connection());
        if (service == nullptr) return fail("native_device_key_unavailable", 409);
        auto key = TRY(service->deviceKey(ctx, held));
        out.publicPem = key.publicKeyPem;
        out.key.emplace(std::move(key.key));
    } else {
        out.localGenesis = true;
        const Store& store = runtime.store();
        TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
            TRY(verifyChoiceWithin(store, directory, scope));
            Value document;
            TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, document));
            if (const std::string* id = textOf(document, "id")) out.subject = *id;
            if (document.isObject() && document.find("genesisProof")) out.proof = *document.find("genesisProof");
            auto key = TRY(localKey(directory));
            out.publicPem = TRY(identityformat::PublicPEM(key.publicKey()));
            out.key.emplace(std::move(key));
            return {};
        }));
    }
    if (out.subject.empty() || out.subject != scope.Owner || out.publicPem.empty())
        return fail("trust_identity_required", 409);
    TRY(checkReference(ctx));
    return out;
}

Result<std::pair<Value, nativeTrustMaterial>> nativeTrustLease::current(const Context& ctx) {
    TRY(checkReference(ctx));
    auto material = TRY(this->material(ctx));
    const std::string& endpoint = host->runtime().store().endpoint();
    auto stored = TRY(readKey(ctx, snapshotKey(endpoint, material.subject)));
    Value document;
    if (stored) {
        document = std::move(*stored);
    } else if (!material.localGenesis) {
        return fail("trust_identity_snapshot_required", 409);
    } else {
        document = Value(Object{{"authority", Value()},
                                {"subjectId", material.subject},
                                {"genesisProof", material.proof},
                                {"events", Value(protocol::Array{})},
                                {"checkedAt", host->now()}});
    }
    const Value* authority = document.isObject() ? document.find("authority") : nullptr;
    if (!textIs(document, "subjectId", material.subject) ||
        (authority != nullptr && !authority->isNull() && !(authority->isString() && authority->string() == endpoint)))
        return fail("trust_identity_authority_changed", 409);
    Value state;
    {
        std::lock_guard lock(pin_);
        if (!verifiedDocument_.isNull() && verifiedDocument_ == document) state = verifiedState_;
    }
    if (state.isNull()) {
        TRY(trustpackages::ParseIdentity(document));
        state = TRY(trustpackages::VerifyPortableIdentity(document));
        std::lock_guard lock(pin_);
        verifiedDocument_ = document;
        verifiedState_ = state;
    }
    const std::string keyId = identityformat::Digest(material.publicPem);
    const int64_t stateEpoch = protocol::TruncatedInteger(state.find("epoch"));
    bool found = false;
    if (const Value* devices = state.find("devices"); devices && devices->isArray())
        for (const Value& device : devices->array())
            found = found || (textIs(device, "keyId", keyId) && textIs(device, "publicKey", material.publicPem) &&
                              protocol::TruncatedInteger(device.find("epoch")) == stateEpoch);
    if (!found) return fail("trust_device_not_in_cached_control", 409);
    {
        std::lock_guard lock(pin_);
        if (!keyID_.empty() && (keyID_ != keyId || epoch_ != stateEpoch)) return fail("trust_identity_changed", 409);
        keyID_ = keyId;
        epoch_ = stateEpoch;
        identity_ = document;
    }
    Value context(Object{{"bindingId", binding ? Value(binding->BindingID) : Value()},
                         {"generation", binding ? Value(static_cast<int64_t>(binding->Generation)) : Value()},
                         {"identity", document},
                         {"keyId", keyId},
                         {"epoch", stateEpoch},
                         {"endpoint", endpoint}});
    TRY(checkReference(ctx));
    return std::pair{std::move(context), std::move(material)};
}

Result<std::optional<Value>> nativeTrustLease::readKey(const Context& ctx, std::string_view key) const {
    TRY(checkReference(ctx));
    const Store& store = host->runtime().store();
    std::optional<Value> out;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        Value value;
        if (TRY(readJSON(connectionRecordPath(directory, key), value))) out = std::move(value);
        return {};
    }));
    TRY(checkReference(ctx));
    return out;
}

Result<void> nativeTrustLease::putKey(const Context& ctx, std::string_view key, const Value& value) const {
    TRY(checkReference(ctx));
    const Store& store = host->runtime().store();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        return uploadNativeRecordWithin(directory, key, value);
    }));
    return checkReference(ctx);
}

Result<Value> nativeTrustLease::call(const Context& ctx, std::string_view path, const std::optional<Value>& body) {
    TRY(current(ctx));
    if (!binding) return fail("trust_connection_required", 409);
    auto answer = host->runtime().Call(
        ctx, path, body, ConnectionCallOptions{.Method = body ? "POST" : "GET", .ExpectedScope = scope});
    TRY(current(ctx));
    return answer;
}

Result<std::string> nativeTrustLease::sign(const Context& ctx, std::string_view payload, std::string_view typ) {
    if (typ != "nimbra-trust-package-v1+jws" && typ != "nimbra-trust-source-permission-v1+jws")
        return fail("trust_signature_type_forbidden", 409);
    auto [context, material] = TRY(current(ctx));
    auto token = TRY(identityformat::SignIdentityPayload(*material.key, payload, typ));
    TRY(current(ctx));
    return token;
}

Result<std::string> nativeTrustLease::signVC(const Context& ctx, const Value& prepared) {
    return trustpackages::SignVC(
        prepared, host->now(), [&](const std::string& payload, const Value& header) -> Result<std::string> {
            auto [context, material] = TRY(current(ctx));
            const std::string input = identityformat::Base64URL(TRY(trustpackages::encodeVCHeader(header))) + "." +
                                      identityformat::Base64URL(payload);
            const std::string signature = TRY(identityformat::SignEd25519(*material.key, input));
            TRY(current(ctx));
            return input + "." + identityformat::Base64URL(signature);
        });
}

Result<std::shared_ptr<nativeTrustLease>> NativeTrust::baseLease(const Context& ctx) {
    auto operation = TRY(runtime_->operation(ctx, false));
    const Context& op = operation.context();
    auto scope = TRY(choiceScope(op, runtime_->store()));
    if (scope.Owner.empty()) return fail("trust_identity_required", 409);
    // A saved connection is restored first, so that the first trust call after
    // a restart finds the session the person chose. One that cannot be restored
    // leaves the lease without a binding, as before.
    if (auto selection = runtime_->connection().selection(op); selection && selection->permissionEnabled())
        (void)runtime_->Restore(op);
    auto snapshot = TRY(runtime_->connection().Snapshot(op));
    auto lease = std::make_shared<nativeTrustLease>();
    lease->host = this;
    lease->scope = std::move(scope);
    lease->generation = operation.generation();
    lease->binding = std::move(snapshot);
    TRY(lease->checkReference(op));
    return lease;
}

Result<std::shared_ptr<nativeTrustLease>> NativeTrust::capture(const Context& ctx) {
    auto lease = TRY(baseLease(ctx));
    TRY(lease->current(ctx));
    return lease;
}

Result<Value> NativeTrust::refresh(const Context& ctx) {
    auto lease = TRY(baseLease(ctx));
    const auto before = TRY(lease->material(ctx));
    const std::string& endpoint = runtime_->store().endpoint();
    const Value answer = TRY(runtime_->Call(
        ctx, "/v2/identity/" + lease->scope.Owner + "/control", std::nullopt,
        ConnectionCallOptions{.Method = "GET", .Unauthenticated = true, .ExpectedScope = lease->scope}));
    TRY(lease->checkReference(ctx));
    const Value* checkedAt = answer.isObject() ? answer.find("checkedAt") : nullptr;
    if (!textIs(answer, "authority", endpoint) || checkedAt == nullptr || !checkedAt->isNumber() ||
        !trustpackages::integer(checkedAt, 0))
        return fail("trust_identity_authority_changed", 409);
    Object document;
    for (const char* name : {"subjectId", "genesisProof", "events", "authority", "checkedAt"})
        document.insert_or_assign(name, answer.find(name) ? *answer.find(name) : Value());
    const Value fresh(std::move(document));
    TRY(trustpackages::ParseIdentity(fresh));
    const Value state = TRY(trustpackages::VerifyPortableIdentity(fresh));
    if (protocol::TruncatedInteger(state.find("epoch")) != protocol::TruncatedInteger(answer.find("epoch"))) return fail("trust_identity_epoch_mismatch", 409);
    const std::string key = snapshotKey(endpoint, lease->scope.Owner);
    if (auto stored = TRY(lease->readKey(ctx, key))) {
        TRY(trustpackages::ParseIdentity(*stored));
        const Value held = TRY(trustpackages::VerifyPortableIdentity(*stored));
        const int64_t oldSequence = protocol::TruncatedInteger(held.find("sequence")), newSequence = protocol::TruncatedInteger(state.find("sequence"));
        if (newSequence < oldSequence ||
            (newSequence == oldSequence && !trustpackages::equalValue(held.find("chainHead"), state.find("chainHead"))))
            return fail("trust_identity_snapshot_rollback", 409);
    }
    TRY(lease->putKey(ctx, key, fresh));
    const auto after = TRY(lease->material(ctx));
    if (after.subject != before.subject || after.publicPem != before.publicPem)
        return fail("trust_identity_changed", 409);
    lease->unpin();
    auto [context, material] = TRY(lease->current(ctx));
    return context;
}

}  // namespace nimbra::native
