// The contact, recruitment and information tools against the service double:
// registration, the request of each tool, the package checks on every pass,
// the receipt's query rule, lost answers, and the review path of a selected
// tool whose entry asks for the person's choice.
#include "native/remote/remote_contacts.h"

#include <set>

#include "native/choice/choice_copy.h"
#include "native/remote/remote_double_fixture.h"
#include "native/remote/remote_information.h"
#include "native/remote/remote_selected.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

#define U "123e4567-e89b-42d3-a456-426614174000"
#define UPPER "123E4567-E89B-42D3-A456-426614174000"
#define SUBJECT "XQID0123456789ABCDEFGHIJKLMNOPQR"
#define HASH "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

void registerBoth(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
    registerRemoteContactsTools(server, tools, runtime);
    registerRemoteInformationTools(server, tools, runtime);
}

class RemoteContacts : public testing::RemoteFamilyFixture {
protected:
    RemoteContacts() : RemoteFamilyFixture(registerBoth, {"/v2/contacts", "/v2/recruitment", "/v2/information/"}) {}
};

const std::string kConsent = R"({"consentId":")" U R"(","payloadJson":"{\"kind\":\"x\"}"})";
const std::string kProject = R"({"kind":"project","projectId":")" U R"("})";
const std::string kHonor = R"({"ruleId":"core","ruleVersion":"2","subjectId":")" SUBJECT R"("})";
const std::string kHonorSent =
    R"({"includeSimulation":false,"limit":8,"ruleId":"core","ruleVersion":"2","subjectId":")" SUBJECT R"("})";
const std::string kPlan = R"({"purpose":" weekly ","expiresAt":1900000000,"sources":[{"key":"h","source":)"
                          R"({"kind":"honor","request":)" +
                          kHonor + "}}]}";
const std::string kPlanSent = R"({"expiresAt":1900000000,"purpose":"weekly","report":{"mode":"changes"},)"
                              R"("sources":[{"key":"h","source":{"kind":"honor","request":)" +
                              kHonorSent + "}}]}";

TEST_F(RemoteContacts, RegistersBothFamiliesInNameOrderWithWritesMarked) {
    std::vector<std::string> names;
    std::vector<bool> readOnly;
    const Value listed = client_->listTools();
    for (const Value& tool : listed.find("tools")->array()) {
        names.push_back(tool.find("name")->string());
        readOnly.push_back(tool.find("annotations")->find("readOnlyHint")->asBool());
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "nimbra_contact_v2_event", "nimbra_contact_v2_get", "nimbra_contacts_v2_query",
                         "nimbra_recruitment_v2_event", "nimbra_recruitment_v2_get", "nimbra_recruitment_v2_query",
                         "nimbra_recruitment_v2_receipt", "nimbra_information_query", "nimbra_information_watch_change",
                         "nimbra_information_watch_check", "nimbra_information_watch_events",
                         "nimbra_information_watch_receipt", "nimbra_information_watches"}));
    EXPECT_EQ(readOnly,
              (std::vector<bool>{false, true, true, false, true, true, true, true, false, false, true, true, true}));
    for (const remoteContract* contract : {&remoteContactsContract(), &remoteInformationContract()})
        for (const auto& [tool, entry] : contract->entries()) EXPECT_FALSE(entry.needsChoice) << tool;
}

