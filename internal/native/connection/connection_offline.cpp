// The connection of a build without a transport to the service: it checks the
// configuration, follows the person's selection record and its generation,
// and refuses every exchange with the service before anything is sent.
#include <mutex>

#include "native/connection/connection.h"

namespace nimbra::native {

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

fault::Error unavailable() {
    return fault::Error("native_connection_unavailable", 503);
}

class offlineConnection final : public Connection {
public:
    offlineConnection(Store store, ConnectionOptions options) : store_(std::move(store)), options_(std::move(options)) {
        if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
    }

    Result<connectionSelection> selection(const Context& ctx) override {
        connectionSelection selection;
        TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
            selection = TRY(native::selectionWithin(store_, directory));
            return {};
        }));
        std::lock_guard lock(mu_);
        if (closed_) return fail("native_runtime_closed", 409);
        if (selection.Fingerprint != fingerprint_) {
            ++generation_;
            fingerprint_ = selection.Fingerprint;
        }
        return selection;
    }

    Result<connectionSelection> selectionWithin(const std::string& directory) override {
        return native::selectionWithin(store_, directory);
    }

    Result<std::optional<ConnectionSnapshot>> Snapshot(const Context& ctx) override {
        TRY(selection(ctx));
        return std::optional<ConnectionSnapshot>();
    }

    Result<ConnectionSnapshot> connectWithPermission(const Context&,
                                                     const std::optional<connectionPermission>&) override {
        return std::unexpected(unavailable());
    }

    Result<protocol::Value> Call(const Context&, std::string_view, const std::optional<protocol::Value>&,
                                 const ConnectionCallOptions& options) override {
        if (options.ResponseJSON) options.ResponseJSON->clear();
        return std::unexpected(unavailable());
    }

    Result<protocol::Value> QueryReceipt(const Context&, const ReceiptOperation&) override {
        return std::unexpected(unavailable());
    }

    void Disconnect() override {
        std::lock_guard lock(mu_);
        ++generation_;
    }

    void Close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        ++generation_;
    }

    std::chrono::system_clock::time_point now() const override { return options_.Now(); }

private:
    const Store store_;
    ConnectionOptions options_;
    std::mutex mu_;  // guards the members below
    bool closed_ = false;
    uint64_t generation_ = 0;
    std::string fingerprint_;
};

}  // namespace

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
    return std::make_shared<offlineConnection>(store, std::move(options));
}

}  // namespace nimbra::native
