// First use of a new identity: the identity's first device is the identity
// key itself, registered with a signed "bootstrap" control operation and then
// activated. The record "native-first-connect:" keeps the operation, device
// and installation ids stable, so an interrupted first use finishes by
// connecting again.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "identityformat/sign.h"
#include "native/connection/connection_handshake.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kIdentityKeyFile = "nimbra-id-private-key.pem";

struct firstConnectMaterial {
    Value document;
    identityformat::PrivateKey key;
};

std::string textOf(const Value& object, std::string_view name) {
    const std::string* text = object.isObject() ? object.findString(name) : nullptr;
    return text != nullptr ? *text : std::string();
}

// The identity document, its genesis-certified id, and the identity key that
// belongs to its genesis proof; the file bytes are wiped on every path.
Result<firstConnectMaterial> readFirstConnectMaterial(const Context& ctx, Runtime& runtime,
                                                      const connectionSelection& selection) {
    std::optional<firstConnectMaterial> out;
    const Store& store = runtime.store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        auto current = TRY(runtime.connection().selectionWithin(directory));
        if (current.Active || current.Fingerprint != selection.Fingerprint)
            return fail("native_connection_selection_changed", 409);
        Value document;
        TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, document));
        const Value* proof = document.isObject() ? document.find("genesisProof") : nullptr;
        if (!document.isObject() || proof == nullptr || !proof->isObject() ||
            !connectionGenesis(textOf(document, "id"), proof))
            return fail("native_identity_selection_invalid", 409);

        std::string bytes;
        {
            const std::string path = joinPath(directory, kIdentityKeyFile);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return fail("device_key_unavailable", 409);
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::close(fd);
                    if (n < 0) {
                        OPENSSL_cleanse(buffer, sizeof buffer);
                        return fail("device_key_unavailable", 409);
                    }
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            OPENSSL_cleanse(buffer, sizeof buffer);
        }
        auto key = identityformat::PrivatePEM(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (!key) return std::unexpected(key.error());
        auto publicPem = TRY(identityformat::PublicPEM(key->publicKey()));
        if (publicPem != textOf(*proof, "publicKeyPem")) return fail("native_device_key_mismatch", 409);
        out.emplace(firstConnectMaterial{std::move(document), std::move(*key)});
        return {};
    }));
    return std::move(*out);
}

}  // namespace

Result<ConnectionSettingsPlan> Runtime::prepareFirstConnect(const Context& ctx, const connectionLease& lease) {
    // The key is wiped as soon as the material goes away: the plan does not need it.
    const Value document = TRY(readFirstConnectMaterial(ctx, *this, lease.selection)).document;
    ConnectionSettingsPlan plan;
    plan.NimbraID = textOf(document, "id");
    plan.Endpoint = config_.endpoint;
    plan.Revision = lease.selection.Revision;
    plan.SelectionDigest = lease.selection.Fingerprint;
    plan.DeviceKeyID = identityformat::Digest(textOf(*document.find("genesisProof"), "publicKeyPem"));
    plan.ControlVerification = "first-device-registration";
    plan.Scopes.assign(connectionBrowserScopes.begin(), connectionBrowserScopes.end());
    plan.FirstUse = true;
    return plan;
}