TEST_F(RemoteContacts, EachToolSendsItsRequest) {
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        std::string path;
        std::string body;  // exactly as sent; empty for a GET
    } cases[] = {
        {"nimbra_contacts_v2_query", "{}", "POST", "/v2/contacts/query", R"({"direction":"both","limit":20})"},
        {"nimbra_contacts_v2_query", R"({"after":")" U R"(","direction":"incoming","limit":100})", "POST",
         "/v2/contacts/query", R"({"after":")" U R"(","direction":"incoming","limit":100})"},
        {"nimbra_contact_v2_get", R"({"contactId":")" UPPER R"("})", "GET", "/v2/contacts/" UPPER, ""},
        {"nimbra_contact_v2_event", kConsent, "POST", "/v2/contacts", kConsent},
        {"nimbra_recruitment_v2_query", R"({"context":)" + kProject + "}", "POST", "/v2/recruitment/query",
         R"({"after":null,"context":)" + kProject + R"(,"limit":20,"view":"discover"})"},
        {"nimbra_recruitment_v2_query",
         R"({"view":"managed","limit":5,"after":"c1","context":{"kind":"ephemeral","title":" Parser ","functions":["backend"]}})",
         "POST", "/v2/recruitment/query",
         R"({"after":"c1","context":{"functions":["backend"],"kind":"ephemeral","technologies":[],"title":"Parser"},)"
         R"("limit":5,"view":"managed"})"},
        {"nimbra_recruitment_v2_get", R"({"recruitmentId":")" UPPER R"("})", "GET", "/v2/recruitment/" UPPER, ""},
        {"nimbra_recruitment_v2_receipt",
         R"({"recruitmentId":")" U R"(","operationId":")" U R"(","payloadHash":")" HASH R"("})", "GET",
         "/v2/recruitment/" U "/receipt?operationId=" U "&payloadHash=" HASH, ""},
        {"nimbra_recruitment_v2_event", kConsent, "POST", "/v2/recruitment", kConsent},
        {"nimbra_information_watch_change",
         R"({"operationId":")" U R"(","watchId":")" U R"(","expectedRevision":0,"action":"start","plan":)" + kPlan +
             "}",
         "POST", "/v2/information/watches/command",
         R"({"action":"start","expectedRevision":0,"operationId":")" U R"(","plan":)" + kPlanSent +
             R"(,"watchId":")" U R"("})"},
        {"nimbra_information_watch_change",
         R"({"operationId":")" U R"(","watchId":")" U R"(","expectedRevision":4,"action":"pause"})", "POST",
         "/v2/information/watches/command",
         R"({"action":"pause","expectedRevision":4,"operationId":")" U R"(","watchId":")" U R"("})"},
        {"nimbra_information_watches", "{}", "POST", "/v2/information/watches/list",
         R"({"activeOnly":false,"limit":10})"},
        {"nimbra_information_watch_receipt", R"({"operationId":")" UPPER R"(","requestHash":")" HASH R"("})", "POST",
         "/v2/information/watches/receipt", R"({"operationId":")" UPPER R"(","requestHash":")" HASH R"("})"},
        {"nimbra_information_watch_check", R"({"watchId":")" U R"(","expectedRevision":2})", "POST",
         "/v2/information/watches/check", R"({"expectedRevision":2,"watchId":")" U R"("})"},
        {"nimbra_information_watch_events", R"({"watchId":")" U R"("})", "POST", "/v2/information/watches/events",
         R"({"watchId":")" U R"("})"},
    };
    // The double keeps contacts; these cases check only the wire forms, so
    // the contact read and the event are answered as seeded.
    double_->control("/control/answer", R"({"method":"GET","path":"/v2/contacts/)" UPPER R"(","json":{}})");
    double_->control("/control/answer", R"({"method":"POST","path":"/v2/contacts","json":{}})");
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.tool);
        clearLog();
        Value result = client_->call(c.tool, c.arguments.c_str());
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), c.method) << c.tool;
        EXPECT_EQ(calls[0].find("path")->string(), c.path) << c.tool;
        EXPECT_EQ(body(calls[0]), c.body) << c.tool;
    }
    EXPECT_EQ(covered.size(), 12u);
}

