// The keyring step of network discovery and its state file.
#include "native/discovery/discovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/connection/connection_proofs.h"
#include "native/store/store.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error configurationInvalid() { return connectionFailure("native_discovery_configuration_invalid"); }
fault::Error keyringInvalid() { return connectionFailure("native_keyring_invalid"); }
fault::Error storeInvalid() { return connectionFailure("native_keyring_store_invalid"); }
fault::Error rollback() { return connectionFailure("native_keyring_rollback"); }
fault::Error keyReused() { return connectionFailure("native_keyring_key_reused"); }

const re2::RE2& keyIDPattern() {
    static const re2::RE2 pattern("^[A-Za-z0-9_-]{1,80}$");
    return pattern;
}

const re2::RE2& fingerprintPattern() {
    static const re2::RE2 pattern("^[a-f0-9]{64}$");
    return pattern;
}

bool keyID(const Value* value) {
    return value != nullptr && value->isString() && re2::RE2::FullMatch(value->string(), keyIDPattern());
}

bool safeInteger(const Value* value) { return value != nullptr && connectionSafeInteger(*value); }
int64_t integer(const Value& value) { return std::stoll(value.number().text); }

fault::Error systemError(const std::string& what, const std::string& path, int error) {
    return fault::Error::plain(what + " " + path + ": " + std::strerror(error));
}

// The writer's hold on an endpoint's state: an advisory lock on the lock
// file, taken without waiting. The file is unlinked before the lock goes, so a
// writer that opened it meanwhile sees that the path names another file. A
// holder that dies releases the lock with its descriptor, and the file it
// leaves blocks nobody.
class StateLock {
public:
    static Result<StateLock> take(const std::string& path) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) return std::unexpected(systemError("discovery: cannot open the lock file", path, errno));
            StateLock lock(fd, path);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int error = errno;
                if (error == EWOULDBLOCK)
                    return failPlain("discovery: the keyring state is locked by another writer: " + path);
                return std::unexpected(systemError("discovery: cannot lock", path, error));
            }
            struct stat held{}, named{};
            if (::fstat(fd, &held) != 0) return std::unexpected(systemError("discovery: cannot inspect", path, errno));
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
                S_ISREG(named.st_mode)) {
                lock.owned_ = true;
                return lock;
            }
            // The previous holder removed the file between our open and lock.
        }
        return failPlain("discovery: the keyring state is locked by another writer: " + path);
    }

    StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
                                            owned_(std::exchange(other.owned_, false)) {}
    StateLock& operator=(StateLock&&) = delete;
    ~StateLock() {
        if (fd_ < 0) return;
        if (owned_) ::unlink(path_.c_str());
        ::close(fd_);
    }

private:
    StateLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    bool owned_ = false;
};

// The previous state, or nothing.
Result<std::optional<Value>> readState(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::optional<Value>();
        return std::unexpected(systemError("discovery: cannot inspect", path, errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(kKeyringStateBytes))
        return std::unexpected(storeInvalid());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ELOOP) return std::unexpected(storeInvalid());
        return std::unexpected(systemError("discovery: cannot read", path, errno));
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(systemError("discovery: cannot read", path, error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kKeyringStateBytes) {
            ::close(fd);
            return std::unexpected(storeInvalid());
        }
    }
    ::close(fd);
    return std::optional<Value>(TRY(connectionObject(bytes)));
}

struct HistoryRow {
    std::string kid;
    std::string fingerprint;
    bool revoked = false;
};

Result<std::vector<HistoryRow>> loadHistory(const Value& state) {
    const Value* history = state.find("history");
    if (history == nullptr || !history->isArray()) return std::unexpected(storeInvalid());
    std::vector<HistoryRow> rows;
    std::set<std::string> seen;
    for (const Value& row : history->array()) {
        const Value* kid = row.find("kid");
        const Value* fingerprint = row.find("fingerprint");
        const Value* revoked = row.find("revoked");
        if (!row.isObject() || !keyID(kid) || fingerprint == nullptr || !fingerprint->isString() ||
            !re2::RE2::FullMatch(fingerprint->string(), fingerprintPattern()) || revoked == nullptr ||
            !revoked->isBool() || !seen.insert(kid->string()).second)
            return std::unexpected(storeInvalid());
        rows.push_back({kid->string(), fingerprint->string(), revoked->asBool()});
    }
    return rows;
}

Result<void> checkRollback(const Value& state, const std::string& endpoint, int64_t sequence,
                           const std::string& documentHash) {
    const Value* previousEndpoint = state.find("endpoint");
    const Value* previousSequence = state.find("sequence");
    if (previousEndpoint == nullptr || !previousEndpoint->isString() || previousEndpoint->string() != endpoint ||
        !safeInteger(previousSequence))
        return std::unexpected(rollback());
    const int64_t previous = integer(*previousSequence);
    if (sequence < previous) return std::unexpected(rollback());
    if (sequence == previous) {
        const Value* hash = state.find("documentHash");
        if (hash == nullptr || !hash->isString() || hash->string() != documentHash)
            return std::unexpected(rollback());
    }
    return {};
}

}  // namespace

