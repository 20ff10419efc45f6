// The packages wired into this program: the configuration reader, the store,
// and the runtime and tool servers of the profiles the native service serves.
#include <mutex>

#include "cmd/nimbra/cli.h"
#include "mcp/stream.h"
#include "native/command/command_menu.h"
#include "native/config/config.h"
#include "native/history/history_ingress.h"
#include "native/history/history_spool.h"
#include "native/host/host_protocol.h"
#include "native/host/host_session.h"
#include "native/panel/panel_artifact.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/store/store.h"

namespace nimbra::cli {

namespace {

// A relayed session as the MCP layer's stream. The service interrupts the
// connection itself when it stops, so closing here has nothing to wake. With
// earlyEnd the output ends as soon as the session has written its last answer.
class RelayedStream final : public mcp::Stream {
public:
    explicit RelayedStream(nativebridge::SessionStream& stream, bool earlyEnd = false)
        : stream_(stream), earlyEnd_(earlyEnd) {}
    Result<std::size_t> read(std::span<char> buffer) override { return stream_.read(buffer); }
    Result<void> write(std::string_view bytes) override { return stream_.write(bytes); }
    Result<void> writeMessage(std::string_view line, std::string_view method, std::string_view id) override {
        return stream_.writeMessage(line, method, id);
    }
    void close() override {}
    void endOutput() override {
        if (earlyEnd_) stream_.endOutput();
    }

private:
    nativebridge::SessionStream& stream_;
    bool earlyEnd_;
};

// What both kinds of profile serve the same way: MCP sessions on their tool
// server and trusted host sessions on their store.
class StoreProfile : public nativebridge::ProfileServers {
public:
    explicit StoreProfile(native::Store store, std::unique_ptr<native::ToolServer> server = nullptr)
        : store_(std::move(store)), server_(std::move(server)) {}

    // Nothing but the session writes to its stream, so the client may see
    // the end as soon as the last answer is out.
    Result<void> serveMcp(nativebridge::SessionStream& stream, const Context& ctx) override {
        RelayedStream relayed(stream, true);
        return server_->server().serve(relayed, ctx);
    }

    Result<void> serveHost(nativebridge::SessionStream& stream, const Context& ctx) override {
        RelayedStream relayed(stream);
        return native::ServeHost(ctx, store_, relayed);
    }

    // One round of the data directory's ingress drain for its current identity.
    Result<void> drainIngress(const Context& ctx) override {
        const std::string owner = TRY(native::Owner(ctx, store_));
        if (owner.empty()) return {};
        if (!native::HasSpooledHostIngress(store_) && !TRY(native::HasPendingHostIngress(ctx, store_, owner))) return {};
        TRY(native::DrainHostIngress(ctx, store_, owner));
        return {};
    }

    int64_t pendingInteractions() override { return server_ ? server_->PendingInteractions() : 0; }

protected:
    native::Store store_;
    std::unique_ptr<native::ToolServer> server_;
};

// A local-only profile: the data-directory store and, from its first MCP
// session on, the local-only tool server.
class LocalProfile final : public StoreProfile {
public:
    explicit LocalProfile(native::Store store) : StoreProfile(std::move(store)) {}

    Result<void> prepare(std::string_view channel) override {
        if (channel != nativebridge::kChannelMcp || server_) return {};
        server_ = TRY(native::newLocalToolServer(store_));
        return {};
    }

    void close() override {
        if (server_) server_->Close();
    }
};

// A configured profile: the store of its data directory and endpoint, its
// runtime and the full tool server, all built when the profile is opened.
class ConfiguredProfile final : public StoreProfile {
public:
    ConfiguredProfile(native::Store store, std::shared_ptr<native::Runtime> runtime,
                      std::unique_ptr<native::ToolServer> server)
        : StoreProfile(std::move(store), std::move(server)), runtime_(std::move(runtime)) {}

    Result<protocol::Value> command(const nativebridge::CommandInput& input, const Context& ctx) override {
        return native::Command(ctx, *runtime_, input.command, input.language, input.stage);
    }

