// Recovery key material: reading a code, the pending key files that hold a new
// recovery key until the person has saved its code (and the operations they
// leave to resume), and composing the code for the page. Every copy of a seed
// or private key is wiped on every way out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_support.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kCodeLabel = "nimbra-recovery-v1:";
constexpr std::size_t kMaxKeyFile = 4096;

constexpr std::string_view kLabelSet = "设置恢复码，等待保存";
constexpr std::string_view kLabelRecoverSave = "恢复身份，等待保存恢复码";
constexpr std::string_view kLabelRecoverCheck = "恢复身份，等待核对";

// Overwrites a text with zeros when it goes away.
struct wipedText {
    std::string text;
    ~wipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct ownedFile {
    int fd = -1;
    ~ownedFile() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> writeFailed() {
    return fail("identity_recovery_key_write_failed", 500);
}

Result<void> ensureDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return writeFailed();
    return {};
}


std::string localTime(const struct timespec& at) {
    struct tm parts {};
    const time_t seconds = at.tv_sec;
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace

std::string recoveryRecordKey(std::string_view endpoint, std::string_view operationId) {
    return "identity-recovery:" + std::string(endpoint) + ":" + std::string(operationId);
}

std::string recoveryKeyPath(const std::string& directory, std::string_view operationId) {
    return joinPath(joinPath(joinPath(directory, "native-v2"), "keys"), "recovery-" + std::string(operationId) + ".pem");
}

Result<std::pair<std::string, identityformat::PrivateKey>> recoveryCodeKey(std::string_view code) {
    auto invalid = [] { return fail("identity_recovery_code_invalid", 409); };
    if (code.size() <= kCodeLabel.size() - 1 || !code.starts_with(kCodeLabel)) return invalid();
    const std::string_view rest = code.substr(kCodeLabel.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return invalid();
    const std::string_view subject = rest.substr(0, colon);
    const std::string_view seedText = rest.substr(colon + 1);
    if (!RE2::FullMatch(subject, identityformat::connectionSubject())) return invalid();
    auto decoded = identityformat::DecodeBase64URL(seedText);
    if (!decoded) return invalid();
    wipedText seed{std::move(*decoded)};
    if (seed.text.size() != identityformat::PrivateKey::kSeedSize) return invalid();
    wipedText again{identityformat::Base64URL(seed.text)};
    if (again.text != seedText) return invalid();
    std::array<uint8_t, identityformat::PrivateKey::kSeedSize> bytes{};
    std::copy(seed.text.begin(), seed.text.end(), bytes.begin());
    auto key = identityformat::PrivateKey::fromSeed(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key) return std::unexpected(key.error());
    return std::pair<std::string, identityformat::PrivateKey>{std::string(subject), std::move(*key)};
}

Result<std::string> recoveryCreateKey(const std::string& directory, std::string_view operationId) {
    if (!handoffUUID(Value(std::string(operationId)))) return fail("identity_recovery_operation_invalid", 409);
    std::array<uint8_t, identityformat::PrivateKey::kSeedSize> seed{};
    auto drawn = identityformat::RandomBytes(seed);
    auto key =
        drawn ? identityformat::PrivateKey::fromSeed(seed) : Result<identityformat::PrivateKey>(std::unexpected(drawn.error()));
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!key) return std::unexpected(key.error());
    wipedText pem{TRY(identityformat::PrivateKeyPEM(*key))};
    std::string publicPem = TRY(identityformat::PublicPEM(key->publicKey()));

    const std::string native = joinPath(directory, "native-v2");
    const std::string keys = joinPath(native, "keys");
    TRY(ensureDirectory(native));
    TRY(ensureDirectory(keys));
    {
        // Never through a link, never over an existing file, never readable by others.
        ownedFile file{::open(recoveryKeyPath(directory, operationId).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0) return fail("identity_recovery_key_write_failed", 500);
        std::size_t written = 0;
        while (written < pem.text.size()) {
            const ssize_t n = ::write(file.fd, pem.text.data() + written, pem.text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail("identity_recovery_key_write_failed", 500);
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(file.fd) != 0) return fail("identity_recovery_key_write_failed", 500);
        const int fd = file.fd;
        file.fd = -1;
        if (::close(fd) != 0) return fail("identity_recovery_key_write_failed", 500);
    }
    // The key must survive a crash before the record naming it exists.
    ownedFile dir{::open(keys.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return fail("identity_recovery_key_write_failed", 500);
    return publicPem;
}

Result<identityformat::PrivateKey> recoveryReadKey(const std::string& directory, std::string_view operationId) {
    if (!handoffUUID(Value(std::string(operationId)))) return fail("identity_recovery_operation_invalid", 409);
    auto unavailable = [] { return fail("identity_recovery_material_unavailable", 409); };
    ownedFile file{::open(recoveryKeyPath(directory, operationId).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return unavailable();
    std::array<char, kMaxKeyFile + 1> bytes{};
    struct wipe {
        std::array<char, kMaxKeyFile + 1>& bytes;
        ~wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wiped{bytes};
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unavailable();
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    if (size > kMaxKeyFile) return unavailable();
    return identityformat::PrivatePEM(std::string_view(bytes.data(), size));
}

Result<std::string> NativeRecovery::codeForLocalDisplay(const Context& ctx, std::string_view operationId) {
    std::string code;
    const Store& store = runtime_->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        auto unavailable = [] { return fail("identity_recovery_material_unavailable", 409); };
        std::optional<Value> record;
        Value read;
        if (TRY(readJSON(connectionRecordPath(directory, recoveryRecordKey(store.endpoint(), operationId)), read)))
            record = std::move(read);
        if (!record || !record->isObject()) return unavailable();
        const std::string subject = recoveryText(*record, "subjectId");
        if (!RE2::FullMatch(subject, identityformat::connectionSubject())) return unavailable();
        auto key = TRY(recoveryReadKey(directory, operationId));
        const std::string expected =
            recoveryText(*record, recoveryText(*record, "kind") == "recover" ? "nextRecoveryPublicKey" : "publicKeyPem");
        if (TRY(identityformat::PublicPEM(key.publicKey())) != expected) return unavailable();
        const auto seed = key.seed();
        wipedText seedText{identityformat::Base64URL(
            std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()))};
        OPENSSL_cleanse(code.data(), code.size());
        code = std::string(kCodeLabel) + subject + ":" + seedText.text;
        return {};
    }));
    return code;
}

Result<void> NativeRecovery::forgetPendingSecret(const Context& ctx, std::string_view operationId) {
    if (!handoffUUID(Value(std::string(operationId)))) return fail("identity_recovery_operation_invalid", 409);
    const Store& store = runtime_->store();
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        if (::unlink(recoveryKeyPath(directory, operationId).c_str()) != 0 && errno != ENOENT)
            return fail("identity_recovery_key_remove_failed", 500);
        return {};
    });
}

Result<std::vector<recoveryCandidate>> NativeRecovery::candidates(const Context& ctx, const ChoiceScope& scope) {
    std::vector<recoveryCandidate> out;
    const Store& store = runtime_->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        out.clear();  // a read may run twice
        const std::string keys = joinPath(joinPath(directory, "native-v2"), "keys");
        std::vector<std::string> names;
        {
            DIR* dir = ::opendir(keys.c_str());
            if (dir == nullptr) {
                if (errno == ENOENT) return {};
                return fail("identity_recovery_listing_failed", 500);
            }
            while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
            ::closedir(dir);
        }
        std::sort(names.begin(), names.end());
        constexpr std::string_view kPrefix = "recovery-";
        constexpr std::string_view kSuffix = ".pem";
        for (const std::string& name : names) {
            if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
                name.size() <= kPrefix.size() + kSuffix.size())
                continue;
            const std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
            if (!handoffUUID(Value(id))) continue;
            struct stat info {};
            if (::lstat(joinPath(keys, name).c_str(), &info) != 0) return fail("identity_recovery_listing_failed", 500);
            if (!S_ISREG(info.st_mode)) continue;
            Value record;
            if (!TRY(readJSON(connectionRecordPath(directory, recoveryRecordKey(store.endpoint(), id)), record)))
                continue;
            const std::string subject = recoveryText(record, "subjectId");
            if (recoveryText(record, "operationId") != id || recoveryText(record, "state") == "registered" ||
                !RE2::FullMatch(subject, identityformat::connectionSubject()))
                continue;
            std::string label;
            const std::string kind = recoveryText(record, "kind");
            if (kind == "set-recovery") {
                if (subject != scope.Owner || !recoveryScopeIs(record.find("scope"), scope)) continue;
                label = kLabelSet;
            } else if (kind == "recover") {
                if (subject == scope.Owner && recoveryText(record, "deviceId") == scope.DeviceID)
                    label = kLabelRecoverSave;
                else if (recoveryScopeIs(record.find("originalScope"), scope))
                    label = kLabelRecoverCheck;
                else
                    continue;
            } else {
                continue;
            }
            out.push_back(recoveryCandidate{id, subject, label, localTime(info.st_mtim)});
        }
        return {};
    }));
    return out;
}

}  // namespace nimbra::native
