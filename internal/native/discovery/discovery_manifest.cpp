// The rules of a signed network manifest.
#include <re2/re2.h>

#include "native/connection/connection.h"
#include "native/discovery/discovery.h"
#include "native/publicfetch/public_fetch.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxNameUnits = 240;
constexpr std::size_t kMaxCharterUnits = 500;
constexpr std::size_t kMaxHubTextUnits = 1'500;

const std::string* text(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    return value != nullptr && value->isString() ? &value->string() : nullptr;
}

bool shortName(const std::string* value) {
    return value != nullptr && !value->empty() && protocol::TextLength(*value) <= kMaxNameUnits;
}

bool controlCharacter(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool hubText(const std::string* value) {
    if (value == nullptr || protocol::TrimSpace(*value).empty() || protocol::TextLength(*value) > kMaxHubTextUnits)
        return false;
    std::size_t i = 0;
    while (i < value->size())
        if (controlCharacter(protocol::decodeUtf8(*value, i))) return false;
    return true;
}

// The policy URL must be the endpoint itself, optionally followed by a path.
bool policyURL(const std::string* url, std::string_view endpoint) {
    if (url == nullptr) return false;
    const auto separator = url->find("://");
    if (separator == std::string::npos) return false;
    std::string scheme = url->substr(0, separator);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string joined = scheme + url->substr(separator);
    if (!joined.starts_with(endpoint)) return false;
    std::string_view rest = std::string_view(joined).substr(endpoint.size());
    if (!rest.empty() && rest.front() != '/') return false;
    for (char c : joined)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?' || c == '#') return false;
    return true;
}

const re2::RE2& hubVersionPattern() {
    static const re2::RE2 pattern(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$)");
    return pattern;
}

bool capabilities(const Value* value) {
    if (value == nullptr || !value->isArray()) return false;
    std::vector<std::string> seen;
    for (const Value& item : value->array()) {
        if (!item.isString()) return false;
        const std::string& name = item.string();
        if (name != "binding" && name != "sessions" && name != "docs-mcp") return false;
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
        seen.push_back(name);
    }
    return true;
}

bool policy(const Value* value, std::string_view endpoint) {
    if (value == nullptr || !protocol::HasExactMembers(*value, {"automaticUpload", "privateKeyCustody", "url"}))
        return false;
    const Value* automatic = value->find("automaticUpload");
    const std::string* custody = text(*value, "privateKeyCustody");
    return automatic->isBool() && !automatic->asBool() && custody != nullptr && *custody == "client" &&
           policyURL(text(*value, "url"), endpoint);
}

bool hub(const Value* value) {
    if (value == nullptr || !protocol::HasExactMembers(*value, {"charter", "exit", "export", "profile", "scope"}))
        return false;
    const std::string* profile = text(*value, "profile");
    const std::string* charter = text(*value, "charter");
    return profile != nullptr && *profile == "nimbra-hub/1" && charter != nullptr &&
           protocol::TextLength(*charter) <= kMaxCharterUnits && publicfetch::ValidURL(*charter) &&
           hubText(text(*value, "scope")) && hubText(text(*value, "exit")) && hubText(text(*value, "export"));
}

}  // namespace

Result<void> discoveryManifest(const Value& data, std::string_view endpoint, std::string_view networkType,
                               std::string_view envelopeKID) {
    const std::string type = networkType.empty() ? "official" : std::string(networkType);
    const bool isHub = type == "hub";
    const bool members =
        isHub ? protocol::HasExactMembers(
                    data, {"schemaVersion", "networkType", "displayName", "operator", "endpoint", "capabilities",
                           "policy", "region", "serviceVersion", "signingKeyId", "revocationPath", "hub"})
              : protocol::HasExactMembers(
                    data, {"schemaVersion", "networkType", "displayName", "operator", "endpoint", "capabilities",
                           "policy", "region", "serviceVersion", "signingKeyId", "revocationPath"});
    auto invalid = [] { return std::unexpected(connectionFailure("native_manifest_invalid")); };
    if (!members) return invalid();
    const Value* schema = data.find("schemaVersion");
    const std::string* declaredType = text(data, "networkType");
    const std::string* declaredEndpoint = text(data, "endpoint");
    const std::string* serviceVersion = text(data, "serviceVersion");
    const std::string* signingKeyID = text(data, "signingKeyId");
    const std::string* revocationPath = text(data, "revocationPath");
    if (!schema->isNumber() || schema->number().text != "1" || declaredType == nullptr || *declaredType != type ||
        !shortName(text(data, "displayName")) || !shortName(text(data, "operator")) ||
        !shortName(text(data, "region")) || declaredEndpoint == nullptr || *declaredEndpoint != endpoint ||
        !capabilities(data.find("capabilities")) || !policy(data.find("policy"), endpoint) ||
        serviceVersion == nullptr || !shortName(signingKeyID) || *signingKeyID != envelopeKID ||
        revocationPath == nullptr || *revocationPath != "/v1/signing-keys/status")
        return invalid();
    if (isHub ? serviceVersion->size() > 80 || !re2::RE2::FullMatch(*serviceVersion, hubVersionPattern())
              : *serviceVersion != "0.1.0")
        return invalid();
    if (isHub && !hub(data.find("hub"))) return invalid();
    return {};
}

}  // namespace nimbra::native