TEST_F(RemoteContacts, AnInformationQueryArrivesInCanonicalForm) {
    const std::string arguments =
        R"({"purpose":"\u3000 release status \ufeff","queryId":")" HASH R"(","sources":[)"
        R"({"key":"tasks","source":{"kind":"search","request":{"query":{"limit":5,"query":"  fix  "},"type":"task"}}},)"
        R"({"key":"ref","source":{"kind":"reference","request":{"ref":{"version":")" HASH
        R"(","id":"r1"},"search":{"type":"task","query":{}}}}},)"
        R"({"key":"honor","source":{"kind":"honor","request":)" +
        kHonor + "}}]}";
    Value result = client_->call("nimbra_information_query", arguments.c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].find("path")->string(), "/v2/information/query");
    EXPECT_EQ(
        body(calls[0]),
        R"({"purpose":"release status","queryId":")" HASH R"(","sources":[)"
        R"({"key":"tasks","source":{"kind":"search","request":{"type":"task","query":{"view":"open","query":"fix","limit":5}}}},)"
        R"({"key":"ref","source":{"kind":"reference","request":{"search":{"type":"task","query":{"view":"open","query":"","limit":8}},)"
        R"("ref":{"id":"r1","version":")" HASH R"("}}}},)"
        R"({"key":"honor","source":{"kind":"honor","request":)" +
            kHonorSent + "}}]}");
}

TEST_F(RemoteContacts, PackageRefusalsAnswerTheFamilysCodeAndSendNothing) {
    const struct {
        const char* tool;
        std::string arguments;
    } refused[] = {
        // the search check refuses the source
        {"nimbra_information_query",
         R"({"purpose":"p","sources":[{"key":"s","source":{"kind":"search","request":{"type":"task","query":{"limit":0}}}}]})"},
        {"nimbra_information_query", R"({"purpose":"p","sources":[{"key":"s","source":{"kind":"honor","request":)" +
                                         kHonor + R"(}},{"key":"s","source":{"kind":"honor","request":)" + kHonor +
                                         "}}]}"},
        {"nimbra_information_query",
         R"({"purpose":" \u3000 ","sources":[{"key":"s","source":{"kind":"honor","request":)" + kHonor + "}}]}"},
        {"nimbra_information_watch_change",
         R"({"operationId":")" U R"(","watchId":")" U
         R"(","expectedRevision":0,"action":"start","plan":{"purpose":"p",)"
         R"("expiresAt":1,"sources":[{"key":"h","source":{"kind":"honor","request":)" +
             kHonor + R"(}}],"report":{"mode":"daily","utcMinute":1440}}})"},
        {"nimbra_information_watch_check", R"({"watchId":")" U R"(","expectedRevision":0})"},
        {"nimbra_recruitment_v2_query", "{}"},
        {"nimbra_recruitment_v2_query", R"({"context":{"kind":"ephemeral","title":"  ","functions":["a"]}})"},
    };
    for (const auto& c : refused) {
        Value result = client_->call(c.tool, c.arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << c.tool;
        EXPECT_EQ(structured(result), R"({"error":"native_remote_input_invalid"})") << c.tool << " " << c.arguments;
    }
    EXPECT_TRUE(sent().empty());
    auto direct = remoteSelectedInput(remoteInformationContract(), "nimbra_information_query",
                                      *protocol::Parse(R"({"purpose":"p","sources":[]})"));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code(), "native_remote_input_invalid");
    EXPECT_EQ(direct.error().status(), 400);
}

TEST_F(RemoteContacts, TheReceiptQueryTakesOnlyLowerCaseIdentifiers) {
    const std::string upper =
        R"({"recruitmentId":")" U R"(","operationId":")" UPPER R"(","payloadHash":")" HASH R"("})";
    Value result = client_->call("nimbra_recruitment_v2_receipt", upper.c_str());
    EXPECT_EQ(structured(result), R"({"error":"native_api_path_invalid","mayNeedReceiptReconciliation":false})");
    const std::string upperRecruitment =
        R"({"recruitmentId":")" UPPER R"(","operationId":")" U R"(","payloadHash":")" HASH R"("})";
    result = client_->call("nimbra_recruitment_v2_receipt", upperRecruitment.c_str());
    EXPECT_EQ(structured(result), R"({"error":"native_api_path_invalid","mayNeedReceiptReconciliation":false})");
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteContacts, LostWritesAskForReconciliationAndReadsDoNot) {
    expectLostAnswers({
        {"nimbra_information_watch_change",
         R"({"operationId":")" U R"(","watchId":")" U R"(","expectedRevision":1,"action":"end"})",
         "/v2/information/watches/command", true},
        {"nimbra_recruitment_v2_event", kConsent, "/v2/recruitment", true},
        {"nimbra_information_watches", "{}", "/v2/information/watches/list", false},
    });
}

