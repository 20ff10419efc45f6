// The connection's state: configuration, the selection it follows, leases,
// the live session, the device key and the envelope check.
#include "native/connection/connection_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <openssl/crypto.h>
#include <re2/re2.h>

#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// An https origin exactly as the connection writes it: lower-case scheme and
// host, no port 443, nothing after the host.
bool canonicalEndpoint(std::string_view endpoint) {
    constexpr std::string_view scheme = "https://";
    if (!endpoint.starts_with(scheme)) return false;
    std::string_view authority = endpoint.substr(scheme.size());
    if (authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) return false;
    for (char c : authority)
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    std::string_view host = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port == "443" || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        host = authority.substr(0, colon);
    }
    return !host.empty();
}

fault::Error selectionChanged() { return fault::Error("native_connection_selection_changed", 409); }
fault::Error keyUnavailable() { return fault::Error("native_device_key_unavailable", 409); }
fault::Error keyInvalid() { return fault::Error("native_device_key_invalid", 409); }

// A file descriptor closed on every path.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Key file bytes that are overwritten with zeros when they go away.
struct WipedBuffer {
    std::array<char, kMaxDeviceKeyBytes + 1> bytes{};
    std::size_t size = 0;
    ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

ServiceConnection::ServiceConnection(Store store, Configuration configuration, HTTPSClient http,
                                     ConnectionOptions options)
    : store_(std::move(store)), config_(std::move(configuration)), http_(std::move(http)), now_(std::move(options.Now)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
    // With root pins the trusted keys come only from a verified keyring.
    if (config_.rootPins.empty() && config_.trustedKeys) trustedKeys_ = *config_.trustedKeys;
}

int64_t ServiceConnection::unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

bool ServiceConnection::trustCurrentLocked() const {
    if (config_.rootPins.empty()) return true;
    const int64_t now = unixNow();
    for (const auto& [kid, pin] : trustedKeys_)
        if (pin.trustedUntil && now < *pin.trustedUntil) return true;
    return false;
}

Result<connectionSelection> ServiceConnection::selectionWithin(const std::string& directory) {
    return native::selectionWithin(store_, directory);
}

Result<connectionSelection> ServiceConnection::selection(const Context& ctx) { return selection(ctx, {}); }

Result<connectionSelection> ServiceConnection::selection(const Context& ctx, const SelectionStep& step) {
    connectionSelection selection;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        selection = TRY(native::selectionWithin(store_, directory));
        if (step) step(directory, selection);
        return {};
    }));
    std::lock_guard lock(mu_);
    if (closed_) return fail("native_runtime_closed", 409);
    if (!fingerprint_.empty() && fingerprint_ != selection.Fingerprint) {
        dropSessionLocked();
        ++generation_;
    }
    fingerprint_ = selection.Fingerprint;
    return selection;
}

Result<connectionLease> ServiceConnection::lease(const Context& ctx, bool requireSession) {
    return lease(ctx, requireSession, {});
}

Result<connectionLease> ServiceConnection::lease(const Context& ctx, bool requireSession, const SelectionStep& step) {
    auto selected = TRY(selection(ctx, step));
    std::lock_guard lock(mu_);
    if (closed_ || fingerprint_ != selected.Fingerprint) return std::unexpected(selectionChanged());
    if (requireSession && !trustCurrentLocked()) {
        dropSessionLocked();
        return fail("native_server_pin_invalid", 409);
    }
    if (session_ && unixNow() >= session_->snapshot.ExpiresAt) dropSessionLocked();
    connectionLease out{std::move(selected), generation_, session_ ? session_->snapshot.BindingID : std::string(),
                        requireSession, false};
    if (requireSession && !session_) return fail("connection_required", 409);
    return out;
}

Result<void> ServiceConnection::check(const Context& ctx, const connectionLease& lease) {
    auto selected = TRY(selection(ctx));
    std::lock_guard lock(mu_);
    if (closed_ || selected.Fingerprint != lease.selection.Fingerprint || generation_ != lease.generation)
        return std::unexpected(selectionChanged());
    const bool trusted = trustCurrentLocked();
    if (lease.requireTrust && !trusted) return fail("native_server_pin_invalid", 409);
    if (lease.requireSession && (!trusted || !session_ || session_->snapshot.BindingID != lease.bindingID ||
                                 unixNow() >= session_->snapshot.ExpiresAt))
        return std::unexpected(selectionChanged());
    return {};
}

Result<std::optional<ConnectionSnapshot>> ServiceConnection::Snapshot(const Context& ctx) {
    TRY(selection(ctx));
    std::lock_guard lock(mu_);
    if (!session_) return std::optional<ConnectionSnapshot>();
    if (!trustCurrentLocked() || unixNow() >= session_->snapshot.ExpiresAt) {
        dropSessionLocked();
        return std::optional<ConnectionSnapshot>();
    }
    ConnectionSnapshot copy = session_->snapshot;
    // An independent copy of the control, numbers kept as written.
    auto encoded = protocol::Encode(session_->snapshot.Control);
    auto decoded = encoded ? connectionObject(*encoded) : Result<Value>(fail("unencodable", 500));
    copy.Control = decoded ? std::move(*decoded) : Value(protocol::Object{});
    return std::optional<ConnectionSnapshot>(std::move(copy));
}

void ServiceConnection::Disconnect() {
    std::lock_guard lock(mu_);
    dropSessionLocked();
    ++generation_;
}

void ServiceConnection::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropSessionLocked();
    ++generation_;
}

