// Identity-control operations: the handoff lease and the identity's control
// state read without a session, the local activation of a newly authorised
// device, and the engine that asks for a challenge, journals it, signs it
// once, journals the commit and settles an unknown outcome by its status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <thread>

#include "identityformat/sign.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kControlTyp = "nimbra-identity-control-v2+jws";
constexpr int64_t kMaxChallengeAhead = 210;
constexpr int64_t kMaxActivationRevision = 9007199254740990;

fault::Error refusal(std::string code) {
    return fault::Error(std::move(code), 409);
}

std::string textOf(const Value& object, std::string_view name) {
    const std::string* text = object.isObject() ? object.findString(name) : nullptr;
    return text != nullptr ? *text : std::string();
}

std::string journalKey(const nativeIdentityLease& lease, const Value& request) {
    return "identity-operation:" + lease.scope.Endpoint + ":" + textOf(request, "operationId");
}

// The engine keys its journal by the request's operation id and checks
// receipts by it; a request without one is refused before anything is read.
Result<void> requestNamesOperation(const Value& request) {
    const Value* operation = request.isObject() ? request.find("operationId") : nullptr;
    if (operation == nullptr || !operation->isString() || operation->string().empty())
        return fail("identity_control_request_invalid", 409);
    return {};
}

int64_t unixSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

Result<identityLeaseHandle> Runtime::handoffLease(const Context& ctx) {
    auto op = TRY(operation(ctx, false));
    const Context& opCtx = op.context();
    auto scope = TRY(choiceScope(opCtx, store_));
    auto held = TRY(connection_->lease(opCtx, false));
    nativeIdentityLease lease{this, std::move(scope), std::move(held), op.generation()};
    TRY(lease.check(opCtx));
    return identityLeaseHandle{std::move(op), std::move(lease)};
}

Result<Value> nativeIdentityLease::handoffControl(const Context& ctx, std::string_view subject) const {
    auto document = TRY(call(ctx, "/v2/identity/" + std::string(subject) + "/control", std::nullopt, true));
    auto verified = TRY(verifyConnectionControl(document));
    const Value* checkedAt = document.find("checkedAt");
    if (textOf(document, "subjectId") != subject || textOf(document, "authority") != scope.Endpoint ||
        checkedAt == nullptr || !connectionSafeInteger(*checkedAt) || verified.Epoch <= 0)
        return fail("device_control_state_invalid", 409);
    // The flows decide authority from the served device list, which the chain
    // signatures do not cover: it must say what the verified chain says.
    const Value* epoch = document.find("epoch");
    const Value* head = document.find("chainHead");
    if (epoch == nullptr || !connectionSafeInteger(*epoch) || identityformat::integer(*epoch) != verified.Epoch ||
        head == nullptr || !verified.Head || !protocol::JSONEqual(*head, *verified.Head))
        return fail("device_control_state_invalid", 409);
    if (const Value* devices = document.find("devices"); devices != nullptr && devices->isArray()) {
        for (const Value& entry : devices->array()) {
            // Only the entries that count (the one deviceManager picks) are held to the chain.
            auto managed = deviceManager(document, textOf(entry, "device_id"));
            if (!managed || !protocol::JSONEqual(*managed, entry)) continue;
            const Value& device = *managed;
            auto it = verified.Devices.find(textOf(device, "key_id"));
            if (it == verified.Devices.end() || it->second.DeviceID != textOf(device, "device_id") ||
                it->second.PublicKey != textOf(device, "public_key") || it->second.Epoch != verified.Epoch)
                return fail("device_control_state_invalid", 409);
            const Value* scopes = device.find("scopes");
            std::vector<std::string> listed;
            if (scopes != nullptr && scopes->isArray())
                for (const Value& s : scopes->array()) listed.push_back(s.isString() ? s.string() : std::string());
            if (listed != it->second.Scopes) return fail("device_control_state_invalid", 409);
        }
    }
    return document;
}

