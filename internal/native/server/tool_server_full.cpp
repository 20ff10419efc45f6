// The full server's registration table: every family over the runtime, in
// the fixed order hosts see the tools, with the conditions of the Worker and
// panel rows and the combined stop of the long-lived components.
#include <algorithm>
#include <cstdlib>

#include "native/server/tool_server.h"
#include "native/connect/connect_tools.h"
#include "native/panel/panel_tools.h"
#include "native/upload/local_settings.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// Positions in the combined stop: the panel first, the A2A host last.
enum stopPosition {
    kStopPanel,
    kStopHostNotifications,
    kStopWatch,
    kStopWebHandoff,
    kStopHelp,
    kStopContactWork,
    kStopTrust,
    kStopCapsuleWork,
    kStopPersonalSummaries,
    kStopIdentityGroups,
    kStopWorkerHost,
    kStopA2aWork,
    kStopA2aHost,
};

using runner = std::function<Result<stopFunction>(fullServerBuild&)>;

// A row over the runtime whose family keeps no component.
template <class F>
fullServerFamily plain(std::string_view name, F registration) {
    return {name, -1, {}, [registration](fullServerBuild& b) -> Result<stopFunction> {
                registration(b.server, b.tools, b.runtime);
                return stopFunction();
            }};
}

// A row over the runtime whose family returns its stop.
template <class F>
fullServerFamily stopping(std::string_view name, int stop, F registration) {
    return {name, stop, {}, [registration](fullServerBuild& b) -> Result<stopFunction> {
                return registration(b.server, b.tools, b.runtime);
            }};
}

bool workersConfigured(const fullServerBuild& b) {
    return b.runtime->config().workerPacks.has_value();
}
bool artifactGiven(const fullServerBuild& b) {
    return b.artifact != nullptr;
}

// The panel asks for the person's choice in the name of the tool whose action
// it performs.
panelReviewer reviewerHook(std::shared_ptr<toolRuntime> tools) {
    return [tools](mcp::CallContext& call, const mcp::CallToolRequest& request, std::string_view tool,
                   const Value& input, std::string_view message, const choiceAction& action) {
        mcp::CallToolRequest named = request;
        named.name = std::string(tool);
        return tools->reviewOn(call, named, input, message, action);
    };
}

panelOperation operationHook(std::shared_ptr<Runtime> runtime) {
    return [runtime](const Context& ctx, std::string_view input, const ChoiceScope& scope) -> Result<Value> {
        auto settings = TRY(protocol::Decode<NativeLocalSettingsInput>(input));
        return SaveLocalSettingsReviewed(*runtime, ctx, settings, scope);
    };
}

