// The information tools: one POST per call to the tool's fixed path, the body
// checked by the information package on the last pass so the service gets its
// canonical form. No local state.
#include "native/remote/remote_information.h"

#include "jstext/jstext.h"
#include "native/tool/tool_families.h"
#include "native/remote/remote_selected.h"

namespace nimbra::embedded {
extern const std::string_view remoteInformationContractDocument;
}

namespace nimbra::native {

using protocol::Value;

const remoteContract& remoteInformationContract() {
    static const remoteContract contract =
        remoteContract::load("information", embedded::remoteInformationContractDocument);
    return contract;
}

const std::map<std::string, std::string, std::less<>>& remoteInformationPaths() {
    static const std::map<std::string, std::string, std::less<>> paths = {
        {"nimbra_information_query", "/v2/information/query"},
        {"nimbra_information_watch_change", "/v2/information/watches/command"},
        {"nimbra_information_watches", "/v2/information/watches/list"},
        {"nimbra_information_watch_receipt", "/v2/information/watches/receipt"},
        {"nimbra_information_watch_check", "/v2/information/watches/check"},
        {"nimbra_information_watch_events", "/v2/information/watches/events"},
    };
    return paths;
}

Result<Value> NativeInformation::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    Value checked = TRY(remoteSelectedInput(remoteInformationContract(), tool, input));
    const std::string text = TRY(jstext::EncodeJSON(checked));
    auto path = remoteInformationPaths().find(tool);
    if (path == remoteInformationPaths().end()) return fail("native_remote_input_invalid", 400);
    // The last pass decides what is sent: the canonical form, nested searches
    // in their own member order.
    Value body = checked;
    if (auto canonical = remoteSelectedPackageCheck(tool, text)) body = TRY(std::move(*canonical));
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    return remoteSend(ctx, *runtime, path->second, body, "POST", scope);
}

void registerRemoteInformationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                    std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeInformation>(NativeInformation{std::move(runtime)});
    registerSelectedRemoteTools(
        server, std::move(tools), remoteInformationContract(),
        [component](const Context& ctx, std::string_view tool, const Value& input, const std::optional<ChoiceScope>&) {
            return component->Call(ctx, tool, input);
        });
}

}  // namespace nimbra::native