namespace {

// A descriptor closed on every path.
struct ownedFile {
    int fd = -1;
    ~ownedFile() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> syncPath(const std::string& path) {
    ownedFile dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return fail("native_device_key_write_failed", 500);
    return {};
}

Result<void> ensureDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail("native_device_key_write_failed", 500);
    return {};
}

}  // namespace

Result<std::pair<identityformat::PrivateKey, std::string>> nativeIdentityLease::handoffKey(const Context& ctx,
                                                                                     std::string_view subject,
                                                                                     std::string_view deviceId) const {
    std::optional<std::pair<identityformat::PrivateKey, std::string>> out;
    const Store& store = runtime->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        auto unavailable = [] { return fail("device_key_unavailable", 409); };
        Value record;
        const std::string key = "device:" + std::string(subject) + ":" + std::string(deviceId);
        if (!TRY(readJSON(connectionRecordPath(directory, key), record)) || !record.isObject()) return unavailable();
        if (textOf(record, "deviceId") != deviceId || textOf(record, "nativeDeviceKey") != deviceId ||
            record.find("deviceId") == nullptr || !handoffUUID(*record.find("deviceId")))
            return unavailable();
        const Value* genesis = record.find("nativeGenesis");
        const std::string path =
            genesis != nullptr && genesis->isBool() && genesis->asBool()
                ? joinPath(directory, "nimbra-id-private-key.pem")
                : joinPath(joinPath(joinPath(directory, "native-v2"), "keys"), std::string(deviceId) + ".pem");
        ownedFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) return unavailable();
        std::array<char, 4097> bytes{};
        std::size_t size = 0;
        struct wipe {
            std::array<char, 4097>& bytes;
            ~wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
        } wiped{bytes};
        while (size < bytes.size()) {
            const ssize_t n = ::read(file.fd, bytes.data() + size, bytes.size() - size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return unavailable();
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
        }
        if (size > 4096) return unavailable();
        auto privateKey = TRY(identityformat::PrivatePEM(std::string_view(bytes.data(), size)));
        auto publicPem = TRY(identityformat::PublicPEM(privateKey.publicKey()));
        if (publicPem != textOf(record, "publicKeyPem")) return fail("native_device_key_mismatch", 409);
        out.emplace(std::move(privateKey), std::move(publicPem));
        return {};
    }));
    TRY(check(ctx));
    return std::move(*out);
}

Result<Value> nativeIdentityLease::newHandoffDeviceWithin(const std::string& directory,
                                                          std::string_view subject) const {
    TRY(verifyChoiceWithin(runtime->store(), directory, scope));
    TRY(runtime->checkOperation(generation));
    std::array<uint8_t, identityformat::PrivateKey::kSeedSize> seed{};
    auto drawn = identityformat::RandomBytes(seed);
    auto key =
        drawn ? identityformat::PrivateKey::fromSeed(seed) : Result<identityformat::PrivateKey>(std::unexpected(drawn.error()));
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!key) return std::unexpected(key.error());
    const std::string publicPem = TRY(identityformat::PublicPEM(key->publicKey()));
    std::string privatePem = TRY(identityformat::PrivateKeyPEM(*key));
    struct wipe {
        std::string& text;
        ~wipe() { OPENSSL_cleanse(text.data(), text.size()); }
    } wiped{privatePem};
    const std::string deviceId = TRY(identityformat::RandomUUID());

    const std::string native = joinPath(directory, "native-v2");
    const std::string keys = joinPath(native, "keys");
    TRY(ensureDirectory(native));
    TRY(ensureDirectory(keys));
    const std::string path = joinPath(keys, deviceId + ".pem");
    {
        // Never through a link, never over an existing file, never readable by others.
        ownedFile file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0) return fail("native_device_key_write_failed", 500);
        std::size_t written = 0;
        while (written < privatePem.size()) {
            const ssize_t n = ::write(file.fd, privatePem.data() + written, privatePem.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("native_device_key_write_failed", 500);
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(file.fd) != 0) return fail("native_device_key_write_failed", 500);
        const int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) return fail("native_device_key_write_failed", 500);
    }
    // The key must outlive a crash before the record that names it exists.
    TRY(syncPath(keys));
    const Value record(
        protocol::Object{{"deviceId", deviceId}, {"publicKeyPem", publicPem}, {"nativeDeviceKey", deviceId}});
    TRY(uploadNativeRecordWithin(directory, "device:" + std::string(subject) + ":" + deviceId, record));
    return record;
}

