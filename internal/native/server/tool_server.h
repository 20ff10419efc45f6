// A tool server: one MCP server with the fixed tool table of one profile,
// either the full server of a connected profile or the local-only server.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "native/a2a/a2a_host.h"
#include "native/choice/tool_runtime.h"
#include "native/tool/tool_families.h"
#include "native/panel/panel_artifact.h"
#include "native/runtime/runtime.h"
#include "native/store/store.h"
#include "native/worker/worker_host.h"

namespace nimbra::native {

// The version of this build: what both kinds of server report, and the
// release version scripts/release-package gives a package by default (so
// `nimbra version` and the set-up receipt say the same). Three decimal
// numbers, as a release version must be.
inline constexpr std::string_view kBuildVersion = "0.3.0";

inline constexpr std::string_view kLocalServerName = "nimbra-integration-mcp";
inline constexpr std::string_view kFullServerName = "nimbra-native-v2";

class ToolServer {
public:
    ~ToolServer() { Close(); }
    ToolServer(const ToolServer&) = delete;
    ToolServer& operator=(const ToolServer&) = delete;

    mcp::Server& server() { return *server_; }
    toolRuntime& tools() { return *tools_; }
    // Person interactions open in this server.
    int64_t PendingInteractions() { return pendingInteractions(tools_.get()); }
    // Stops the stateful families in their fixed order, then the review page.
    // Safe to call twice.
    void Close();

private:
    friend Result<std::unique_ptr<ToolServer>> newToolServer(Store store, std::shared_ptr<Runtime> runtime,
                                                             std::vector<InteractionArtifact> artifacts);
    ToolServer() = default;

    std::unique_ptr<mcp::Server> server_;
    std::shared_ptr<toolRuntime> tools_;
    stopFunction closeServices_;
    bool closed_ = false;
};

// Builds either kind of server: the full server when runtime is given, else
// the local-only one. More than one artifact fails with
// panel_artifact_required (400) before anything is built; failures of the
// random source and of the families that can fail (an invalid artifact among
// them: panel_artifact_required) are returned after what was started is
// stopped again.
Result<std::unique_ptr<ToolServer>> newToolServer(Store store, std::shared_ptr<Runtime> runtime,
                                                  std::vector<InteractionArtifact> artifacts);

// The full server of a configured profile: native_runtime_invalid (400)
// unless runtime is the runtime of exactly this store; otherwise newToolServer.
Result<std::unique_ptr<ToolServer>> NewRuntimeToolServer(Store store, std::shared_ptr<Runtime> runtime,
                                                         std::vector<InteractionArtifact> artifacts);

// The local-only server on a data directory (newToolServer without runtime
// and artifacts). Fails only when the random source does.
Result<std::unique_ptr<ToolServer>> newLocalToolServer(Store store);

// Registers the four local tools shared by both kinds of server, in order:
// nimbra_local_work_list, nimbra_local_work_get, nimbra_local_archive_settings,
// nimbra_local_archive_configure.
void registerLocalTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools);

// What the full server's families work with while the server is built.
struct fullServerBuild {
    mcp::Server& server;
    std::shared_ptr<toolRuntime> tools;
    std::shared_ptr<Runtime> runtime;
    // The one artifact given, valid or not; lives only while the server is built.
    const InteractionArtifact* artifact = nullptr;
    WorkerToolOptions presentation;                 // filled only for a valid artifact
    A2aOptions a2aOptions;
    std::shared_ptr<NativeA2a> a2a;            // built by the first row
    std::shared_ptr<NativeWorkerHost> worker;  // built when workers are configured
};

// One row of the full server's registration table.
struct fullServerFamily {
    std::string_view registration;  // the register function the row calls
    // Where the row's stop runs in the combined stop (0 first); -1: no stop.
    int stopOrder = -1;
    std::function<bool(const fullServerBuild&)> condition;  // empty: always
    std::function<Result<stopFunction>(fullServerBuild&)> run;
};

// The full server's families in registration order (44 rows).
const std::vector<fullServerFamily>& fullServerFamilies();

// Runs the rows whose condition holds, in order, and returns the combined
// stop, which runs their stops by stopOrder. When a row fails, the combined
// stop of the rows before it runs and the failure is returned.
Result<stopFunction> registerFullServerFamilies(fullServerBuild& build, const std::vector<fullServerFamily>& rows);

}  // namespace nimbra::native
