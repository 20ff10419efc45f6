// Configured A2A peers: the section's schema, the per-use authorisation and
// the journal scope.
#include "native/a2a/a2a_peers.h"

#include "native/a2a/a2a_codec.h"
#include "native/publicfetch/public_fetch.h"
#include "native/contract/contract_schema.h"
#include "protocol/ordered.h"
#include "weburl/weburl.h"

namespace nimbra::embedded {
extern const std::string_view a2aPeersSchemaDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

const Value& peersSchema() {
    static const Value schema = [] {
        auto parsed = protocol::Parse(embedded::a2aPeersSchemaDocument);
        return parsed ? std::move(*parsed) : Value();
    }();
    return schema;
}

std::string textOf(const Value* value) {
    if (value == nullptr) return {};
    if (value->isString()) return value->string();
    return {};
}

// A member of an interface: the camel-case name, else the snake-case one when
// the first is absent or null.
const Value* either(const Value& object, std::string_view first, std::string_view second) {
    const Value* value = object.find(first);
    if (value == nullptr || value->isNull()) value = object.find(second);
    return value;
}

std::string jsText(const Value* value) { return value == nullptr ? std::string() : a2aJSString(*value); }

}  // namespace

Result<std::vector<a2aPeer>> a2aConfiguration(std::string_view section) {
    auto plain = protocol::Parse(section);
    if (!plain || !plain->isObject()) return a2aFail("invalid configured peers");
    remoteDefaults(peersSchema(), *plain);
    if (!remoteChatValidate(peersSchema(), *plain)) return a2aFail("invalid configured peers");
    const Value ordered = TRY(protocol::DecodeOrdered(section));

    std::vector<a2aPeer> peers;
    const Value* list = ordered.find("peers");
    for (const Value& item : list->array()) {
        a2aPeer peer;
        peer.id = textOf(item.find("id"));
        for (const auto& earlier : peers)
            if (earlier.id == peer.id) return a2aFail("unique configured peer IDs required");
        const Value* card = item.find("agentCard");
        if (card == nullptr || !card->isAnyObject()) return a2aFail("configured AgentCard required");
        peer.card = *card;
        peer.name = textOf(item.find("name"));
        peer.hasName = item.find("name") != nullptr;
        peer.endpoint = textOf(item.find("endpoint"));
        peer.tenant = textOf(item.find("tenant"));
        peer.hasTenant = item.find("tenant") != nullptr;
        peer.principal = textOf(item.find("peerPrincipal"));
        peer.cardHash = textOf(item.find("cardHash"));
        if (const Value* expires = item.find("trustExpiresAt")) peer.trustExpiresAt = a2aSafeInteger(*expires).first;
        if (const Value* auth = item.find("authentication")) {
            peer.authMode = textOf(auth->find("mode"));
            peer.authVariable = textOf(auth->find("variable"));
        }
        if (peer.authMode.empty()) peer.authMode = "none";
        peers.push_back(std::move(peer));
    }
    return peers;
}

Result<std::string> a2aPeer::authorize(int64_t now, const a2aEnvironment& env) const {
    auto encoded = protocol::EncodeJSValue(card);
    if (!encoded || a2aHash(*encoded) != cardHash || now >= trustExpiresAt)
        return a2aFail("current configured AgentCard trust required");
    const auto serialised = weburl::Serialize(endpoint);
    if (!serialised || !publicfetch::ValidURL(*serialised)) return a2aFail("unsafe configured peer interface");

    const Value* interfaces = card.find("supportedInterfaces");
    if (interfaces == nullptr || !interfaces->isArray()) interfaces = card.find("supported_interfaces");
    const std::string target = scope("", "").Endpoint;
    bool matched = false;
    if (interfaces != nullptr && interfaces->isArray()) {
        for (const Value& entry : interfaces->array()) {
            if (!entry.isAnyObject()) continue;
            if (jsText(entry.find("url")) == target && jsText(entry.find("tenant")) == tenant &&
                jsText(either(entry, "protocolBinding", "protocol_binding")) == "JSONRPC" &&
                jsText(either(entry, "protocolVersion", "protocol_version")) == "1.0") {
                matched = true;
                break;
            }
        }
    }
    if (!matched) return a2aFail("explicit A2A 1.0 JSONRPC interface required");

    if (authMode == "none") return std::string();
    if (authMode == "bearer-environment" && env) {
        auto [value, found] = env(authVariable);
        if (found && a2aCredentialValid(value)) return value;
        return a2aFail("configured external credential unavailable");
    }
    return a2aFail("external authorization unavailable");
}

a2aJournalScope a2aPeer::scope(std::string_view subject, std::string_view official) const {
    const auto serialised = weburl::Serialize(endpoint);
    return {std::string(subject), std::string(official), serialised ? *serialised : endpoint, tenant, principal};
}

}  // namespace nimbra::native