Result<ChoiceScope> Runtime::activateHandoff(const Context& ctx, const nativeIdentityLease& lease, const Value& active,
                                             const std::function<Result<void>(const std::string&)>& verify) {
    std::lock_guard connect(connectMu_);
    TRY(lease.check(ctx));
    ChoiceScope next;
    std::string written;
    TRY(store_.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store_, directory, lease.scope));
        TRY(checkOperation(lease.generation));
        TRY(verify(directory));
        auto current = TRY(connection_->selectionWithin(directory));
        if (current.Fingerprint != lease.connection.selection.Fingerprint || current.Revision > kMaxActivationRevision)
            return fail("device_handoff_owner_changed", 409);
        Value record(protocol::Object{
            {"version", 1},
            {"revision", current.Revision + 1},
            {"active", active},
            {"permission", Value(protocol::Object{{"enabled", false}})},
        });
        TRY(uploadNativeRecordWithin(directory, "native-selection:" + store_.endpoint(), record));
        written = identityformat::Digest(TRY(protocol::Encode(record)));
        next = ChoiceScope{textOf(active, "subjectId"), config_.endpoint, textOf(active, "deviceId"),
                           current.Revision + 1};
        return {};
    }));
    std::optional<Context> ended;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        stopFingerprint_ = written;
        ended = rotateLocked();
    }
    ended->cancel();
    PrivateSync::of(*this).Pause();
    connection_->Disconnect();
    return next;
}

Result<handoffOperation> NativeDeviceHandoff::begin(const Context& ctx) {
    auto handle = TRY(runtime_->handoffLease(ctx));
    const Context& opCtx = handle.operation.context();
    std::unique_lock slot(serial_, std::defer_lock);
    while (!slot.try_lock_for(std::chrono::milliseconds(20)))
        if (opCtx.cancelled()) return std::unexpected(contextError());
    if (auto checked = handle.lease.check(opCtx); !checked) return std::unexpected(checked.error());
    return handoffOperation{std::move(handle.operation), std::move(handle.lease), std::move(slot)};
}

