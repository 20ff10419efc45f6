// The root pins file a person selects for a new configuration: read safely,
// then taken as a pin map or a pin list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "native/connection/connection.h"
#include "native/connection/connection_proofs.h"
#include "native/service/service_configuration.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error pinsInvalid() { return fault::Error("native_service_configuration_root_pins_invalid", 400); }

const re2::RE2& keyIDPattern() {
    static const re2::RE2 pattern("^[A-Za-z0-9_-]{1,80}$");
    return pattern;
}

bool safeInteger(const Value* value) { return value != nullptr && connectionSafeInteger(*value); }
int64_t integer(const Value& value) { return std::stoll(value.number().text); }

struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

std::optional<std::map<std::string, Pin>> pinMap(std::string_view bytes) {
    auto decoded = protocol::Decode<std::map<std::string, Pin>>(bytes);
    if (!decoded) return std::nullopt;
    auto raw = connectionObject(bytes);
    if (!raw || !discoveryRootPinsValid(*raw)) return std::nullopt;
    return std::move(*decoded);
}

std::optional<std::map<std::string, Pin>> pinList(std::string_view bytes, std::string_view endpoint) {
    auto object = connectionObject(bytes);
    if (!object || !protocol::HasExactMembers(*object, {"version", "endpoint", "sequence", "keys"}))
        return std::nullopt;
    const Value* version = object->find("version");
    const std::string* listed = object->findString("endpoint");
    const Value* sequence = object->find("sequence");
    const Value* keys = object->find("keys");
    if (!version->isNumber() || version->number().text != "1" || listed == nullptr || *listed != endpoint ||
        !safeInteger(sequence) || integer(*sequence) < 1 || !keys->isArray())
        return std::nullopt;
    std::map<std::string, Pin> pins;
    for (const Value& entry : keys->array()) {
        if (!protocol::HasExactMembers(entry, {"kid", "publicKeyPem", "notBefore", "notAfter", "revoked"}))
            return std::nullopt;
        const std::string* kid = entry.findString("kid");
        const std::string* pem = entry.findString("publicKeyPem");
        const Value* notBefore = entry.find("notBefore");
        const Value* notAfter = entry.find("notAfter");
        const Value* revoked = entry.find("revoked");
        if (kid == nullptr || !re2::RE2::FullMatch(*kid, keyIDPattern()) || pins.contains(*kid) || pem == nullptr ||
            !safeInteger(notBefore) || !safeInteger(notAfter) || !revoked->isBool())
            return std::nullopt;
        auto key = connectionPublicPEM(*pem);
        if (!key) return std::nullopt;
        auto canonical = identityformat::PublicPEM(*key);
        if (!canonical || *canonical != *pem) return std::nullopt;
        pins.emplace(*kid, Pin{.kid = *kid,
                               .publicKeyPem = *pem,
                               .notBefore = integer(*notBefore),
                               .notAfter = integer(*notAfter),
                               .revoked = revoked->asBool()});
    }
    return pins;
}

}  // namespace

Result<std::string> readSelectedRootPins(const std::string& path) {
    struct stat named{};
    if (path.empty() || ::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_size > static_cast<off_t>(kRootPinsFileBytes))
        return std::unexpected(pinsInvalid());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(pinsInvalid());
    FileCloser closer{fd};
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino ||
        !S_ISREG(opened.st_mode))
        return std::unexpected(pinsInvalid());
    std::string bytes;
    char buffer[8192];
    while (bytes.size() <= kRootPinsFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(pinsInvalid());
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kRootPinsFileBytes) return std::unexpected(pinsInvalid());
    struct stat after{};
    if (::fstat(fd, &after) != 0 || after.st_size != static_cast<off_t>(bytes.size()) ||
        after.st_mtim.tv_sec != opened.st_mtim.tv_sec || after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)
        return std::unexpected(pinsInvalid());
    return bytes;
}

Result<std::map<std::string, Pin>> serviceConfigurationRootPins(std::string_view bytes, std::string_view endpoint) {
    auto pins = pinMap(bytes);
    if (!pins) pins = pinList(bytes, endpoint);
    if (!pins || pins->empty() || pins->size() > 32) return std::unexpected(pinsInvalid());
    for (const auto& [kid, pin] : *pins) {
        if (!re2::RE2::FullMatch(kid, keyIDPattern()) || pin.notBefore < 0 || pin.notBefore >= pin.notAfter ||
            pin.publicKeyPem.size() > 256 || !connectionPublicPEM(pin.publicKeyPem))
            return std::unexpected(pinsInvalid());
    }
    return std::move(*pins);
}

}  // namespace nimbra::native
