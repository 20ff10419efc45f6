// The full tool server: its identity, the runtime tools it serves, the
// registration table with its conditions and combined stop, and the refusals
// of its construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "identityformat/sign.h"
#include "native/personal/personal_summary_store.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

// The full server's tools in the order it lists them, kept with the snapshots.
std::vector<std::string> fullServerToolNames() {
    std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/tests/toolsnaps/full_server_tools.txt");
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

using protocol::Value;

using test::configurationFor;
using test::kEndpoint;

InteractionArtifact artifact(std::string html) {
    std::string digest = identityformat::Digest(html);
    return InteractionArtifact{
        .URI = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html", .HTML = std::move(html), .SHA256 = digest};
}

class FullServer : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = *NewStore(dir_.path(), kEndpoint);
        auto runtime = NewRuntime(*store_, configurationFor(dir_.path()));
        ASSERT_TRUE(runtime) << runtime.error().text();
        runtime_ = *runtime;
        auto server = NewRuntimeToolServer(*store_, runtime_, {});
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
    }
    void TearDown() override {
        if (server_) server_->Close();
        runtime_->Close();
    }
    static std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }
    static std::string line(const Value& result) {
        const auto& content = result.find("content")->array();
        return content.empty() ? "" : *content[0].findString("text");
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
};

TEST_F(FullServer, ServesTheRuntimeToolsBeforeTheLocalTools) {
    // Declared as carrying the whole table, so that it lists every tool.
    const char* capabilities = R"({"experimental":{"nimbra/wholeToolTable":{}}})";
    native::testing::TestClient client(server_->server(), "2025-06-18", capabilities);
    auto init = client.request("initialize", std::string(R"({"protocolVersion":"2025-06-18","capabilities":)") +
                                                 capabilities + R"(,"clientInfo":{"name":"t","version":"1"}})");
    const Value* result = init.find("result");
    EXPECT_EQ(*result->find("serverInfo")->findString("name"), "nimbra-native-v2");
    EXPECT_EQ(*result->find("serverInfo")->findString("version"), kBuildVersion);
    EXPECT_EQ(result->findString("instructions")->size(), 330u);
    std::vector<std::string> names;
    Value listed = client.listTools();
    for (const auto& t : listed.find("tools")->array()) names.push_back(*t.findString("name"));
    EXPECT_EQ(names, fullServerToolNames());
}

TEST_F(FullServer, RuntimeToolsTakeNoArguments) {
    native::testing::TestClient client(server_->server());
    for (const char* tool : {"nimbra_native_discovery", "nimbra_native_status", "nimbra_native_connect",
                             "nimbra_native_account_connect", "nimbra_native_disconnect"}) {
        for (const char* args : {R"({"x":1})", R"({"nimbraId":""})", "[]"}) {
            Value answer = client.call(tool, args);
            EXPECT_EQ(structured(answer), R"({"error":"native_input_invalid"})") << tool << " " << args;
            EXPECT_TRUE(answer.find("isError")->asBool());
        }
    }
}

TEST_F(FullServer, RuntimeToolsAnswerForADisconnectedRuntime) {
    test::writeFile(dir_ / "nimbra-id.json", R"({"id":"XQID1"})");
    native::testing::TestClient client(server_->server());
    Value status = client.call("nimbra_native_status", "{}");
    EXPECT_EQ(line(status), "暂未连接服务。");
    EXPECT_EQ(*status.find("structuredContent")->find("identity"), Value("XQID1"));
    EXPECT_EQ(*status.find("structuredContent")->find("access"),
              *protocol::Parse(R"({"kind":"service","state":"disconnected"})"));

    EXPECT_EQ(structured(client.call("nimbra_native_account_connect", "{}")),
              R"({"error":"native_account_link_official_service_required"})");
    // A first use needs an identity whose genesis proof certifies its number.
    EXPECT_EQ(structured(client.call("nimbra_native_connect", "{}")),
              R"({"error":"native_identity_selection_invalid"})");
    // Discovery reads the manifest of a service whose name does not resolve:
    // the public fetch fails without a code.
    EXPECT_EQ(structured(client.call("nimbra_native_discovery", nullptr)), R"({"error":"internal_error"})");

    EXPECT_EQ(structured(client.call("nimbra_native_disconnect", nullptr)),
              R"({"connected":false,"remoteBindingRevoked":false})");
    status = client.call("nimbra_native_status", "{}");
    EXPECT_EQ(*status.find("structuredContent")->find("connectionChoice"),
              *protocol::Parse(R"({"revision":1,"enabled":false,"subjectId":null,"deviceId":null})"));
}

