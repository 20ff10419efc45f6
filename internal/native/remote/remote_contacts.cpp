// The contact and recruitment tools: reads by GET, queries and writes by POST
// of the checked input; the recruitment query checked as the service checks
// it. No local state.
#include "native/remote/remote_contacts.h"

#include "native/tool/tool_families.h"
#include "native/remote/remote_input.h"
#include "native/remote/remote_selected.h"

namespace nimbra::embedded {
extern const std::string_view remoteContactsContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

struct contactRequest {
    std::string path;
    std::string method;
    bool body = false;
};

// The member's text; the schema has made every member used here a text.
std::string member(const Value& input, std::string_view name) {
    const std::string* text = input.findString(name);
    return text ? *text : std::string();
}

std::optional<contactRequest> request(std::string_view tool, const Value& input) {
    if (tool == "nimbra_contacts_v2_query") return contactRequest{"/v2/contacts/query", "POST", true};
    if (tool == "nimbra_contact_v2_get") return contactRequest{"/v2/contacts/" + member(input, "contactId"), "GET"};
    if (tool == "nimbra_contact_v2_event") return contactRequest{"/v2/contacts", "POST", true};
    if (tool == "nimbra_recruitment_v2_query") return contactRequest{"/v2/recruitment/query", "POST", true};
    if (tool == "nimbra_recruitment_v2_get")
        return contactRequest{"/v2/recruitment/" + member(input, "recruitmentId"), "GET"};
    if (tool == "nimbra_recruitment_v2_receipt")
        return contactRequest{"/v2/recruitment/" + member(input, "recruitmentId") +
                                  "/receipt?operationId=" + remoteFormEscape(member(input, "operationId")) +
                                  "&payloadHash=" + remoteFormEscape(member(input, "payloadHash")),
                              "GET"};
    if (tool == "nimbra_recruitment_v2_event") return contactRequest{"/v2/recruitment", "POST", true};
    return std::nullopt;
}

}  // namespace

const remoteContract& remoteContactsContract() {
    static const remoteContract contract =
        remoteContract::load("contacts and recruitment", embedded::remoteContactsContractDocument);
    return contract;
}

Result<Value> NativeContacts::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    Value checked = TRY(remoteSelectedInput(remoteContactsContract(), tool, input));
    auto chosen = request(tool, checked);
    if (!chosen) return fail("native_remote_input_invalid", 400);
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    std::optional<Value> body;
    if (chosen->body) body = std::move(checked);
    return remoteSend(ctx, *runtime, chosen->path, body, chosen->method, scope);
}

void registerRemoteContactsTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeContacts>(NativeContacts{std::move(runtime)});
    registerSelectedRemoteTools(
        server, std::move(tools), remoteContactsContract(),
        [component](const Context& ctx, std::string_view tool, const Value& input, const std::optional<ChoiceScope>&) {
            return component->Call(ctx, tool, input);
        });
}

}  // namespace nimbra::native
