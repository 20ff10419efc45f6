// The hub tools: one POST per call to the tool's fixed path, the normalised
// input as the body. No local state.
#include "native/remote/remote_hub.h"

#include <algorithm>
#include <set>

#include "jstext/jstext.h"
#include "native/tool/tool_families.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view remoteHubContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";

Result<Value> refused() { return fail(std::string(kRemoteInputInvalid), 400); }

// A contribution summary's fields: no entry twice (a non-text entry counts as
// the empty text) and both "eventType" and "actorId" named.
bool summaryFields(const Value* fields) {
    std::set<std::string> seen;
    if (fields && fields->isArray()) {
        for (const Value& entry : fields->array())
            if (!seen.insert(entry.isString() ? entry.string() : std::string()).second) return false;
    }
    return seen.contains("eventType") && seen.contains("actorId");
}

}  // namespace

const remoteContract& remoteHubContract() {
    static const remoteContract contract = remoteContract::load("hub", embedded::remoteHubContractDocument);
    return contract;
}

const std::map<std::string, std::string, std::less<>>& remoteHubPaths() {
    static const std::map<std::string, std::string, std::less<>> paths = {
        {"nimbra_hub_status", "/v2/hubs/status"},
        {"nimbra_hub_query", "/v2/hubs/query"},
        {"nimbra_hub_read", "/v2/hubs/read"},
        {"nimbra_hub_events", "/v2/hubs/events"},
        {"nimbra_hub_manage", "/v2/hubs/manage"},
        {"nimbra_hub_memberships", "/v2/hubs/memberships"},
        {"nimbra_hub_intake", "/v2/hubs/intake"},
        {"nimbra_hub_receipt", "/v2/hubs/receipt"},
        {"nimbra_hub_peering_party", "/v2/hubs/peering/party"},
        {"nimbra_hub_peering_connections", "/v2/hubs/peering/connections"},
        {"nimbra_hub_peering_sources", "/v2/hubs/peering/sources"},
        {"nimbra_hub_peering_events", "/v2/hubs/peering/events"},
        {"nimbra_hub_peering_read", "/v2/hubs/peering/read"},
        {"nimbra_hub_peering_list", "/v2/hubs/peering/list"},
        {"nimbra_hub_peering_preview", "/v2/hubs/peering/preview"},
        {"nimbra_hub_peering_query", "/v2/hubs/peering/query"},
        {"nimbra_hub_peering_receipt", "/v2/hubs/peering/receipt"},
    };
    return paths;
}

Result<Value> remoteHubNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteHubContract().find(tool);
    auto path = remoteHubPaths().find(tool);
    if (entry == nullptr || path == remoteHubPaths().end() || path->second.empty()) return refused();
    auto text = TRY(protocol::Encode(input));
    auto copy = jstext::DecodeJSON(text);
    if (!copy || !copy->isObject()) return refused();
    remoteDefaults(entry->schema, *copy);
    TRY(remoteValidate(entry->compiled, *copy, kRemoteInputInvalid));
    if (tool == "nimbra_hub_peering_sources") {
        const std::string* kind = copy->findString("kind");
        const bool proof = kind && *kind == "ci-proof-v2";
        if (proof == (copy->find("parentId") != nullptr)) return refused();
    }
    if (const Value* source = copy->find("source"); source && source->isAnyObject()) {
        const std::string* kind = source->findString("kind");
        if (kind && *kind == "contribution-summary" && !summaryFields(source->find("fields"))) return refused();
    }
    return std::move(*copy);
}

Result<Value> NativeHubs::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto body = TRY(remoteHubNormalize(tool, input));
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    return remoteSend(ctx, *runtime, remoteHubPaths().find(tool)->second, body, "POST", scope);
}

void registerRemoteHubTools(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeHubs>(NativeHubs{std::move(runtime)});
    registerRemoteFamily(server, remoteHubContract(), kRemoteInputInvalid,
                         remoteJSONArguments(std::string(kRemoteInputInvalid)),
                         [component](const Context& ctx, std::string_view tool, const Value& input) {
                             return component->Call(ctx, tool, input);
                         });
}

}  // namespace nimbra::native
