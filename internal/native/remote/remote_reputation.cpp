// The reputation tools: one POST per call to the tool's fixed path, the
// defaulted input as the body; four tools checked again as the service checks
// them. No local state.
#include "native/remote/remote_reputation.h"

#include "contributions/contributions.h"
#include "experiencereviews/experiencereviews.h"
#include "jstext/jstext.h"
#include "native/tool/tool_families.h"
#include "qualification/qualification.h"

namespace nimbra::embedded {
extern const std::string_view remoteReputationContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {
constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";
}

const remoteContract& remoteReputationContract() {
    static const remoteContract contract =
        remoteContract::load("reputation", embedded::remoteReputationContractDocument);
    return contract;
}

const std::map<std::string, std::string, std::less<>>& remoteReputationPaths() {
    static const std::map<std::string, std::string, std::less<>> paths = {
        {"nimbra_qualification_permission_plan", "/v2/qualification/permission-requests/plan"},
        {"nimbra_qualification_permission_request", "/v2/qualification/permission-requests/events"},
        {"nimbra_qualification_permission_requests", "/v2/qualification/permission-requests/query"},
        {"nimbra_qualification_permission_request_read", "/v2/qualification/permission-requests/read"},
        {"nimbra_qualification_permission_request_receipt", "/v2/qualification/permission-requests/receipt"},
        {"nimbra_qualification_calculation_receipt", "/v2/qualification/calculation-receipt"},
        {"nimbra_qualification_calculation_owned", "/v2/qualification/calculation-owned"},
        {"nimbra_experience_submit", "/v2/experience/submit"},
        {"nimbra_experience_read", "/v2/experience/read"},
        {"nimbra_qualification_v2_evaluate", "/v2/qualification/evaluate"},
        {"nimbra_qualification_v2_candidates", "/v2/qualification/candidates"},
        {"nimbra_qualification_calculation_permission", "/v2/qualification/calculation-permissions"},
        {"nimbra_contribution_status", "/v2/contributions/status"},
        {"nimbra_contribution_sources", "/v2/contributions/sources"},
        {"nimbra_contribution_preview", "/v2/contributions/preview"},
        {"nimbra_contribution_publish", "/v2/contributions/publish"},
        {"nimbra_contribution_read", "/v2/contributions/read"},
        {"nimbra_honor_v2_query", "/v2/honor/query"},
        {"nimbra_honor_v2_ranking", "/v2/honor/ranking"},
        {"nimbra_requester_history_v2_query", "/v2/requester-history/query"},
        {"nimbra_requester_history_v2_facts", "/v2/requester-history/facts"},
    };
    return paths;
}

Result<void> remoteReputationPackageCheck(std::string_view tool, const Value& input) {
    bool passed = true;
    if (tool == "nimbra_experience_read") {
        passed = experiencereviews::ParseRead(input).has_value();
    } else if (tool == "nimbra_contribution_preview") {
        passed = contributions::ValidatePreview(input).has_value();
    } else if (tool == "nimbra_qualification_v2_evaluate") {
        auto text = TRY(jstext::EncodeJSON(input));
        passed = qualification::ParseQueryV2(text).has_value();
    } else if (tool == "nimbra_qualification_permission_plan") {
        passed = qualification::parsePlan(input).has_value();
    }
    if (!passed) return fail(std::string(kRemoteInputInvalid), 400);
    return {};
}

Result<Value> NativeReputation::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto body = TRY(remoteReputationInput(remoteReputationContract(), tool, input));
    auto path = remoteReputationPaths().find(tool);
    if (path == remoteReputationPaths().end()) return fail(std::string(kRemoteInputInvalid), 400);
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    return remoteSend(ctx, *runtime, path->second, body, "POST", scope);
}

void registerRemoteReputationTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                   std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeReputation>(NativeReputation{std::move(runtime)});
    registerRemoteFamily(server, remoteReputationContract(), kRemoteInputInvalid, remoteScriptArguments,
                         [component](const Context& ctx, std::string_view tool, const Value& input) {
                             return component->Call(ctx, tool, input);
                         });
}

}  // namespace nimbra::native