Result<protocol::Object> NativeDeviceHandoff::prepareControl(const Context& ctx, const nativeIdentityLease& lease,
                                                             const Value& request) {
    TRY(requestNamesOperation(request));
    const std::string key = journalKey(lease, request);
    auto existing = TRY(lease.read(ctx, key));
    if (existing) {
        auto found = existing->find("request");
        if (found == existing->end() || !connectionEqual(found->second, request))
            return fail("device_handoff_original_changed", 409);
    }
    auto answer = TRY(lease.call(ctx, "/v2/identity/control/challenges", request, true));
    const Value* text = answer.find("challenge");
    const std::string challengeText = text != nullptr && text->isString() ? text->string() : std::string();
    auto challenge = TRY(connectionObject(challengeText));
    const Value* nonce = challenge.find("nonce");
    auto decodedNonce = identityformat::DecodeBase64URL(nonce != nullptr && nonce->isString() ? nonce->string() : "");

    const Value* version = challenge.find("version");
    if (challenge.object().size() != 6 || version == nullptr || !version->isNumber() || version->number().text != "2" ||
        textOf(challenge, "type") != "identity-control" || challenge.find("type") == nullptr ||
        !challenge.find("type")->isString() || textOf(challenge, "audience") != lease.scope.Endpoint ||
        challenge.find("request") == nullptr || nonce == nullptr || challenge.find("expiresAt") == nullptr)
        return std::unexpected(refusal("device_challenge_identity_changed"));
    const Value* answeredOperation = answer.find("operationId");
    if (!connectionEqual(*challenge.find("request"), request) || answeredOperation == nullptr ||
        !protocol::JSONEqual(*answeredOperation, *request.find("operationId")))
        return std::unexpected(refusal("device_challenge_request_changed"));
    if (!decodedNonce || decodedNonce->size() != 32) return std::unexpected(refusal("device_challenge_nonce_invalid"));
    const Value& expires = *challenge.find("expiresAt");
    const Value* answeredExpiry = answer.find("expiresAt");
    const int64_t now = unixSeconds(runtime_->connection().now());
    if (!connectionSafeInteger(expires) || answeredExpiry == nullptr || !protocol::JSONEqual(*answeredExpiry, expires))
        return std::unexpected(refusal("device_challenge_expiry_invalid"));
    const auto at = static_cast<int64_t>(identityformat::integer(expires));
    if (at <= now || at > now + kMaxChallengeAhead) return std::unexpected(refusal("device_challenge_expiry_invalid"));

    protocol::Object record;
    if (existing) {
        auto stored = existing->find("challenge");
        if (stored == existing->end() || !stored->second.isString() || stored->second.string() != challengeText)
            return std::unexpected(refusal("device_challenge_changed"));
        record = *existing;
    } else {
        record = protocol::Object{
            {"request", request}, {"challenge", challengeText}, {"expiresAt", expires}, {"state", "prepared"}};
    }
    TRY(lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (current && !connectionEqual(Value(*current), Value(record)))
            return fail("device_handoff_original_changed", 409);
        return record;
    }));
    return record;
}

Result<Value> NativeDeviceHandoff::executeControl(const Context& ctx, const nativeIdentityLease& lease,
                                                  const Value& request, const identityformat::PrivateKey* controller,
                                                  const identityformat::PrivateKey* newDevice) {
    TRY(requestNamesOperation(request));
    const std::string key = journalKey(lease, request);
    auto journal = TRY(lease.read(ctx, key));
    if (journal) {
        if (auto commit = journal->find("commit"); commit != journal->end()) {
            auto receipt = TRY(lease.call(ctx, "/v2/identity/control/status", commit->second, true));
            TRY(identityCheckControlReceipt(receipt, request));
            return receipt;
        }
        auto stored = journal->find("request");
        if (stored == journal->end() || !connectionEqual(stored->second, request))
            return fail("identity_control_original_changed", 409);
    } else {
        journal = TRY(prepareControl(ctx, lease, request));
    }
    if (controller == nullptr) return fail("identity_control_key_required", 409);
    const Value& challenge = journal->at("challenge");
    if (!challenge.isString()) return fail("identity_control_original_changed", 409);

    TRY(lease.check(ctx));
    protocol::Object body{
        {"operationId", *request.find("operationId")},
        {"controllerSignature", TRY(identityformat::SignIdentityPayload(*controller, challenge.string(), kControlTyp))}};
    if (newDevice != nullptr)
        body.insert_or_assign("newDeviceProof",
                              Value(TRY(identityformat::SignIdentityPayload(*newDevice, challenge.string(), kControlTyp))));
    TRY(lease.check(ctx));
    const Value commit(std::move(body));

    TRY(lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current) return fail("identity_control_original_changed", 409);
        auto storedChallenge = current->find("challenge");
        auto storedRequest = current->find("request");
        if (storedChallenge == current->end() || !protocol::JSONEqual(storedChallenge->second, challenge) ||
            storedRequest == current->end() || !connectionEqual(storedRequest->second, request) ||
            current->find("commit") != current->end())
            return fail("identity_control_original_changed", 409);
        current->insert_or_assign("commit", commit);
        current->insert_or_assign("state", Value("signed-awaiting-result"));
        return std::move(*current);
    }));
    auto receipt = TRY(lease.call(ctx, "/v2/identity/control/commit", commit, true));
    TRY(identityCheckControlReceipt(receipt, request));
    return receipt;
}

}  // namespace nimbra::native