void ServiceConnection::completeHandshake(connectionSession session) {
    std::lock_guard lock(mu_);
    ++generation_;
    session.snapshot.Generation = generation_;
    session_ = std::move(session);
}

uint64_t ServiceConnection::generation() {
    std::lock_guard lock(mu_);
    return generation_;
}

std::map<std::string, Pin> ServiceConnection::trustedKeys() {
    std::lock_guard lock(mu_);
    return trustedKeys_;
}

void ServiceConnection::installTrustedKeys(std::map<std::string, Pin> keys) {
    std::lock_guard lock(mu_);
    trustedKeys_ = std::move(keys);
    dropSessionLocked();
    ++generation_;
}

Result<deviceKeyMaterial> ServiceConnection::deviceKey(const Context& ctx, const connectionLease& lease) {
    std::optional<deviceKeyMaterial> out;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        auto selected = TRY(native::selectionWithin(store_, directory));
        if (selected.Fingerprint != lease.selection.Fingerprint) return std::unexpected(selectionChanged());
        if (!selected.Active) return fail("native_identity_required", 409);
        Value record;
        const std::string key = "device:" + selected.Active->SubjectID + ":" + selected.Active->DeviceID;
        if (!TRY(readJSON(connectionRecordPath(directory, key), record)) || !record.isObject())
            return std::unexpected(keyUnavailable());
        const std::string* name = record.findString("nativeDeviceKey");
        if (name == nullptr || name->empty()) return std::unexpected(keyUnavailable());
        static const re2::RE2 keyName("^[a-f0-9-]{36}$");
        if (!re2::RE2::FullMatch(*name, keyName)) return fail("invalid_device_id", 409);
        const Value* genesis = record.find("nativeGenesis");
        const std::string path = genesis != nullptr && genesis->isBool() && genesis->asBool()
                                     ? joinPath(directory, "nimbra-id-private-key.pem")
                                     : joinPath(joinPath(joinPath(directory, "native-v2"), "keys"), *name + ".pem");

        FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) return std::unexpected(keyUnavailable());
        WipedBuffer buffer;
        while (buffer.size < buffer.bytes.size()) {
            const ssize_t n = ::read(file.get(), buffer.bytes.data() + buffer.size, buffer.bytes.size() - buffer.size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(keyInvalid());
            if (n == 0) break;
            buffer.size += static_cast<std::size_t>(n);
        }
        if (buffer.size > kMaxDeviceKeyBytes) return std::unexpected(keyInvalid());
        auto privateKey = identityformat::PrivatePEM(std::string_view(buffer.bytes.data(), buffer.size));
        if (!privateKey) return std::unexpected(keyInvalid());
        auto publicPem = TRY(identityformat::PublicPEM(privateKey->publicKey()));
        const std::string* expected = record.findString("publicKeyPem");
        if (expected == nullptr || *expected != publicPem) return fail("native_device_key_mismatch", 409);
        out.emplace(deviceKeyMaterial{std::move(*privateKey), std::move(publicPem)});
        return {};
    }));
    return std::move(*out);
}

Result<std::string> ServiceConnection::sign(const Context& ctx, std::string_view payload, std::string_view typ,
                                            const connectionLease& lease) {
    TRY(check(ctx, lease));
    auto material = TRY(deviceKey(ctx, lease));
    auto token = TRY(identityformat::SignIdentityPayload(material.key, payload, typ));
    TRY(check(ctx, lease));
    return token;
}

Result<std::string> ServiceConnection::devicePublicKey(const Context& ctx, const connectionLease& lease) {
    return TRY(deviceKey(ctx, lease)).publicKeyPem;
}

Result<void> ServiceConnection::adoptSelection(const ConnectionSnapshot& session,
                                               const std::function<Result<std::string>()>& write) {
    std::lock_guard lock(mu_);
    if (closed_ || !session_ || session_->snapshot.BindingID != session.BindingID ||
        session_->snapshot.Generation != session.Generation)
        return std::unexpected(selectionChanged());
    fingerprint_ = TRY(write());
    return {};
}

EnvelopeResult ServiceConnection::envelope(std::string_view token, std::string_view kind, int64_t maxAge) {
    return openEnvelope(
        token, kind, maxAge, config_.endpoint,
        [this](std::string_view kid) -> std::optional<Pin> {
            std::lock_guard lock(mu_);
            auto it = trustedKeys_.find(std::string(kid));
            if (it == trustedKeys_.end()) return std::nullopt;
            return it->second;
        },
        [this] { return unixNow(); });
}

Result<std::shared_ptr<Connection>> NewConnection(const Store& store, const Configuration& configuration,
                                                  ConnectionOptions options) {
    const bool rootPins = !configuration.rootPins.empty();
    const bool trustedKeys = configuration.trustedKeys && !configuration.trustedKeys->empty();
    const std::string& trustDirectory = configuration.trustDirectory;
    const std::string& network = configuration.networkType;
    if (!canonicalEndpoint(configuration.endpoint) || (!trustedKeys && !rootPins) ||
        store.endpoint() != configuration.endpoint || configuration.dataDirectory.empty() ||
        store.directory() != cleanPath(configuration.dataDirectory) ||
        rootPins != (!trustDirectory.empty() && trustDirectory.front() == '/') ||
        (network != "" && network != "official" && network != "hub"))
        return fail("native_connection_configuration_invalid", 400);
    auto http = TRY(connectionClient(options.HTTPClient));
    return std::make_shared<ServiceConnection>(store, configuration, std::move(http), std::move(options));
}

}  // namespace nimbra::native
