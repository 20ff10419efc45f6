// The selected-family frame: package checks by tool, the shared input check
// and the registration with its optional review.
#include "native/remote/remote_selected.h"

#include "information/information.h"
#include "jstext/jstext.h"
#include "native/choice/choice_copy.h"
#include "native/tool/mcp.h"
#include "recruitment/recruitment.h"
#include "watchcontrol/watchcontrol.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";

// The route of each watch-control tool.
std::string_view watchControlRoute(std::string_view tool) {
    if (tool == "nimbra_watch_control_enable") return "register";
    if (tool == "nimbra_watch_control_takeover") return "takeover";
    if (tool == "nimbra_watch_control_stop") return "stop";
    if (tool == "nimbra_watch_control_query") return "query";
    if (tool == "nimbra_watch_control_read") return "read";
    return {};
}

// The kind of each information watch tool with a check.
std::string_view watchKind(std::string_view tool) {
    if (tool == "nimbra_information_watches") return "list";
    if (tool == "nimbra_information_watch_check") return "check";
    if (tool == "nimbra_information_watch_change") return "command";
    if (tool == "nimbra_information_watch_receipt") return "receipt";
    return {};
}

}  // namespace

std::optional<Result<Value>> remoteSelectedPackageCheck(std::string_view tool, std::string_view text) {
    Result<Value> checked = fail(std::string(kRemoteInputInvalid), 400);
    if (tool == "nimbra_information_query") {
        checked = information::ParseQuery(text);
    } else if (std::string_view kind = watchKind(tool); !kind.empty()) {
        checked = information::parseWatch(text, kind);
    } else if (tool == "nimbra_recruitment_v2_query") {
        checked = recruitment::parseQuery(text);
    } else if (std::string_view route = watchControlRoute(tool); !route.empty()) {
        checked = watchcontrol::parse(text, route);
    } else {
        return std::nullopt;
    }
    if (!checked) return Result<Value>(fail(std::string(kRemoteInputInvalid), 400));
    return checked;
}

Result<Value> remoteSelectedInput(const remoteContract& contract, std::string_view tool, const Value& input) {
    const std::string text = TRY(jstext::EncodeJSON(input));
    if (auto checked = remoteSelectedPackageCheck(tool, text)) {
        Value canonical = TRY(std::move(*checked));
        return remoteReputationInput(contract, tool, canonical);
    }
    return remoteReputationInput(contract, tool, input);
}

void registerSelectedRemoteTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 const remoteContract& contract, remoteSelectedRun run) {
    remoteFamilyHooks hooks{
        .prepare = [&contract](std::string_view tool,
                               const Value& input) { return remoteSelectedInput(contract, tool, input); },
        .reviewed =
            [&contract](std::string_view tool) {
                const remoteContractEntry* entry = contract.find(tool);
                return entry && entry->needsChoice;
            },
        .review = [tools, run, &contract](mcp::CallContext& context, const mcp::CallToolRequest& request,
                                          std::string_view tool, const Value& input) -> Result<mcp::CallToolResult> {
            if (!tools) return toolError(fault::Error("native_choice_unavailable", 503));
            // A chosen write that failed says, like an unreviewed one, whether its
            // outcome is unknown and so needs its receipt reconciled.
            auto failure = std::make_shared<std::optional<fault::Error>>();
            auto result = TRY(tools->reviewOn(
                context, request, input, userChoiceTitle(tool, Value(Object{})),
                [run, name = std::string(tool), input, failure](const Context& ctx, ChoiceScope& chosen) {
                    auto answer = run(ctx, name, input, chosen);
                    if (!answer) *failure = answer.error();
                    return answer;
                }));
            const remoteContractEntry* entry = contract.find(tool);
            if (result.isError && failure->has_value()) return remoteFailureResult(**failure, entry && entry->write);
            return result;
        },
    };
    registerRemoteFamily(
        server, contract, kRemoteInputInvalid, remoteScriptArguments,
        [run](const Context& ctx, std::string_view tool, const Value& input) {
            return run(ctx, tool, input, std::nullopt);
        },
        std::move(hooks));
}

}  // namespace nimbra::native