TEST_F(FullServer, ChoiceTokensBelongToTheServerThatIssuedThem) {
    auto local = newLocalToolServer(*store_);
    ASSERT_TRUE(local);
    std::string token = server_->tools().token("nonce");
    EXPECT_TRUE(server_->tools().verify(token).second);
    EXPECT_FALSE((*local)->tools().verify(token).second);
}

TEST(FullServerConstruction, RefusesARuntimeOfAnotherStoreAndMoreThanOneArtifact) {
    test::TempDir dir;
    test::TempDir other;
    auto store = *NewStore(dir.path(), kEndpoint);
    auto runtime = *NewRuntime(store, configurationFor(dir.path()));
    EXPECT_EQ(NewRuntimeToolServer(store, nullptr, {}).error().code(), "native_runtime_invalid");
    EXPECT_EQ(NewRuntimeToolServer(*NewStore(other.path(), kEndpoint), runtime, {}).error().code(),
              "native_runtime_invalid");
    EXPECT_EQ(NewRuntimeToolServer(*NewStore(dir.path(), "https://other.test"), runtime, {}).error().code(),
              "native_runtime_invalid");
    auto two = NewRuntimeToolServer(store, runtime, {artifact("<p>a</p>"), artifact("<p>b</p>")});
    EXPECT_EQ(two.error().code(), "panel_artifact_required");
    EXPECT_EQ(two.error().status(), 400);
    runtime->Close();
}

TEST(FullServerConstruction, AnInvalidArtifactStopsWhatWasStarted) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), kEndpoint);
    auto runtime = *NewRuntime(store, configurationFor(dir.path()));
    InteractionArtifact changed = artifact("<p>a</p>");
    changed.HTML = "<p>b</p>";
    auto server = NewRuntimeToolServer(store, runtime, {changed});
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code(), "panel_artifact_required");
    // The families registered before the panel were stopped: the reminder
    // component detached itself, so a rebuild can attach a new one.
    EXPECT_TRUE(NativePersonalSummaries::of(*runtime).closed());
    auto rebuilt = NewRuntimeToolServer(store, runtime, {artifact("<p>a</p>")});
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    (*rebuilt)->Close();
    runtime->Close();
}

const std::vector<std::string_view> kRegistrationOrder = {
    "NewNativeA2a",
    "registerNativeA2aTools",
    "registerNativeA2aWorkTools",
    "NewNativeWorkerHost",
    "registerNativeWorkerTools",
    "registerRuntimeTools",
    "registerUploadTools",
    "registerNativeUploadPreviewTools",
    "registerIdentityControlTools",
    "registerCommandTools",
    "registerRemoteChatTools",
    "registerRemoteCommunityTools",
    "registerNavigationTools",
    "registerNativeReferenceTools",
    "registerNativeAuthorizationTool",
    "registerRemoteBusinessTools",
    "registerRemoteBusinessTools",
    "registerRemoteBusinessTools",
    "registerRemoteSummaryDomainTools",
    "registerRemoteSummaryDomainTools",
    "registerRemoteCommentTools",
    "registerRemoteHubTools",
    "registerRemoteIdentityGroupTools",
    "registerRemoteMaterialTools",
    "registerRemoteReputationTools",
    "registerRemoteCITools",
    "registerRemoteContactsTools",
    "registerRemoteInformationTools",
    "registerRemoteWatchTools",
    "registerExtendedRemoteTools",
    "registerNativeBookmarkTool",
    "registerNativeWorkSelectionTools",
    "registerWorkContinuationTools",
    "registerNativeIdentityGroupTools",
    "registerPersonalSummaryTools",
    "registerNativeCapsuleWorkTools",
    "registerNativeTrustTools",
    "registerNativeContactWorkTools",
    "registerNativeWatchTools",
    "registerNativeHelpTools",
    "registerNativeWebHandoffTools",
    "registerNativeHostNotificationTools",
    "RegisterInteractionApps",
    "registerNativePanelTools",
};

