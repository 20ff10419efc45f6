// Inspecting a website's service configuration document and preparing a new
// configuration file from it.
#include "native/service/service_configuration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/connection/connection_proofs.h"
#include "native/store/store.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kPEMBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::size_t kMaxKeyIDUnits = 160;
constexpr std::size_t kMaxPEMUnits = 4'096;
constexpr std::size_t kMaxSigningKeys = 32;

fault::Error failure(std::string_view code) {
    return fault::Error("native_service_configuration_" + std::string(code), 400);
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// ECMAScript white space at either end removed.
std::string_view trimECMA(std::string_view text) {
    auto space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
               c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!space(protocol::decodeUtf8(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        if (!space(protocol::decodeUtf8(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

// The SHA-256 of an Ed25519 key's PKIX (DER) encoding.
std::string derFingerprint(const identityformat::PublicKey& key) {
    static constexpr unsigned char kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::string der(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
    der.append(reinterpret_cast<const char*>(key.data()), key.size());
    return identityformat::Digest(der);
}

Result<void> checkKeyID(const Value* kid, const std::set<std::string>& seen) {
    if (kid == nullptr || !kid->isString()) return std::unexpected(failure("signing_key_invalid"));
    const std::string& text = kid->string();
    const std::size_t units = protocol::TextLength(text);
    if (units < 1 || units > kMaxKeyIDUnits || seen.contains(text))
        return std::unexpected(failure("signing_key_invalid"));
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(failure("signing_key_invalid"));
    return {};
}

Result<identityformat::PublicKey> checkPEM(const Value* pem) {
    if (pem == nullptr || !pem->isString()) return std::unexpected(failure("signing_key_invalid"));
    const std::string& text = pem->string();
    if (protocol::TextLength(text) > kMaxPEMUnits || !text.starts_with(kPEMBegin))
        return std::unexpected(failure("signing_key_invalid"));
    auto key = connectionPublicPEM(text);
    if (!key) return std::unexpected(failure("signing_key_invalid"));
    auto canonical = identityformat::PublicPEM(*key);
    if (!canonical || trimECMA(*canonical) != trimECMA(text)) return std::unexpected(failure("signing_key_invalid"));
    return *key;
}

// Sorts a failed exchange.
fault::Error exchangeFailure(const Context& ctx, HTTPFailure failure, HTTPTransportCause cause) {
    if (ctx.cancelled()) return contextError();
    switch (failure) {
        case HTTPFailure::timeout: return native::failure("temporarily_unavailable");
        case HTTPFailure::cancelled: return contextError();
        case HTTPFailure::unreadable: return native::failure("bounded_read_failed");
        case HTTPFailure::tooLarge:
            return cause == HTTPTransportCause::declaredTooLarge ? native::failure("unavailable")
                                                                 : native::failure("bounded_read_failed");
        case HTTPFailure::transport:
            return cause == HTTPTransportCause::network ? native::failure("temporarily_unavailable")
                                                        : native::failure("unavailable");
    }
    return native::failure("unavailable");
}

// The configuration file's text: indented by two spaces, members in
// ascending order, "<", ">" and "&" escaped, one final line feed.
Result<std::string> configurationText(const Value& configuration) {
    const std::string compact = TRY(protocol::Encode(configuration));
    std::string escaped;
    escaped.reserve(compact.size());
    for (char c : compact) {
        // These never occur in JSON outside texts.
        if (c == '<') escaped += "\\u003c";
        else if (c == '>') escaped += "\\u003e";
        else if (c == '&') escaped += "\\u0026";
        else escaped += c;
    }
    auto text = TRY(protocol::Indent(escaped, "  "));
    text += '\n';
    return text;
}

Value pinValue(const Pin& pin, bool withIdentity) {
    protocol::Object out{{"publicKeyPem", pin.publicKeyPem},
                         {"notBefore", pin.notBefore},
                         {"notAfter", pin.notAfter},
                         {"revoked", pin.revoked}};
    if (withIdentity && !pin.kid.empty()) out.emplace("kid", pin.kid);
    if (withIdentity && pin.trustedUntil) out.emplace("trustedUntil", *pin.trustedUntil);
    return Value(std::move(out));
}

// Creates path exclusively with mode 0600 and writes text once; a file left
// half-written by a failed write is removed again.
Result<void> createOnce(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failPlain("open " + path + ": " + std::strerror(errno));
    std::size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return failPlain("write " + path + ": " + std::strerror(error));
    }
    return {};
}

}  // namespace

std::optional<int64_t> serviceConfigurationInteger(const Value& value) {
    if (!value.isNumber()) return std::nullopt;
    const std::string& text = value.number().text;
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(number) || std::trunc(number) != number ||
        std::fabs(number) > 9007199254740991.0)
        return std::nullopt;
    return static_cast<int64_t>(number);
}

Result<ServiceConfigurationInspection> InspectServiceConfiguration(const Context& ctx,
                                                                   const ServiceConfigurationOptions& options,
                                                                   const ServiceConfigurationRequest& request) {
    if (!serviceConfigurationOrigin(request.Website) ||
        (!request.Endpoint.empty() && !serviceConfigurationOrigin(request.Endpoint)))
        return std::unexpected(failure("origin_invalid"));
    if (ctx.cancelled()) return std::unexpected(contextError());
    auto client = TRY(connectionClient(options.HTTPClient, kServiceConfigurationTimeout));
    HTTPRequest get;
    get.method = "GET";
    get.url = request.Website + std::string(kServiceConfigurationPath);
    get.headers = {"Cache-Control: no-store", "Accept: application/json"};
    get.limit = kServiceConfigurationBytes;
    HTTPTransportCause cause = HTTPTransportCause::other;
    get.cause = &cause;
    auto answer = exchange(client, ctx, std::chrono::steady_clock::now() + client.timeout(), get);
    if (!answer) return std::unexpected(exchangeFailure(ctx, answer.error(), cause));
    if (answer->status >= 500 && answer->status <= 599) return std::unexpected(failure("temporarily_unavailable"));
    if (answer->status != 200) return std::unexpected(failure("unavailable"));
    const std::string& body = answer->body;
    if (body.size() > kServiceConfigurationBytes) return std::unexpected(failure("bounded_read_failed"));

    auto document = connectionObject(body);
    if (!document) return std::unexpected(failure("json_invalid"));
    for (const auto& [name, value] : document->object())
        if (name != "version" && name != "endpoint" && name != "operator" && name != "signingKeys")
            return std::unexpected(failure("selection_mismatch"));
    const Value* version = document->find("version");
    const Value* keys = document->find("signingKeys");
    const std::string* endpoint = document->findString("endpoint");
    if (version == nullptr || serviceConfigurationInteger(*version) != 1 || keys == nullptr || !keys->isArray() ||
        keys->array().empty() || keys->array().size() > kMaxSigningKeys || endpoint == nullptr ||
        !serviceConfigurationOrigin(*endpoint) || (!request.Endpoint.empty() && *endpoint != request.Endpoint))
        return std::unexpected(failure("selection_mismatch"));

    ServiceConfigurationInspection inspection;
    inspection.Endpoint = *endpoint;
    inspection.Website = request.Website;
    inspection.PublicConfigurationSHA256 = identityformat::Digest(body);
    if (const std::string* operatorText = document->findString("operator")) inspection.Operator = *operatorText;
    const auto nowPoint = options.Now ? options.Now() : std::chrono::system_clock::now();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(nowPoint.time_since_epoch()).count();

    std::set<std::string> seen;
    bool current = false;
    for (const Value& entry : keys->array()) {
        if (!entry.isObject()) return std::unexpected(failure("signing_key_invalid"));
        for (const auto& [name, value] : entry.object())
            if (name != "kid" && name != "publicKeyPem" && name != "notBefore" && name != "notAfter" &&
                name != "revoked")
                return std::unexpected(failure("signing_key_invalid"));
        const Value* kid = entry.find("kid");
        TRY(checkKeyID(kid, seen));
        auto key = TRY(checkPEM(entry.find("publicKeyPem")));
        const Value* notBeforeValue = entry.find("notBefore");
        const Value* notAfterValue = entry.find("notAfter");
        const Value* revoked = entry.find("revoked");
        const auto notBefore = notBeforeValue ? serviceConfigurationInteger(*notBeforeValue) : std::nullopt;
        const auto notAfter = notAfterValue ? serviceConfigurationInteger(*notAfterValue) : std::nullopt;
        if (!notBefore || !notAfter || *notBefore >= *notAfter || revoked == nullptr || !revoked->isBool())
            return std::unexpected(failure("signing_key_invalid"));
        seen.insert(kid->string());
        inspection.TrustedKeys.emplace(kid->string(), Pin{.publicKeyPem = *entry.findString("publicKeyPem"),
                                                          .notBefore = *notBefore,
                                                          .notAfter = *notAfter,
                                                          .revoked = revoked->asBool()});
        inspection.PublicFingerprints.push_back(
            PublicKeyFingerprint{kid->string(), derFingerprint(key), *notBefore, *notAfter, revoked->asBool()});
        current = current || (!revoked->asBool() && *notBefore <= now && now < *notAfter);
    }
    if (!current) return std::unexpected(failure("no_current_key"));
    return inspection;
}

Result<Value> PrepareServiceConfiguration(const Context& ctx, const ServiceConfigurationOptions& options,
                                          const ServiceConfigurationRequest& request) {
    const bool pinsGiven = !request.RootPinsFile.empty();
    if (!serviceConfigurationOrigin(request.Website) || !serviceConfigurationOrigin(request.Endpoint) ||
        !absolute(request.DataDirectory) || !absolute(request.Output) ||
        cleanPath(request.DataDirectory) == cleanPath(request.Output) ||
        pinsGiven != !request.TrustDirectory.empty() || (pinsGiven && !absolute(request.RootPinsFile)) ||
        (!request.TrustDirectory.empty() && !absolute(request.TrustDirectory)) ||
        (request.NetworkType != "" && request.NetworkType != "official" && request.NetworkType != "hub"))
        return std::unexpected(failure("paths_invalid"));

    std::map<std::string, Pin> rootPins;
    if (pinsGiven) {
        auto bytes = TRY(readSelectedRootPins(request.RootPinsFile));
        rootPins = TRY(serviceConfigurationRootPins(bytes, request.Endpoint));
    }
    auto inspection = TRY(InspectServiceConfiguration(ctx, options, request));

    protocol::Object trusted;
    for (const auto& [kid, pin] : inspection.TrustedKeys) trusted.emplace(kid, pinValue(pin, false));
    protocol::Object configuration{{"version", 2},
                                   {"endpoint", request.Endpoint},
                                   {"website", request.Website},
                                   {"dataDirectory", cleanPath(request.DataDirectory)},
                                   {"trustedKeys", Value(std::move(trusted))}};
    if (pinsGiven) {
        protocol::Object pins;
        for (const auto& [kid, pin] : rootPins) pins.emplace(kid, pinValue(pin, true));
        configuration.emplace("rootPins", Value(std::move(pins)));
    }
    if (!request.TrustDirectory.empty()) configuration.emplace("trustDirectory", request.TrustDirectory);
    if (!request.NetworkType.empty()) configuration.emplace("networkType", request.NetworkType);
    const std::string output = cleanPath(request.Output);
    TRY(createOnce(output, TRY(configurationText(Value(std::move(configuration))))));

    auto fingerprints = TRY(protocol::ToValue(inspection.PublicFingerprints));
    protocol::Object result{{"configured", true},
                            {"output", output},
                            {"website", request.Website},
                            {"endpoint", request.Endpoint},
                            {"publicFingerprints", fingerprints},
                            {"publicConfigurationSha256", inspection.PublicConfigurationSHA256},
                            {"trustSource", pinsGiven ? "explicitly-selected-root-pins"
                                                      : "explicitly-selected-website-over-HTTPS"},
                            {"connected", false},
                            {"identityCreated", false},
                            {"dataDirectoryCreated", false},
                            {"automaticKeyRefresh", false}};
    if (pinsGiven) {
        protocol::Array roots;
        for (const auto& [kid, pin] : rootPins)
            roots.push_back(Value(protocol::Object{{"kid", kid},
                                                   {"sha256", identityformat::Digest(pin.publicKeyPem)},
                                                   {"notBefore", pin.notBefore},
                                                   {"notAfter", pin.notAfter},
                                                   {"revoked", pin.revoked}}));
        result.emplace("rootFingerprints", Value(std::move(roots)));
    }
    return Value(std::move(result));
}

}  // namespace nimbra::native
