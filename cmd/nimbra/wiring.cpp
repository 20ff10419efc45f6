// The packages wired into this program: the configuration reader, the store
// and the tool servers of the profiles the native service serves.
#include <mutex>

#include "cmd/nimbra/cli.h"
#include "mcp/stream.h"
#include "native/config/config.h"
#include "native/host/host_protocol.h"
#include "native/mcp/tool_server.h"
#include "native/store/store.h"

namespace nimbra::cli {

namespace {

// A relayed session as the MCP layer's stream. The service interrupts the
// connection itself when it stops, so closing here has nothing to wake.
class RelayedStream final : public mcp::Stream {
public:
    explicit RelayedStream(nativebridge::SessionStream& stream) : stream_(stream) {}
    Result<std::size_t> read(std::span<char> buffer) override { return stream_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return stream_.write(bytes); }
    void close() override {}

private:
    nativebridge::SessionStream& stream_;
};

// A local-only profile: the data-directory store and, from its first MCP
// session on, the local-only tool server.
class LocalProfile final : public nativebridge::ProfileServers {
public:
    explicit LocalProfile(native::Store store) : store_(std::move(store)) {}

    Result<void> prepare(std::string_view channel) override {
        if (channel != nativebridge::kChannelMcp || server_) return {};
        server_ = TRY(native::newLocalToolServer(store_));
        return {};
    }

    Result<void> serveMcp(nativebridge::SessionStream& stream, const Context& ctx) override {
        RelayedStream relayed(stream);
        return server_->server().serve(relayed, ctx);
    }

    Result<void> serveHost(nativebridge::SessionStream& stream, const Context& ctx) override {
        RelayedStream relayed(stream);
        return native::ServeHost(ctx, store_, relayed);
    }

    void close() override {
        if (server_) server_->Close();
    }

private:
    native::Store store_;
    std::unique_ptr<native::ToolServer> server_;
};

Result<nativebridge::ProfileConfiguration> readConfiguration(const std::string& path) {
    auto configuration = TRY(native::ReadConfiguration(path));
    return nativebridge::ProfileConfiguration{
        .dataDirectory = configuration.dataDirectory,
        .endpoint = configuration.endpoint,
        .document = TRY(protocol::ToValue(configuration)),
    };
}

Result<std::shared_ptr<nativebridge::ProfileServers>> openProfile(const nativebridge::ProfileRequest& request) {
    auto store = TRY(native::NewStore(request.dataDirectory, request.endpoint));
    if (request.localOnly) return std::make_shared<LocalProfile>(std::move(store));
    // The connected runtime and its full tool server are not part of this build.
    return fail("native_runtime_invalid", 400);
}

}  // namespace

Wiring defaultWiring() {
    return Wiring{
        .readConfiguration = readConfiguration,
        .openStore = [](const std::string& directory, const std::string& endpoint) -> Result<void> {
            TRY(native::NewStore(directory, endpoint));
            return {};
        },
        .openProfile = openProfile,
    };
}

}  // namespace nimbra::cli