TEST_F(RemoteContacts, ComponentsRefuseWithoutRuntimeOrForAnUnknownTool) {
    const Value input(Object{{"watchId", Value(U)}});
    auto contacts = NativeContacts{}.Call(Context::background(), "nimbra_contact_v2_get", input);
    auto information = NativeInformation{}.Call(Context::background(), "nimbra_information_watch_events", input);
    for (const auto* r : {&contacts, &information}) {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().code(), "native_runtime_unavailable");
        EXPECT_EQ(r->error().status(), 503);
    }
    auto unknown = NativeInformation{runtime_}.Call(Context::background(), "nimbra_contact_v2_get",
                                                    Value(Object{{"contactId", Value(U)}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "native_remote_input_invalid");
    EXPECT_EQ(remoteInformationPaths().size(), 6u);
}

// A selected tool whose entry needs the person's choice: the watch-control
// read, checked by its package, run under the scope the person chose.
TEST_F(RemoteContacts, AToolThatNeedsAChoiceRunsOnlyAfterItUnderTheChosenScope) {
    static const remoteContract contract = *remoteContract::parse(
        R"({"nimbra_watch_control_read":{"description":"Read one room watch.","write":false,"needsChoice":true,)"
        R"("schema":{"type":"object","properties":{"watchId":{"type":"string","format":"uuid"}},)"
        R"("required":["watchId"],"additionalProperties":false}}})");
    auto tools = *newToolRuntime(*NewStore(dir_.path(), double_->endpoint()));
    mcp::Server server{mcp::Implementation{.name = "test", .version = "1"}};
    std::vector<std::optional<ChoiceScope>> runs;
    registerSelectedRemoteTools(server, tools, contract,
                                [&](const Context& ctx, std::string_view, const Value& input,
                                    const std::optional<ChoiceScope>& chosen) -> Result<Value> {
                                    runs.push_back(chosen);
                                    if (!chosen) return fail("no_scope", 500);
                                    return remoteSend(ctx, *runtime_, "/v2/information/watches/events", input, "POST",
                                                      *chosen);
                                });
    std::string answer = "decline";
    std::vector<std::string> asked;
    testing::TestClient client(server, "2025-06-18", R"({"elicitation":{"form":{}}})");
    client.onRequest([&](const std::string&, const Value& params) {
        asked.push_back(*params.findString("message"));
        Object reply{{"action", Value(answer)}};
        if (answer == "accept") reply.insert_or_assign("content", Value(Object{{"confirm", true}}));
        return Value(Object{{"result", Value(std::move(reply))}});
    });

    Value declined = client.call("nimbra_watch_control_read", R"({"watchId":")" U R"("})");
    EXPECT_EQ(structured(declined), R"({"sideEffect":false,"state":"declined"})");
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].starts_with(userChoiceTitle("nimbra_watch_control_read", Value(Object{})))) << asked[0];

    answer = "accept";
    Value accepted = client.call("nimbra_watch_control_read", R"({"watchId":")" U R"("})");
    EXPECT_FALSE(accepted.find("isError")) << structured(accepted);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(runs[0]);
    auto current = choiceScope(Context::background(), runtime_->store());
    ASSERT_TRUE(current);
    EXPECT_EQ(*runs[0], *current);
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(body(calls[0]), R"({"watchId":")" U R"("})");

    // The package check runs before the person is asked.
    Value refused = client.call("nimbra_watch_control_read", R"({"watchId":"00000000-0000-0000-0000-00000000000g"})");
    EXPECT_TRUE(refused.find("isError"));
    EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace nimbra::native