    Result<protocol::Value> connectService(const Context& ctx) override {
        return protocol::ToValue(TRY(runtime_->ConnectService(ctx)));
    }

    // The session's finished-conversation notices go to the runtime, not to
    // the tool server. Its transport writes its diagnostics through the
    // session, which writes nothing once its output has ended, so the client
    // may see the end as soon as the last answer is out. The session is read
    // on the calling thread, as a local profile's is.
    Result<void> serveMcp(nativebridge::SessionStream& stream, const Context& ctx) override {
        RelayedStream relayed(stream, true);
        auto transport = native::HostSessionTransport::forRuntime(runtime_, store_, ctx);
        return server_->server().serve(relayed, ctx, transport->wrap({}));
    }

    int64_t pendingHostNotifications() override { return native::PendingHostNotifications(runtime_.get()); }

    void close() override {
        server_->Close();
        runtime_->Close();
    }

private:
    std::shared_ptr<native::Runtime> runtime_;
};

// The interaction artifact of the panels when its directory exists.
Result<std::vector<native::InteractionArtifact>> loadArtifacts(const std::string& directory) {
    std::vector<native::InteractionArtifact> artifacts;
    if (!directory.empty() && TRY(native::exists(directory)))
        artifacts.push_back(TRY(native::LoadInteractionArtifact(directory)));
    return artifacts;
}

// The runtime and full tool server of a configured profile. The runtime is
// built from the configuration with the canonical data directory the profile
// is keyed by, so that a directory named through a symbolic link or with a
// trailing "/" is the same profile and its store agrees with the connection.
Result<std::shared_ptr<nativebridge::ProfileServers>> openConfiguredProfile(
    const nativebridge::ProfileRequest& request) {
    // The configuration the service digested for this profile, not a second
    // read of the file, which may have changed in between.
    native::Configuration configuration;
    TRY(protocol::FromValue(request.configuration, configuration));
    // The agent peers' section keeps the member order it was read with.
    if (const protocol::Value* a2a = request.configuration.find("a2a"); a2a != nullptr && !a2a->isNull())
        configuration.a2a = *a2a;
    configuration.dataDirectory = request.dataDirectory;
    auto store = TRY(native::NewStore(request.dataDirectory, configuration.endpoint));
    auto runtime = TRY(native::NewRuntime(store, std::move(configuration)));
    // A profile that cannot be completed leaves no runtime running.
    struct CloseUnlessKept {
        native::Runtime* runtime;
        ~CloseUnlessKept() {
            if (runtime) runtime->Close();
        }
    } guard{runtime.get()};
    auto artifacts = TRY(loadArtifacts(request.artifactDirectory));
    auto server = TRY(native::NewRuntimeToolServer(store, runtime, std::move(artifacts)));
    guard.runtime = nullptr;
    // Private sync makes its first pass as soon as the profile exists.
    native::PrivateSync::of(*runtime).Resume(std::chrono::milliseconds(0));
    return std::make_shared<ConfiguredProfile>(std::move(store), std::move(runtime), std::move(server));
}

Result<nativebridge::ProfileConfiguration> readConfiguration(const std::string& path) {
    auto configuration = TRY(native::ReadConfiguration(path));
    protocol::Value document = TRY(protocol::ToValue(configuration));
    // A trusted card is hashed in the order its members were written, which
    // the generic value above does not keep.
    if (configuration.a2a && !configuration.a2a->isNull() && document.isObject())
        document.object().insert_or_assign("a2a", *configuration.a2a);
    return nativebridge::ProfileConfiguration{
        .dataDirectory = configuration.dataDirectory,
        .endpoint = configuration.endpoint,
        .document = std::move(document),
    };
}

Result<std::shared_ptr<nativebridge::ProfileServers>> openProfile(const nativebridge::ProfileRequest& request) {
    if (!request.localOnly) return openConfiguredProfile(request);
    return std::make_shared<LocalProfile>(TRY(native::NewStore(request.dataDirectory, "")));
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
        .updateSource = officialUpdateSource,
    };
}

}  // namespace nimbra::cli