std::string discoveryStatePath(const std::string& trustDirectory, std::string_view endpoint) {
    return joinPath(trustDirectory, identityformat::Digest(endpoint) + ".json");
}

std::string discoveryLockPath(const std::string& trustDirectory, std::string_view endpoint) {
    return joinPath(trustDirectory, identityformat::Digest(endpoint) + ".lock");
}

Result<discoveryTrust> discoveryKeyring(const std::string& trustDirectory, const std::string& endpoint,
                                        std::string_view signedText, const std::map<std::string, Pin>& rootPins,
                                        const std::function<int64_t()>& now) {
    if (trustDirectory.empty() || trustDirectory.front() != '/' || rootPins.empty())
        return std::unexpected(configurationInvalid());
    auto opened = openEnvelope(
        signedText, "keyring", kKeyringAge, endpoint,
        [&](std::string_view kid) -> std::optional<Pin> {
            auto it = rootPins.find(std::string(kid));
            if (it == rootPins.end()) return std::nullopt;
            return it->second;
        },
        now);
    if (!opened) return std::unexpected(envelopeError(opened.error()));
    const Value& data = opened->Data;
    if (!protocol::HasExactMembers(data, {"endpoint", "keys", "sequence", "version"}))
        return std::unexpected(keyringInvalid());
    const Value* dataEndpoint = data.find("endpoint");
    const Value* version = data.find("version");
    const Value* sequenceValue = data.find("sequence");
    const Value* keys = data.find("keys");
    if (!dataEndpoint->isString() || dataEndpoint->string() != endpoint || !version->isNumber() ||
        version->number().text != "1" || !safeInteger(sequenceValue) || integer(*sequenceValue) < 1 ||
        !keys->isArray() || keys->array().empty() || keys->array().size() > 32)
        return std::unexpected(keyringInvalid());
    const int64_t sequence = integer(*sequenceValue);

    TRY(makeDirectories(trustDirectory));
    struct stat directory{};
    if (::lstat(trustDirectory.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode))
        return std::unexpected(storeInvalid());

    auto lock = TRY(StateLock::take(discoveryLockPath(trustDirectory, endpoint)));
    const std::string statePath = discoveryStatePath(trustDirectory, endpoint);
    auto previous = TRY(readState(statePath));
    const std::string documentHash = identityformat::Digest(signedText);
    std::vector<HistoryRow> history;
    if (previous) {
        TRY(checkRollback(*previous, endpoint, sequence, documentHash));
        history = TRY(loadHistory(*previous));
    }

    discoveryTrust trust;
    trust.sequence = sequence;
    for (const Value& entry : keys->array()) {
        if (!protocol::HasExactMembers(entry, {"kid", "publicKeyPem", "notBefore", "notAfter", "revoked"}))
            return std::unexpected(keyringInvalid());
        const Value* kid = entry.find("kid");
        const Value* pem = entry.find("publicKeyPem");
        const Value* notBefore = entry.find("notBefore");
        const Value* notAfter = entry.find("notAfter");
        const Value* revoked = entry.find("revoked");
        if (!keyID(kid) || !safeInteger(notBefore) || !safeInteger(notAfter) ||
            integer(*notBefore) >= integer(*notAfter) || !pem->isString() || pem->string().size() > 256 ||
            !revoked->isBool())
            return std::unexpected(keyringInvalid());
        if (trust.keys.contains(kid->string())) return std::unexpected(keyringInvalid());
        auto key = TRY(connectionPublicPEM(pem->string()));
        if (TRY(identityformat::PublicPEM(key)) != pem->string()) return std::unexpected(keyringInvalid());

        const std::string fingerprint = identityformat::Digest(pem->string());
        auto row = std::find_if(history.begin(), history.end(),
                                [&](const HistoryRow& r) { return r.kid == kid->string(); });
        if (row == history.end()) {
            history.push_back({kid->string(), fingerprint, revoked->asBool()});
        } else {
            if (row->fingerprint != fingerprint || (row->revoked && !revoked->asBool()))
                return std::unexpected(keyReused());
            row->revoked = revoked->asBool();
        }
        trust.keys.emplace(kid->string(), Pin{.publicKeyPem = pem->string(),
                                              .notBefore = integer(*notBefore),
                                              .notAfter = integer(*notAfter),
                                              .trustedUntil = opened->ExpiresAt,
                                              .revoked = revoked->asBool()});
    }

    protocol::Array rows;
    for (const auto& row : history)
        rows.push_back(Value(protocol::Object{
            {"kid", row.kid}, {"fingerprint", row.fingerprint}, {"revoked", row.revoked}}));
    Value state(protocol::Object{{"endpoint", endpoint},
                                 {"sequence", sequence},
                                 {"documentHash", documentHash},
                                 {"history", Value(std::move(rows))}});
    // Accepting the same keyring again changes nothing on disk.
    if (!previous || !connectionEqual(*previous, state)) TRY(writeJSON(statePath, state));
    return trust;
}

}  // namespace nimbra::native