Result<ChoiceScope> Runtime::firstConnectReviewed(const Context& ctx, const ChoiceScope& scope,
                                                  const ConnectionSettingsPlan& plan) {
    auto held = TRY(deviceHandoff_->begin(ctx));
    const Context& opCtx = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (scope != lease.scope || !scope.DeviceID.empty() || lease.connection.selection.Active)
        return fail("native_connection_choice_required", 409);
    auto again = TRY(prepareFirstConnect(opCtx, lease.connection));
    if (!connectionEqual(TRY(protocol::ToValue(again)), TRY(protocol::ToValue(plan))))
        return fail("native_connection_selection_changed", 409);
    auto material = TRY(readFirstConnectMaterial(opCtx, *this, lease.connection.selection));
    const Value& document = material.document;
    const Value& proof = *document.find("genesisProof");
    const std::string subject = textOf(document, "id");
    const std::string publicKeyPem = textOf(proof, "publicKeyPem");
    const Value scopeValue = TRY(protocol::ToValue(scope));

    const std::string recordKey = "native-first-connect:" + config_.endpoint + ":" + subject;
    TRY(lease.update(opCtx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (current) {
            auto digest = current->find("selectionDigest");
            auto stored = current->find("scope");
            if (digest != current->end() && digest->second.isString() &&
                digest->second.string() == plan.SelectionDigest && stored != current->end() &&
                connectionEqual(stored->second, scopeValue))
                return std::move(*current);
            // The selection was rewritten since the record was made (a
            // disconnect after a failed attempt, say) while it still has no
            // active identity: the same first use goes on under the new
            // selection, with the same request and ids.
            auto request = current->find("request");
            const Value* storedOwner = stored != current->end() ? stored->second.find("Owner") : nullptr;
            const Value* storedEndpoint = stored != current->end() ? stored->second.find("Endpoint") : nullptr;
            if (request == current->end() || storedOwner == nullptr || !storedOwner->isString() ||
                storedOwner->string() != subject || storedEndpoint == nullptr || !storedEndpoint->isString() ||
                storedEndpoint->string() != config_.endpoint)
                return fail("native_connection_selection_changed", 409);
            current->insert_or_assign("selectionDigest", Value(plan.SelectionDigest));
            current->insert_or_assign("scope", scopeValue);
            return std::move(*current);
        }
        protocol::Array scopes{Value("manage-identity")};
        for (const std::string& s : plan.Scopes) scopes.emplace_back(s);
        Value request(protocol::Object{
            {"version", 2},
            {"operationId", TRY(identityformat::RandomUUID())},
            {"subjectId", subject},
            {"kind", "bootstrap"},
            {"expectedEpoch", 0},
            {"previousEventHash", Value()},
            {"signerKeyId", plan.DeviceKeyID},
            {"genesisProof", proof},
            {"newDevice", Value(protocol::Object{{"deviceId", TRY(identityformat::RandomUUID())},
                                                 {"publicKeyPem", publicKeyPem},
                                                 {"scopes", Value(std::move(scopes))}})},
        });
        return protocol::Object{{"selectionDigest", plan.SelectionDigest},
                                {"scope", scopeValue},
                                {"request", std::move(request)},
                                {"installationId", TRY(identityformat::RandomUUID())}};
    }));

    auto record = TRY(lease.read(opCtx, recordKey));
    if (!record) return fail("native_connection_selection_changed", 409);
    const Value stored(*record);
    const Value* request = stored.find("request");
    const Value* newDevice = request != nullptr ? request->find("newDevice") : nullptr;
    const Value* installation = stored.find("installationId");
    if (request == nullptr || textOf(*request, "subjectId") != subject || textOf(*request, "kind") != "bootstrap" ||
        textOf(*request, "signerKeyId") != plan.DeviceKeyID || request->find("genesisProof") == nullptr ||
        !connectionEqual(*request->find("genesisProof"), proof) || newDevice == nullptr ||
        textOf(*newDevice, "publicKeyPem") != publicKeyPem || newDevice->find("deviceId") == nullptr ||
        !handoffUUID(*newDevice->find("deviceId")) || installation == nullptr || !handoffUUID(*installation))
        return fail("native_connection_selection_changed", 409);
    const std::string deviceId = textOf(*newDevice, "deviceId");

    auto receipt = TRY(deviceHandoff_->executeControl(opCtx, lease, *request, &material.key, &material.key));
    if (textOf(receipt, "state") != "committed") return fail("native_first_connection_pending", 409);

    auto control = TRY(lease.handoffControl(opCtx, subject));
    auto verified = TRY(verifyConnectionControl(control));
    auto device = verified.Devices.find(plan.DeviceKeyID);
    const Value* genesis = control.find("genesisProof");
    if (device == verified.Devices.end() || device->second.DeviceID != deviceId ||
        device->second.Epoch != verified.Epoch || !verified.Head || receipt.find("chainHead") == nullptr ||
        !protocol::JSONEqual(*verified.Head, *receipt.find("chainHead")) || genesis == nullptr ||
        !connectionEqual(*genesis, proof))
        return fail("native_device_key_mismatch", 409);

    const Value active(protocol::Object{
        {"subjectId", subject}, {"deviceId", deviceId}, {"installationId", *installation}, {"genesisProof", proof}});
    return activateHandoff(opCtx, lease, active, [&](const std::string& directory) -> Result<void> {
        const Value deviceRecord(protocol::Object{{"deviceId", deviceId},
                                                  {"nativeDeviceKey", deviceId},
                                                  {"nativeGenesis", true},
                                                  {"publicKeyPem", publicKeyPem}});
        return uploadNativeRecordWithin(directory, "device:" + subject + ":" + deviceId, deviceRecord);
    });
}

}  // namespace nimbra::native
