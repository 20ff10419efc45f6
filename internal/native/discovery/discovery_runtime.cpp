// Network discovery on a runtime: the keyring of a root-pinned network
// installed as the connection's trusted keys, and the verified manifest.
#include "native/connection/connection_proofs.h"
#include "native/discovery/discovery.h"
#include "native/publicfetch/public_fetch.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The one member "signed" of a discovery document, as text ("" when it is
// not one); nothing when the body is not exactly {"signed": …}.
std::optional<std::string> signedMember(const std::string& body) {
    auto object = connectionObject(body);
    if (!object || object->object().size() != 1) return std::nullopt;
    const Value* member = object->find("signed");
    if (member == nullptr) return std::nullopt;
    return member->isString() ? member->string() : std::string();
}

}  // namespace

Result<Value> Runtime::Discover(const Context& ctx) {
    return discoverWith(ctx, [](const Context& call, const std::string& url) {
        return publicfetch::Get(call, url, kDiscoveryDocumentBytes, kDiscoveryDocumentTimeout);
    });
}

Result<Value> Runtime::discoverWith(const Context& ctx,
                                    const std::function<Result<std::string>(const Context&, const std::string&)>& fetch) {
    std::lock_guard discovery(discoveryMu_);
    const std::string& endpoint = config_.endpoint;
    const std::string networkType = config_.networkType.empty() ? "official" : config_.networkType;
    if (!publicfetch::ValidURL(endpoint) || (networkType != "official" && networkType != "hub"))
        return fail("native_discovery_configuration_invalid", 409);
    auto clock = [this] {
        return std::chrono::duration_cast<std::chrono::seconds>(connection_->now().time_since_epoch()).count();
    };

    Value trustSequence;
    if (!config_.rootPins.empty()) {
        auto body = TRY(fetch(ctx, endpoint + std::string(kKeyringPath)));
        auto keyring = signedMember(body);
        if (!keyring) return fail("native_keyring_invalid", 409);
        auto trust = TRY(discoveryKeyring(config_.trustDirectory, endpoint, *keyring, config_.rootPins, clock));
        std::optional<Context> ended;
        {
            std::lock_guard lock(mu_);
            if (closed_) return fail("native_runtime_closed", 409);
            ended = rotateLocked();
            connection_->installTrustedKeys(std::move(trust.keys));
        }
        ended->cancel();
        trustSequence = Value(trust.sequence);
    }

    auto body = TRY(fetch(ctx, endpoint + std::string(kManifestPath)));
    auto manifest = signedMember(body);
    if (!manifest) return fail("native_manifest_invalid", 409);
    const auto trusted = connection_->trustedKeys();
    auto opened = openEnvelope(
        *manifest, "manifest", kManifestAge, endpoint,
        [&](std::string_view kid) -> std::optional<Pin> {
            auto it = trusted.find(std::string(kid));
            if (it == trusted.end()) return std::nullopt;
            return it->second;
        },
        clock);
    if (!opened) return std::unexpected(envelopeError(opened.error()));
    TRY(discoveryManifest(opened->Data, endpoint, config_.networkType, opened->KID));
    const Value* capabilities = opened->Data.find("capabilities");
    bool binding = false, sessions = false;
    for (const Value& item : capabilities->array()) {
        binding = binding || item.string() == "binding";
        sessions = sessions || item.string() == "sessions";
    }
    if (!binding || !sessions) return fail("native_manifest_unsupported", 409);

    protocol::Object result{
        {"state", "verified"},
        {"endpoint", endpoint},
        {"networkType", networkType},
        {"displayName", *opened->Data.findString("displayName")},
        {"operator", *opened->Data.findString("operator")},
        {"checkedAt", clock()},
        {"expiresAt", opened->ExpiresAt},
        {"connected", false},
        {"authorized", false},
        {"trustSequence", trustSequence},
    };
    if (networkType == "hub") {
        result.emplace("profile", "nimbra-hub/1");
        result.emplace("manifestSha256", TRY(connectionCanonicalHash(opened->Data)));
    }
    return Value(std::move(result));
}

}  // namespace nimbra::native