std::vector<fullServerFamily> buildTable() {
    std::vector<fullServerFamily> rows;
    rows.push_back({"NewNativeA2a", -1, {}, [](fullServerBuild& b) -> Result<stopFunction> {
                        b.a2a = TRY(NewNativeA2a(b.runtime, b.runtime->config().a2a, b.a2aOptions));
                        return stopFunction();
                    }});
    rows.push_back({"registerNativeA2aTools", kStopA2aHost, {}, [](fullServerBuild& b) -> Result<stopFunction> {
                        return registerNativeA2aTools(b.server, b.tools, b.a2a);
                    }});
    rows.push_back({"registerNativeA2aWorkTools", kStopA2aWork, {}, [](fullServerBuild& b) -> Result<stopFunction> {
                        return registerNativeA2aWorkTools(b.server, b.tools, b.a2a, b.presentation);
                    }});
    rows.push_back({"NewNativeWorkerHost", -1, workersConfigured, [](fullServerBuild& b) -> Result<stopFunction> {
                        const Configuration& config = b.runtime->config();
                        b.worker = TRY(NewNativeWorkerHost(b.runtime, *config.workerPacks, config.a2a, b.a2aOptions,
                                                           WorkerPeerMaker(workerA2aPeers)));
                        return stopFunction();
                    }});
    rows.push_back({"registerNativeWorkerTools", kStopWorkerHost, workersConfigured,
                    [](fullServerBuild& b) -> Result<stopFunction> {
                        return registerNativeWorkerTools(b.server, b.tools, b.worker, b.presentation);
                    }});
    rows.push_back({"registerRuntimeTools", -1, {}, [](fullServerBuild& b) -> Result<stopFunction> {
                        registerRuntimeTools(b.server, b.tools, b.runtime);
                        return stopFunction();
                    }});
    rows.push_back(plain("registerUploadTools", registerUploadTools));
    rows.push_back(plain("registerNativeUploadPreviewTools", registerNativeUploadPreviewTools));
    rows.push_back(plain("registerIdentityControlTools", registerIdentityControlTools));
    rows.push_back(plain("registerCommandTools", registerCommandTools));
    rows.push_back(plain("registerRemoteChatTools", registerRemoteChatTools));
    rows.push_back(plain("registerRemoteCommunityTools", registerRemoteCommunityTools));
    rows.push_back(plain("registerNavigationTools", registerNavigationTools));
    rows.push_back(plain("registerNativeReferenceTools", registerNativeReferenceTools));
    rows.push_back(plain("registerNativeAuthorizationTool", registerNativeAuthorizationTool));
    using business = std::pair<remoteToolSelector, remoteRequestBuilder>;
    for (const auto& [selected, request] :
         {business{remoteTaskSelected, remoteTaskRequest}, business{remoteFactsSelected, remoteFactsRequest},
          business{remoteProjectSelected, remoteProjectRequest}}) {
        rows.push_back(
            {"registerRemoteBusinessTools", -1, {}, [selected, request](fullServerBuild& b) -> Result<stopFunction> {
                 registerRemoteBusinessTools(b.server, b.tools, b.runtime, selected, request);
                 return stopFunction();
             }});
    }
    for (std::string_view prefix : {"nimbra_chat_shared_summary_", "nimbra_inbox_"}) {
        rows.push_back(
            {"registerRemoteSummaryDomainTools", -1, {}, [prefix](fullServerBuild& b) -> Result<stopFunction> {
                 registerRemoteSummaryDomainTools(b.server, b.tools, b.runtime,
                                                  [prefix](std::string_view tool) { return tool.starts_with(prefix); });
                 return stopFunction();
             }});
    }
    rows.push_back(plain("registerRemoteCommentTools", registerRemoteCommentTools));
    rows.push_back(plain("registerRemoteHubTools", registerRemoteHubTools));
    rows.push_back(plain("registerRemoteIdentityGroupTools", registerRemoteIdentityGroupTools));
    rows.push_back(plain("registerRemoteMaterialTools", registerRemoteMaterialTools));
    rows.push_back(plain("registerRemoteReputationTools", registerRemoteReputationTools));
    rows.push_back(plain("registerRemoteCITools", registerRemoteCITools));
    rows.push_back(plain("registerRemoteContactsTools", registerRemoteContactsTools));
    rows.push_back(plain("registerRemoteInformationTools", registerRemoteInformationTools));
    rows.push_back(plain("registerRemoteWatchTools", registerRemoteWatchTools));
    rows.push_back(plain("registerExtendedRemoteTools", registerExtendedRemoteTools));
    rows.push_back(plain("registerNativeBookmarkTool", registerNativeBookmarkTool));
    rows.push_back(plain("registerNativeWorkSelectionTools", registerNativeWorkSelectionTools));
    rows.push_back(plain("registerWorkContinuationTools", registerWorkContinuationTools));
    rows.push_back(stopping("registerNativeIdentityGroupTools", kStopIdentityGroups, registerNativeIdentityGroupTools));
    rows.push_back(stopping("registerPersonalSummaryTools", kStopPersonalSummaries, registerPersonalSummaryTools));
    rows.push_back(stopping("registerNativeCapsuleWorkTools", kStopCapsuleWork, registerNativeCapsuleWorkTools));
    rows.push_back(stopping("registerNativeTrustTools", kStopTrust, registerNativeTrustTools));
    rows.push_back(stopping("registerNativeContactWorkTools", kStopContactWork, registerNativeContactWorkTools));
    rows.push_back(stopping("registerNativeWatchTools", kStopWatch, registerNativeWatchTools));
    rows.push_back(stopping("registerNativeHelpTools", kStopHelp, registerNativeHelpTools));
    rows.push_back(stopping("registerNativeWebHandoffTools", kStopWebHandoff, registerNativeWebHandoffTools));
    rows.push_back({"registerNativeHostNotificationTools", kStopHostNotifications, {}, [](fullServerBuild& b) {
                        return registerNativeHostNotificationTools(b.server, b.tools, b.runtime);
                    }});
    rows.push_back({"RegisterInteractionApps", -1, artifactGiven, [](fullServerBuild& b) -> Result<stopFunction> {
                        TRY(RegisterInteractionApps(b.server, b.tools, b.runtime, *b.artifact, reviewerHook(b.tools),
                                                    operationHook(b.runtime)));
                        return stopFunction();
                    }});
    rows.push_back(
        {"registerNativePanelTools", kStopPanel, artifactGiven, [](fullServerBuild& b) -> Result<stopFunction> {
             return registerNativePanelTools(b.server, b.tools, b.runtime, b.runtime->help(), b.runtime->navigation(),
                                             *b.artifact);
         }});
    return rows;
}

// Runs the stops by their position.
stopFunction combined(std::vector<std::pair<int, stopFunction>> stops) {
    std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return [stops = std::move(stops)] {
        for (const auto& [_, stop] : stops) stop();
    };
}

}  // namespace

const std::vector<fullServerFamily>& fullServerFamilies() {
    static const std::vector<fullServerFamily> rows = buildTable();
    return rows;
}

Result<stopFunction> registerFullServerFamilies(fullServerBuild& build, const std::vector<fullServerFamily>& rows) {
    if (build.artifact != nullptr && build.artifact->valid()) {
        const std::string& uri = build.artifact->URI;
        build.presentation.Meta =
            Value(protocol::Object{{"ui", Value(protocol::Object{{"resourceUri", uri}})}, {"ui/resourceUri", uri}});
        build.presentation.ComponentOnly = [](const mcp::CallContext& call) { return nativeCompactUIAdvertised(call); };
    }
    if (!build.a2aOptions.ReadEnvironment) {
        build.a2aOptions.ReadEnvironment = [](const std::string& name) -> std::pair<std::string, bool> {
            const char* value = std::getenv(name.c_str());
            return {value ? value : "", value != nullptr};
        };
    }
    std::vector<std::pair<int, stopFunction>> stops;
    for (const auto& row : rows) {
        if (row.condition && !row.condition(build)) continue;
        auto stop = row.run(build);
        if (!stop) {
            combined(std::move(stops))();
            return std::unexpected(std::move(stop).error());
        }
        if (row.stopOrder >= 0 && *stop) stops.emplace_back(row.stopOrder, std::move(*stop));
    }
    return combined(std::move(stops));
}

}  // namespace nimbra::native
