// The material tools: one call per tool, POST to a fixed path except the two
// context paths built from the grant id; the capsule reads are checked as the
// service checks capsule queries. No local state.
#include "native/remote/remote_materials.h"

#include "capsules/query.h"
#include "jstext/jstext.h"
#include "native/tool/tool_families.h"

namespace nimbra::embedded {
extern const std::string_view remoteMaterialContractDocument;
}

namespace nimbra::native {

using protocol::Value;

const remoteContract& remoteMaterialContract() {
    static const remoteContract contract =
        remoteContract::load("material", embedded::remoteMaterialContractDocument);
    return contract;
}

const std::map<std::string, std::string, std::less<>>& remoteMaterialPaths() {
    static const std::map<std::string, std::string, std::less<>> paths = {
        {"nimbra_context_v2_query", "/v2/context/query"},
        {"nimbra_context_v2_grant", "/v2/context/grants"},
        {"nimbra_context_v2_receipt", "/v2/context/receipt"},
        {"nimbra_configuration_v2_submit", "/v2/configurations/events"},
        {"nimbra_configuration_v2_read", "/v2/configurations/read"},
        {"nimbra_configuration_v2_query", "/v2/configurations/query"},
        {"nimbra_configuration_v2_versions", "/v2/configurations/versions"},
        {"nimbra_configuration_v2_receipt", "/v2/configurations/receipt"},
        {"nimbra_capsule_v2_receipt", "/v2/capsules/receipt"},
        {"nimbra_capsule_v2_versions", "/v2/capsules/versions"},
        {"nimbra_capsule_v2_permissions", "/v2/capsules/permissions/query"},
        {"nimbra_capsule_v2_preview", "/v2/capsules/preview"},
        {"nimbra_capsule_v2_publish", "/v2/capsules/events"},
        {"nimbra_capsule_v2_read", "/v2/capsules/read"},
        {"nimbra_capsule_v2_query", "/v2/capsules/query"},
        {"nimbra_capsule_v2_use", "/v2/capsules/uses"},
        {"nimbra_capsule_v2_uses", "/v2/capsules/uses/query"},
        {"nimbra_capsule_v2_permission", "/v2/capsules/permissions"},
        {"nimbra_capsule_v2_permission_read", "/v2/capsules/permissions/read"},
    };
    return paths;
}

const std::map<std::string, std::string, std::less<>>& remoteCapsuleInputKinds() {
    static const std::map<std::string, std::string, std::less<>> kinds = {
        {"nimbra_capsule_v2_receipt", "receipt"},
        {"nimbra_capsule_v2_versions", "versions"},
        {"nimbra_capsule_v2_permissions", "permissions-query"},
        {"nimbra_capsule_v2_preview", "preview"},
        {"nimbra_capsule_v2_read", "read"},
        {"nimbra_capsule_v2_query", "query"},
        {"nimbra_capsule_v2_uses", "uses-query"},
        {"nimbra_capsule_v2_permission_read", "permission-read"},
    };
    return kinds;
}

Result<Value> remoteMaterialNormalize(std::string_view tool, const Value& input) {
    auto copy = TRY(remoteReputationInput(remoteMaterialContract(), tool, input));
    auto kind = remoteCapsuleInputKinds().find(tool);
    if (kind == remoteCapsuleInputKinds().end()) return copy;
    auto text = TRY(jstext::EncodeJSON(copy));
    return capsules::ParseRequestV2(kind->second, text);
}

Result<Value> NativeMaterials::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto body = TRY(remoteMaterialNormalize(tool, input));
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    if (tool == "nimbra_context_v2_get" || tool == "nimbra_context_v2_event") {
        const std::string* grant = body.findString("grantId");
        if (grant == nullptr) return fail("native_remote_input_invalid", 400);
        if (tool == "nimbra_context_v2_event") {
            std::string path = "/v2/context/" + *grant + "/events";
            body.object().erase(std::string("grantId"));
            return remoteSend(ctx, *runtime, path, body, "POST", scope);
        }
        const Value* metadata = body.find("metadataOnly");
        const bool only = metadata && metadata->isBool() && metadata->asBool();
        return remoteSend(ctx, *runtime, "/v2/context/" + *grant + (only ? "/metadata" : ""), std::nullopt, "GET",
                          scope);
    }
    auto path = remoteMaterialPaths().find(tool);
    if (path == remoteMaterialPaths().end()) return fail("native_remote_input_invalid", 400);
    return remoteSend(ctx, *runtime, path->second, body, "POST", scope);
}

void registerRemoteMaterialTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                 std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeMaterials>(NativeMaterials{std::move(runtime)});
    registerRemoteFamily(server, remoteMaterialContract(), "native_remote_input_invalid", remoteScriptArguments,
                         [component](const Context& ctx, std::string_view tool, const Value& input) {
                             return component->Call(ctx, tool, input);
                         });
}

}  // namespace nimbra::native