const std::vector<std::string_view> kStopOrder = {
    "registerNativePanelTools",     "registerNativeHostNotificationTools",
    "registerNativeWatchTools",     "registerNativeWebHandoffTools",
    "registerNativeHelpTools",      "registerNativeContactWorkTools",
    "registerNativeTrustTools",     "registerNativeCapsuleWorkTools",
    "registerPersonalSummaryTools", "registerNativeIdentityGroupTools",
    "registerNativeWorkerTools",    "registerNativeA2aWorkTools",
    "registerNativeA2aTools",
};

TEST(FullServerTable, RegistersInTheFixedOrderAndStopsInTheCombinedOrder) {
    const auto& rows = fullServerFamilies();
    std::vector<std::string_view> names;
    std::vector<std::pair<int, std::string_view>> stops;
    for (const auto& row : rows) {
        names.push_back(row.registration);
        if (row.stopOrder >= 0) stops.emplace_back(row.stopOrder, row.registration);
    }
    EXPECT_EQ(names, kRegistrationOrder);
    std::sort(stops.begin(), stops.end());
    std::vector<std::string_view> stopNames;
    for (const auto& [_, name] : stops) stopNames.push_back(name);
    EXPECT_EQ(stopNames, kStopOrder);
}

// The real table with recording rows in place of the families.
class RecordedTable : public ::testing::Test {
protected:
    std::vector<fullServerFamily> recorded(std::string_view failing = {}) {
        std::vector<fullServerFamily> rows;
        for (const auto& row : fullServerFamilies()) {
            fullServerFamily copy = row;
            std::string_view name = row.registration;
            copy.run = [this, name, failing](fullServerBuild&) -> Result<stopFunction> {
                ran.emplace_back(name);
                if (name == failing) return fail("panel_artifact_required", 400);
                return stopFunction([this, name] { stopped.emplace_back(name); });
            };
            rows.push_back(std::move(copy));
        }
        return rows;
    }
    std::shared_ptr<Runtime> runtime(std::optional<Value> workerPacks) {
        Configuration c = configurationFor(dir_.path());
        c.workerPacks = std::move(workerPacks);
        return *newRuntimeOn(*NewStore(dir_.path(), kEndpoint), c, std::make_shared<test::FakeConnection>());
    }

    test::TempDir dir_;
    mcp::Server server_{mcp::Implementation{.name = "t", .version = "1"}};
    std::vector<std::string_view> ran;
    std::vector<std::string_view> stopped;
};

