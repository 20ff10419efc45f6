// Reading and checking the configuration file.
#include "native/config/config.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "filepath/filepath.h"
#include "native/values/json_checks.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "protocol/ordered.h"

namespace nimbra::native {

namespace {

constexpr std::size_t kMaxRootPins = 32;
constexpr std::size_t kMaxKeyIdLength = 80;
constexpr std::size_t kMaxPublicKeyPEMBytes = 256;

fault::Error configurationInvalid() { return fault::Error("native_configuration_invalid", 400); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool validKeyId(std::string_view id) {
    if (id.empty() || id.size() > kMaxKeyIdLength) return false;
    for (char c : id)
        if (!isAlnum(c) && c != '_' && c != '-') return false;
    return true;
}

// One PEM "PUBLIC KEY" block holding an Ed25519 key, then only white space.
bool ed25519PublicKeyPEM(std::string_view text) {
    struct Cleanup {
        ~Cleanup() { ERR_clear_error(); }
    } cleanup;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return false;
    struct Free {
        void operator()(void* p) const { OPENSSL_free(p); }
    };
    std::unique_ptr<char, Free> nameOwner(name);
    std::unique_ptr<char, Free> headerOwner(header);
    std::unique_ptr<unsigned char, Free> dataOwner(data);
    if (std::strcmp(name, "PUBLIC KEY") != 0) return false;
    char rest[64];
    for (int n; (n = BIO_read(bio.get(), rest, sizeof rest)) > 0;)
        for (int i = 0; i < n; ++i)
            if (!isSpace(rest[i])) return false;
    const unsigned char* p = data;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, length), &EVP_PKEY_free);
    return key && p == data + length && EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519;
}

bool validRootPin(const protocol::Value& pin) {
    if (!pin.isObject()) return false;
    for (const auto& [member, _] : pin.object()) {
        if (member != "kid" && member != "publicKeyPem" && member != "notBefore" && member != "notAfter" &&
            member != "revoked" && member != "trustedUntil")
            return false;
    }
    auto safe = [](const protocol::Value* v) { return v != nullptr && connectionSafeInteger(*v); };
    const protocol::Value* notBefore = pin.find("notBefore");
    const protocol::Value* notAfter = pin.find("notAfter");
    if (!safe(notBefore) || !safe(notAfter) || integer(*notBefore) >= integer(*notAfter)) return false;
    const protocol::Value* revoked = pin.find("revoked");
    if (revoked == nullptr || !revoked->isBool()) return false;
    if (const protocol::Value* until = pin.find("trustedUntil"); until != nullptr && !safe(until)) return false;
    const std::string* pem = pin.findString("publicKeyPem");
    return pem != nullptr && pem->size() <= kMaxPublicKeyPEMBytes && ed25519PublicKeyPEM(*pem);
}

// Characters a URL host may hold: unreserved, sub-delims, "%" escapes, the
// brackets and colons of an IPv6 literal, and any non-ASCII byte.
bool hostCharacter(char c) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
    return std::strchr("-._~!$&'()*+,;=%[]:", c) != nullptr;
}

// An https URL with a non-empty host (a port may follow), and no user
// information, path, query or fragment.
bool httpsOrigin(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "https") return false;
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    std::string_view authority = rest.substr(2);
    // Anything after the authority is a path, a query or a fragment.
    if (authority.find_first_of("/?#") != std::string_view::npos) return false;
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || after.substr(1).find_first_not_of("0123456789") != std::string_view::npos))
            return false;
        host = host.substr(0, close + 1);
        if (host.size() <= 2) return false;
    } else if (auto portColon = host.rfind(':'); portColon != std::string_view::npos) {
        if (host.substr(portColon + 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
        host = host.substr(0, portColon);
        if (host.find(':') != std::string_view::npos) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
        if (!hostCharacter(c)) return false;
    return true;
}

}  // namespace

bool discoveryRootPinsValid(const protocol::Value& pins) {
    if (!pins.isObject()) return false;
    const auto& members = pins.object();
    if (members.empty() || members.size() > kMaxRootPins) return false;
    for (const auto& [id, pin] : members)
        if (!validKeyId(id) || !validRootPin(pin)) return false;
    return true;
}

bool serviceConfigurationOrigin(std::string_view url) {
    // Besides the shape of an https origin: written as a parser writes it back
    // (scheme and host in lower case) and without the default port.
    if (!httpsOrigin(url) || !url.starts_with("https://")) return false;
    std::string_view authority = url.substr(8);
    for (char c : authority)
        if (c >= 'A' && c <= 'Z') return false;
    const auto close = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port == "443") return false;
    }
    return true;
}

Result<Configuration> ReadConfiguration(std::string_view path) {
    if (path.empty() || path.front() != '/' || filepath::HasNul(path))
        return fail("native_configuration_path_required", 400);
    auto bytes = readFileLimited(std::string(path), kMaxConfigurationBytes);
    if (!bytes || !*bytes) return fail("native_configuration_unreadable", 400);
    const std::string& text = **bytes;
    if (text.size() > kMaxConfigurationBytes) return fail("native_configuration_too_large", 400);

    auto decoded = protocol::Decode<Configuration>(text);
    if (!decoded) return std::unexpected(configurationInvalid());
    Configuration config = std::move(*decoded);
    // The same bytes as an untyped object: for the root-pin rules, and so
    // that a raw section written as null stays present for its reader (the
    // member found as the strict reader found it: exact name, then any case).
    auto object = connectionObject(text);
    if (!object) return std::unexpected(configurationInvalid());
    for (auto [name, section] : {std::pair{"a2a", &config.a2a}, std::pair{"watchHost", &config.watchHost},
                                 std::pair{"workerPacks", &config.workerPacks},
                                 std::pair{"hostNotifications", &config.hostNotifications}}) {
        const protocol::Value* member = protocol::detail::findMember(*object, name);
        if (member != nullptr && member->isNull()) *section = protocol::Value();
    }
    // The agent peers' section keeps its members in the order written: a
    // trusted card is hashed in that order.
    if (config.a2a && !config.a2a->isNull()) {
        auto ordered = protocol::DecodeOrdered(text);
        if (!ordered) return std::unexpected(configurationInvalid());
        if (const protocol::Value* member = protocol::detail::findMember(*ordered, "a2a")) config.a2a = *member;
    }
    if (!config.rootPins.empty()) {
        const protocol::Value* pins = object->find("rootPins");
        if (pins == nullptr || !discoveryRootPinsValid(*pins)) return std::unexpected(configurationInvalid());
    }

    const bool hasRootPins = !config.rootPins.empty();
    if (config.version != 2 || config.dataDirectory.empty() || config.dataDirectory.front() != '/' ||
        filepath::HasNul(config.dataDirectory) || filepath::HasNul(config.trustDirectory) ||
        (!config.trustedKeys && !hasRootPins) || hasRootPins != !config.trustDirectory.empty() ||
        (!config.trustDirectory.empty() && config.trustDirectory.front() != '/') ||
        (config.networkType != "" && config.networkType != "official" && config.networkType != "hub") ||
        !httpsOrigin(config.endpoint) || !httpsOrigin(config.website))
        return std::unexpected(configurationInvalid());
    return config;
}

}  // namespace nimbra::native
