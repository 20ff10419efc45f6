// The CI request and proof tools: one POST per call to the tool's fixed path,
// the checked input as the body. No local state.
#include "native/remote/remote_ci.h"

#include "native/tool/tool_families.h"

namespace nimbra::embedded {
extern const std::string_view remoteCIContractDocument;
}

namespace nimbra::native {

using protocol::Value;

const remoteContract& remoteCIContract() {
    static const remoteContract contract = remoteContract::load("CI", embedded::remoteCIContractDocument);
    return contract;
}

const std::map<std::string, std::string, std::less<>>& remoteCIPaths() {
    static const std::map<std::string, std::string, std::less<>> paths = {
        {"nimbra_ci_v2_observe", "/v2/ci/requests"},
        {"nimbra_ci_v2_read", "/v2/ci/requests/read"},
        {"nimbra_ci_v2_stop", "/v2/ci/requests/revoke"},
        {"nimbra_ci_v2_receipt", "/v2/ci/receipts"},
        {"nimbra_ci_v2_proof_preview", "/v2/ci/proofs/preview"},
        {"nimbra_ci_v2_proof_publish", "/v2/ci/proofs/publish"},
        {"nimbra_ci_v2_proof_read", "/v2/ci/proofs/read"},
        {"nimbra_ci_v2_proof_revoke", "/v2/ci/proofs/revoke"},
    };
    return paths;
}

Result<Value> NativeCI::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto body = TRY(remoteReputationInput(remoteCIContract(), tool, input));
    auto path = remoteCIPaths().find(tool);
    if (path == remoteCIPaths().end()) return fail("native_remote_input_invalid", 400);
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    return remoteSend(ctx, *runtime, path->second, body, "POST", scope);
}

void registerRemoteCITools(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeCI>(NativeCI{std::move(runtime)});
    registerRemoteFamily(server, remoteCIContract(), "native_remote_input_invalid", remoteScriptArguments,
                         [component](const Context& ctx, std::string_view tool, const Value& input) {
                             return component->Call(ctx, tool, input);
                         });
}

}  // namespace nimbra::native