TEST_F(RecordedTable, WorkerAndPanelRowsRunOnlyUnderTheirConditions) {
    auto tools = *newToolRuntime(*NewStore(dir_.path(), kEndpoint));
    InteractionArtifact page = artifact("<p>a</p>");
    struct Case {
        const char* name;
        std::optional<Value> workerPacks;
        const InteractionArtifact* artifact;
        std::vector<std::string_view> extra;
    };
    const Case cases[] = {
        {"neither", std::nullopt, nullptr, {}},
        {"workers, even null", Value(), nullptr, {"NewNativeWorkerHost", "registerNativeWorkerTools"}},
        {"artifact", std::nullopt, &page, {"RegisterInteractionApps", "registerNativePanelTools"}},
    };
    const std::vector<std::string_view> conditional = {"NewNativeWorkerHost", "registerNativeWorkerTools",
                                                       "RegisterInteractionApps", "registerNativePanelTools"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        fullServerBuild build{
            .server = server_, .tools = tools, .runtime = runtime(c.workerPacks), .artifact = c.artifact};
        auto stop = registerFullServerFamilies(build, recorded());
        ASSERT_TRUE(stop);
        std::vector<std::string_view> expected;
        for (auto name : kRegistrationOrder)
            if (std::find(conditional.begin(), conditional.end(), name) == conditional.end() ||
                std::find(c.extra.begin(), c.extra.end(), name) != c.extra.end())
                expected.push_back(name);
        EXPECT_EQ(ran, expected);
        EXPECT_EQ(build.presentation.Meta.has_value(), c.artifact != nullptr);
    }
}

TEST_F(RecordedTable, TheCombinedStopRunsInItsOwnOrder) {
    auto tools = *newToolRuntime(*NewStore(dir_.path(), kEndpoint));
    InteractionArtifact page = artifact("<p>a</p>");
    fullServerBuild build{.server = server_, .tools = tools, .runtime = runtime(Value()), .artifact = &page};
    auto stop = registerFullServerFamilies(build, recorded());
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stopped.empty());
    (*stop)();
    EXPECT_EQ(stopped, kStopOrder);
    EXPECT_EQ(*protocol::Encode(*build.presentation.Meta),
              R"({"ui":{"resourceUri":")" + page.URI + R"("},"ui/resourceUri":")" + page.URI + R"("})");
}

TEST_F(RecordedTable, AFailingRowStopsWhatWasRegisteredBeforeIt) {
    auto tools = *newToolRuntime(*NewStore(dir_.path(), kEndpoint));
    InteractionArtifact page = artifact("<p>a</p>");
    fullServerBuild build{.server = server_, .tools = tools, .runtime = runtime(std::nullopt), .artifact = &page};
    auto stop = registerFullServerFamilies(build, recorded("RegisterInteractionApps"));
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().code(), "panel_artifact_required");
    EXPECT_EQ(ran.back(), "RegisterInteractionApps");
    EXPECT_EQ(stopped,
              (std::vector<std::string_view>{
                  "registerNativeHostNotificationTools", "registerNativeWatchTools", "registerNativeWebHandoffTools",
                  "registerNativeHelpTools", "registerNativeContactWorkTools", "registerNativeTrustTools",
                  "registerNativeCapsuleWorkTools", "registerPersonalSummaryTools", "registerNativeIdentityGroupTools",
                  "registerNativeA2aWorkTools", "registerNativeA2aTools"}));

    ran.clear();
    stopped.clear();
    stop = registerFullServerFamilies(build, recorded("NewNativeA2a"));
    ASSERT_FALSE(stop);
    EXPECT_EQ(ran, (std::vector<std::string_view>{"NewNativeA2a"}));
    EXPECT_TRUE(stopped.empty());
}

TEST(BusinessSelectors, SplitTheContractIntoTasksFactsAndProjects) {
    struct Case {
        const char* tool;
        bool task, facts, project;
    };
    const Case cases[] = {
        {"nimbra_task_v2_get", true, false, false},
        {"nimbra_tasks_v2_query", true, false, false},
        {"nimbra_participation_v2_event", true, false, false},
        {"nimbra_task_material_status", true, false, false},
        {"nimbra_project_v2_list", false, false, true},
        {"nimbra_fact_v2_get", false, true, false},
        {"nimbra_tasks_query", false, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remoteTaskSelected(c.tool), c.task) << c.tool;
        EXPECT_EQ(remoteFactsSelected(c.tool), c.facts) << c.tool;
        EXPECT_EQ(remoteProjectSelected(c.tool), c.project) << c.tool;
    }
}

}  // namespace
}  // namespace nimbra::native
