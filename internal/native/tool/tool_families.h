// The register functions of the tool families a tool server is built from,
// with the components the full server's families create. Each is defined in
// its family's own folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/fault.h"
#include "mcp/server.h"
#include "protocol/json.h"

namespace nimbra::native {

// Each family knows its own component; this list only names them, so that it
// stays below every family and the server that assembles them.
struct toolRuntime;
class Runtime;
class Store;
class NativeA2a;
class NativeWorkerHost;
class NativeCapsuleWork;
class NativeHelp;
class NativeNavigation;

// Stops the long-lived component of a family; empty when there is none.
using stopFunction = std::function<void()>;

// Presentation options of the A2A work tools and the Worker tools.
struct WorkerToolOptions {
    std::optional<protocol::Value> Meta;  // the tools' _meta
    // Whether the host of a call shows the compact interface component.
    std::function<bool(const mcp::CallContext&)> ComponentOnly;
};

// Whether the session of a call advertises MCP Apps: the client extension
// "io.modelcontextprotocol/ui" whose mimeTypes list "text/html;profile=mcp-app".
bool nativeCompactUIAdvertised(const mcp::CallContext& call);
bool nativeCompactUIAdvertised(const mcp::ClientCapabilities& capabilities);

stopFunction registerNativeA2aTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                    std::shared_ptr<NativeA2a> host);
stopFunction registerNativeA2aWorkTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<NativeA2a> host, const WorkerToolOptions& options);
// The four Worker tools of the Worker host (native/worker); the stop closes the host.
stopFunction registerNativeWorkerTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                       std::shared_ptr<NativeWorkerHost> host, const WorkerToolOptions& options);

// Families over the runtime that keep no component of their own.
void registerUploadTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);
void registerNativeUploadPreviewTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime);
void registerIdentityControlTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                  std::shared_ptr<Runtime> runtime);
void registerCommandTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);
void registerRemoteChatTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);
void registerRemoteCommunityTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                  std::shared_ptr<Runtime> runtime);
void registerNavigationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);
void registerNativeReferenceTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                  std::shared_ptr<Runtime> runtime);
void registerNativeAuthorizationTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                     std::shared_ptr<Runtime> runtime);

// Which tools of a contract document a registration takes.
using remoteToolSelector = std::function<bool(std::string_view tool)>;
// The request of one business tool call.
struct remoteRequest {
    std::string Path;
    std::optional<protocol::Value> Body;  // none for GET
    std::string Method;                   // "GET" or "POST"
};
// Maps (tool name, normalised input) to its request; an unknown name fails
// with native_remote_input_invalid (400).
using remoteRequestBuilder = std::function<Result<remoteRequest>(std::string_view tool, const protocol::Value& input)>;

// Names beginning nimbra_task_v2_, and the five task-adjacent tools.
bool remoteTaskSelected(std::string_view tool);
// Every name that is neither a task tool nor begins nimbra_project_v2_.
bool remoteFactsSelected(std::string_view tool);
// Names beginning nimbra_project_v2_.
bool remoteProjectSelected(std::string_view tool);
Result<remoteRequest> remoteTaskRequest(std::string_view tool, const protocol::Value& input);
Result<remoteRequest> remoteFactsRequest(std::string_view tool, const protocol::Value& input);
Result<remoteRequest> remoteProjectRequest(std::string_view tool, const protocol::Value& input);

void registerRemoteBusinessTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime, const remoteToolSelector& selected,
                                 const remoteRequestBuilder& request);
void registerRemoteSummaryDomainTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime, const remoteToolSelector& selected);
void registerRemoteCommentTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                std::shared_ptr<Runtime> runtime);
void registerRemoteHubTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);
void registerRemoteIdentityGroupTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime);
void registerRemoteMaterialTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime);
void registerRemoteReputationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                   std::shared_ptr<Runtime> runtime);
void registerRemoteCITools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);
void registerRemoteContactsTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime);
void registerRemoteInformationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                    std::shared_ptr<Runtime> runtime);
void registerRemoteWatchTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                              std::shared_ptr<Runtime> runtime);
void registerExtendedRemoteTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime);
void registerNativeBookmarkTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                std::shared_ptr<Runtime> runtime);
void registerNativeWorkSelectionTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime);
void registerWorkContinuationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                   std::shared_ptr<Runtime> runtime);

// Families over the runtime with a long-lived component; each returns the
// function that stops it.
stopFunction registerNativeIdentityGroupTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                              std::shared_ptr<Runtime> runtime);
stopFunction registerPersonalSummaryTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                          std::shared_ptr<Runtime> runtime);
stopFunction registerNativeCapsuleWorkTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                            std::shared_ptr<Runtime> runtime);
// The same tools on a component the caller built; the stop closes it.
stopFunction registerCapsuleWorkToolsOn(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<NativeCapsuleWork> work);
stopFunction registerNativeTrustTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime);
stopFunction registerNativeContactWorkTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                            std::shared_ptr<Runtime> runtime);
// Creates or reuses the runtime's watch component; the stop closes it.
stopFunction registerNativeWatchTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime);
// The sixteen help tools (native/help); reuses the runtime's help component
// unless it is closed; the stop closes it.
stopFunction registerNativeHelpTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                     std::shared_ptr<Runtime> runtime);
stopFunction registerNativeWebHandoffTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                           std::shared_ptr<Runtime> runtime);
// Creates the host reminder component and attaches it to the runtime; the
// attachment's failure is returned.
Result<stopFunction> registerNativeHostNotificationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                                         std::shared_ptr<Runtime> runtime);

// Families of both kinds of server.
void registerHistoryMaterial(mcp::Server& server, const Store& store);
// runtime is absent on the local-only server.
void registerInitializationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime);
// Registers the private experience tools first, then the work material tools.
void registerLocalMaterialTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools);
// The private experience tools: search, get and upsert.
void registerWorkExperienceTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools);
// The local-only server's integration pack.
void registerIntegrationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools);

}  // namespace nimbra::native
