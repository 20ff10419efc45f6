// The local work panel over a full tool server with a page: the resource and
// the tools' app metadata, the component result that keeps private bodies in
// _meta, the views' snapshots and the changes made as the person's choice of
// the existing tools.
#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/choice/tool_runtime.h"
#include "native/history/history_capture.h"
#include "native/initialization/initialization_local.h"
#include "native/panel/panel_component.h"
#include "native/panel/panel_tools.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/upload/upload_settings.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

constexpr const char* kPage = "<!doctype html><title>panel</title>\n";
constexpr const char* kForm = R"({"elicitation":{"form":{}}})";
constexpr const char* kWorkTitle = "Quarterly ledger migration";

InteractionArtifact page(std::string html = kPage) {
    std::string digest = identityformat::Digest(html);
    return InteractionArtifact{
        .URI = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html", .HTML = std::move(html), .SHA256 = digest};
}

std::string encoded(const Value& v) { return *protocol::Encode(v); }
// A JSON text with its members in the order the test client reads them.
std::string sorted(const std::string& json) { return *protocol::Encode(*protocol::Parse(json)); }

// The local panel's private body of a result.
const Value& body(const Value& result) {
    static const Value none;
    const Value* meta = result.find("_meta");
    const Value* local = meta ? meta->find("nimbraLocalWork") : nullptr;
    return local ? *local : none;
}

class LocalPanel : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = *NewStore(dir_.path(), test::kEndpoint);
        if (initialized()) {
            auto made = InitializeFromCommandLine(ctx_, *store_);
            ASSERT_TRUE(made) << made.error().text();
            owner_ = *made->identity.findString("id");
        }
        runtime_ = *NewRuntime(*store_, test::configurationFor(dir_.path()));
        auto server = NewRuntimeToolServer(*store_, runtime_, {page()});
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
        client_ = std::make_unique<native::testing::TestClient>(server_->server(), "2025-06-18", kForm);
        client_->onRequest([this](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            asked_.push_back(*params.findString("message"));
            return Value(Object{
                {"result", Value(Object{{"action", Value(answer_)}, {"content", Value(Object{{"confirm", true}})}})}});
        });
    }
    void TearDown() override {
        client_.reset();
        if (server_) server_->Close();
        runtime_->Close();
    }
    virtual bool initialized() const { return true; }

    Value call(const std::string& tool, const std::string& args = "{}") { return client_->call(tool, args.c_str()); }

    std::string observeWork(const std::string& session, const std::string& title) {
        WorkObservationInput input{
            .host = "codex",
            .sessionId = session,
            .sourceId = "src-" + session,
            .kind = "message",
            .title = title,
            .source = WorkSource{.kind = "host-event", .messageId = "m1"},
            .content = WorkContent{.excerpt = "private excerpt", .retained = "excerpt", .availableFromHost = true},
        };
        auto result = ObserveWork(ctx_, *store_, input);
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result->findString("workId") : "";
    }

    std::string archiveSession(const std::string& session) {
        ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", session}}};
        EXPECT_TRUE(configureArchive(ctx_, *store_, std::nullopt, input));
        auto capture = decodeArchiveCapture(R"({"host":"codex","sessionId":")" + session +
                                            R"(","messageId":"m1","message":{"text":"archived words"}})");
        EXPECT_TRUE(capture);
        auto captured = CaptureArchiveMessage(ctx_, *store_, *capture);
        EXPECT_TRUE(captured) << captured.error().text();
        auto found = ArchiveFindSession(ctx_, *store_, {.host = "codex", .sessionId = session});
        return found && found->findString("archiveSessionId") ? *found->findString("archiveSessionId") : "";
    }

    Context ctx_ = Context::background();
    test::TempDir dir_;
    std::optional<Store> store_;
    std::string owner_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
    std::vector<std::string> asked_;
    std::string answer_ = "accept";
};

class LocalPanelBeforeInitialization : public LocalPanel {
protected:
    bool initialized() const override { return false; }
};

TEST(InteractionComponent, KeepsTheBodyInMetaAndNormalisesErrorCodes) {
    mcp::CallToolResult shown = interactionComponent(Value(Object{{"secret", "title"}}));
    ASSERT_EQ(shown.content.size(), 1u);
    EXPECT_EQ(shown.content[0].text, "澄屿 · 履历");
    EXPECT_EQ(encoded(*shown.structuredContent),
              R"({"kind":"nimbra-local-work-panel","nimbraId":null,"error":null,"localOnly":true})");
    EXPECT_EQ(encoded(*shown.meta), R"({"nimbraLocalWork":{"kind":"nimbra-local-work-panel","secret":"title"}})");
    EXPECT_FALSE(shown.isError);

    struct Case {
        fault::Error error;
        std::string shown;
    };
    const Case cases[] = {
        {fault::New("local_identity_changed", 409), "local_identity_changed"},
        {fault::New("Upper_case", 400), "local_panel_unavailable"},
        {fault::New("with blank", 400), "local_panel_unavailable"},
        {fault::New(std::string(101, 'a'), 400), "local_panel_unavailable"},
        {fault::New(std::string(100, 'a'), 400), std::string(100, 'a')},
        {failPlain("disk on fire").error(), "internal_error"},
    };
    for (const auto& c : cases) {
        mcp::CallToolResult failed = interactionPanelError(c.error);
        EXPECT_TRUE(failed.isError);
        EXPECT_EQ(failed.content[0].text, "本机内容暂时无法读取。");
        EXPECT_EQ(*failed.structuredContent->findString("error"), c.shown);
        EXPECT_EQ(encoded(*failed.meta), R"({"nimbraLocalWork":{"kind":"nimbra-local-work-panel","error":")" +
                                             c.shown + "\"}}");
    }
}

TEST(InteractionMap, GivesNoneForNullAndRefusesWhatIsNoObject) {
    auto none = interactionMap(Value());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto list = interactionMap(Value(protocol::Array{Value(1)}));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code(), "invalid_request");
    auto kept = interactionMap(*protocol::DecodeOrdered(R"({"b":12,"a":[{"z":"1","y":null}]})"));
    EXPECT_EQ(encoded(**kept), R"({"b":12,"a":[{"z":"1","y":null}]})");
}

TEST(InteractionResource, RefusesNoServerAndAnInvalidPage) {
    InteractionArtifact changed = page();
    changed.HTML += " ";
    mcp::Server server({.name = "t", .version = "1"});
    EXPECT_EQ(RegisterInteractionResource(nullptr, page()).error().code(), "panel_artifact_required");
    EXPECT_EQ(RegisterInteractionResource(&server, changed).error().code(), "panel_artifact_required");
    EXPECT_TRUE(server.resources().empty());
}

TEST_F(LocalPanel, ServesThePageByteForByteWithItsEmptyOrigins) {
    const InteractionArtifact artifact = page();
    Value listed = client_->request("resources/list", "{}");
    EXPECT_EQ(encoded(*listed.find("result")),
              sorted(R"({"resources":[{"uri":")" + artifact.URI +
                  R"(","name":"Nimbra compact workspace","mimeType":"text/html;profile=mcp-app",)"
                  R"("_meta":{"ui":{"csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[]},)"
                  R"("prefersBorder":true}}}]})"));
    Value read = client_->request("resources/read", R"({"uri":")" + artifact.URI + "\"}");
    const Value& content = read.find("result")->find("contents")->array().at(0);
    EXPECT_EQ(*content.findString("text"), kPage);
    EXPECT_EQ(*content.findString("mimeType"), "text/html;profile=mcp-app");
    EXPECT_EQ(encoded(*content.find("_meta")), sorted(encoded(interactionPageMeta())));
    Value other = client_->request("resources/read", R"({"uri":"ui://nimbra/compact/other.html"})");
    EXPECT_NE(other.find("error"), nullptr);
}

TEST_F(LocalPanel, ListsTheTwelveToolsInOrderWithTheirAppMetadata) {
    const std::string uri = page().URI;
    std::vector<std::string> names;
    for (const auto& tool : server_->server().tools()) {
        if (!tool.name.starts_with("nimbra_local_panel")) continue;
        names.push_back(tool.name);
        const bool visible = tool.name == "nimbra_local_panel";
        EXPECT_EQ(encoded(*tool.meta), R"({"ui":{"resourceUri":")" + uri + "\"" +
                                           (visible ? "" : R"(,"visibility":["app"])") + R"(},"ui/resourceUri":")" +
                                           uri + "\"}")
            << tool.name;
        const bool reads = tool.name == "nimbra_local_panel" || tool.name == "nimbra_local_panel_read" ||
                           tool.name == "nimbra_local_panel_sync_accounts";
        EXPECT_EQ(encoded(*protocol::ToValue(*tool.annotations)),
                  std::string(R"({"readOnlyHint":)") + (reads ? "true" : "false") + "}")
            << tool.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "nimbra_local_panel", "nimbra_local_panel_read", "nimbra_local_panel_prepare",
                         "nimbra_local_panel_archive_save", "nimbra_local_panel_upload_save",
                         "nimbra_local_panel_work_delete", "nimbra_local_panel_archive_delete",
                         "nimbra_local_panel_settings_save", "nimbra_local_panel_sync_accounts",
                         "nimbra_local_panel_work_sync_save", "nimbra_local_panel_archive_sync_save",
                         "nimbra_local_panel_sync_flush"}));
}

TEST(LocalPanelWithoutPage, ServesNoPanelToolAndNoResource) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), test::kEndpoint);
    auto runtime = *NewRuntime(store, test::configurationFor(dir.path()));
    auto server = std::move(*NewRuntimeToolServer(store, runtime, {}));
    for (const auto& tool : server->server().tools()) EXPECT_FALSE(tool.name.starts_with("nimbra_local_panel"));
    EXPECT_TRUE(server->server().resources().empty());
    server->Close();
    runtime->Close();
}

TEST_F(LocalPanel, HistoryKeepsTitlesOutOfTextAndStructuredContent) {
    const std::string work = observeWork("s1", kWorkTitle);
    Value opened = call("nimbra_local_panel");
    ASSERT_FALSE(opened.find("isError")) << encoded(opened);
    EXPECT_EQ(*opened.find("content")->array()[0].findString("text"), "澄屿 · 履历");
    EXPECT_EQ(encoded(*opened.find("structuredContent")),
              sorted(R"({"kind":"nimbra-local-work-panel","nimbraId":")" + owner_ +
                     R"(","error":null,"localOnly":true,"view":"history"})"));
    const Value& data = body(opened);
    ASSERT_EQ(data.find("work")->find("items")->array().size(), 1u);
    EXPECT_EQ(*data.find("work")->find("items")->array()[0].findString("title"), kWorkTitle);
    EXPECT_TRUE(data.find("selectedWork")->isNull());

    Value selected = call("nimbra_local_panel_read", R"({"workId":")" + work + "\"}");
    EXPECT_EQ(*body(selected).find("selectedWork")->find("work")->findString("title"), kWorkTitle);
    for (const Value& result : {opened, selected}) {
        EXPECT_EQ(encoded(*result.find("content")).find(kWorkTitle), std::string::npos);
        EXPECT_EQ(encoded(*result.find("structuredContent")).find(kWorkTitle), std::string::npos);
    }
    Value missing = call("nimbra_local_panel_read", R"({"workId":"no-such-work"})");
    EXPECT_EQ(*body(missing).findString("missingSelection"), "work");
}

TEST_F(LocalPanel, RefusesBadReadsAsComponentErrors) {
    std::string astral;
    for (int i = 0; i < 150; ++i) astral += "\xF0\x9F\x98\x80";
    struct Case {
        std::string args;
        std::string code;
        bool component;
    };
    const Case cases[] = {
        {R"({"after":")" + astral + "\"}", "local_panel_input_invalid", true},
        {R"({"nimbraId":"someone-else"})", "local_identity_changed", true},
        {R"({"view":"elsewhere"})", "local_panel_input_invalid", false},
        {R"({"afterSequence":-1})", "local_panel_input_invalid", false},
    };
    for (const auto& c : cases) {
        Value result = call("nimbra_local_panel_read", c.args);
        EXPECT_EQ(*result.find("structuredContent")->findString("error"), c.code) << c.args;
        EXPECT_EQ(result.find("structuredContent")->find("kind") != nullptr, c.component) << c.args;
    }
}

TEST_F(LocalPanel, ArchiveViewFillsRealTitlesAndShowsTheWindow) {
    const std::string work = observeWork("s1", kWorkTitle);
    const std::string archived = archiveSession("s1");
    const std::string untitled = archiveSession("s2");
    ASSERT_FALSE(archived.empty());
    Value opened = call("nimbra_local_panel", R"({"view":"archive","archiveSessionId":")" + archived + "\"}");
    const Value& data = body(opened);
    std::map<std::string, std::string> titles;
    for (const Value& item : data.find("archives")->find("items")->array())
        titles[*item.findString("archiveSessionId")] = item.findString("title") ? *item.findString("title") : "";
    EXPECT_EQ(titles[archived], kWorkTitle);
    EXPECT_EQ(titles[untitled], "");
    EXPECT_EQ(*data.findString("archiveTitle"), kWorkTitle);
    EXPECT_EQ(data.find("selectedArchive")->find("messages")->array().size(), 1u);
    Value gone = call("nimbra_local_panel", R"({"view":"archive","archiveSessionId":"00000000-0000-0000-0000-000000000000"})");
    EXPECT_EQ(*body(gone).findString("missingSelection"), "archive");
    // The history view points from the work to its archived conversation.
    Value history = call("nimbra_local_panel_read", R"({"workId":")" + work + "\"}");
    EXPECT_EQ(*body(history).findString("relatedArchiveSessionId"), archived);
}

TEST_F(LocalPanel, PrivacyViewMergesSessionRowsByHostSession) {
    observeWork("s1", kWorkTitle);
    observeWork("s4", "Unarchived work");
    const std::string archived = archiveSession("s1");
    const std::string other = archiveSession("s2");
    Value opened = call("nimbra_local_panel", R"({"view":"privacy"})");
    const Value& data = body(opened);
    ASSERT_NE(data.find("sessionChoices"), nullptr) << encoded(opened);
    const auto& rows = data.find("sessionChoices")->array();
    ASSERT_EQ(rows.size(), 3u) << encoded(*data.find("sessionChoices"));
    std::map<std::string, const Value*> bySession;
    for (const Value& row : rows) bySession[*row.findString("sessionId")] = &row;
    // The work rows come first, newest first; an archived session with a work
    // joins that row.
    EXPECT_EQ(*rows[2].findString("sessionId"), "s2");
    EXPECT_EQ(*bySession["s1"]->findString("title"), kWorkTitle);
    EXPECT_EQ(*bySession["s1"]->findString("archiveSessionId"), archived);
    EXPECT_EQ(bySession["s4"]->find("archiveSessionId"), nullptr);
    EXPECT_EQ(bySession["s2"]->find("title"), nullptr);
    EXPECT_EQ(bySession["s2"]->find("workId"), nullptr);
    EXPECT_EQ(*bySession["s2"]->findString("archiveSessionId"), other);
    EXPECT_EQ(*data.find("accountsPending"), Value(true));
    EXPECT_EQ(data.find("work")->find("items")->array().size(), 2u);
    EXPECT_EQ(data.find("archives")->find("items")->array().size(), 2u);
    for (std::string_view member : {"privacy", "archiveSettings", "archiveSync", "workSync"})
        EXPECT_NE(data.find(member), nullptr) << member;
}

TEST_F(LocalPanel, UploadSaveAsksAsTheExistingToolAndShowsTheDeclinedChoice) {
    answer_ = "decline";
    Value declined = call("nimbra_local_panel_upload_save", R"({"level":"history-overview"})");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(*body(declined).find("choice")->findString("state"), "declined") << encoded(declined);
    EXPECT_EQ(GetUploadPrivacy(ctx_, *store_)->settings.level, "local-only");

    answer_ = "accept";
    Value saved = call("nimbra_local_panel_upload_save", R"({"level":"history-overview"})");
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(*body(saved).findString("view"), "privacy") << encoded(saved);
    EXPECT_EQ(body(saved).find("choice"), nullptr);
    EXPECT_EQ(GetUploadPrivacy(ctx_, *store_)->settings.level, "history-overview");
}

TEST_F(LocalPanel, WorkDeleteShowsThePanelsTextAndTheMissingWorkAfterwards) {
    const std::string work = observeWork("s1", kWorkTitle);
    Value deleted = call("nimbra_local_panel_work_delete", R"({"workId":")" + work + "\"}");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].rfind("删除所选本人本机履历、摘要及待上传本机正文；不删除宿主原件、独立会话归档或云副本。", 0), 0u)
        << asked_[0];
    EXPECT_NE(asked_[0].find(kWorkTitle), std::string::npos) << asked_[0];
    EXPECT_TRUE(body(deleted).find("work")->find("items")->array().empty()) << encoded(deleted);
    Value again = call("nimbra_local_panel_read", R"({"workId":")" + work + "\"}");
    EXPECT_EQ(*body(again).findString("missingSelection"), "work");
}

TEST_F(LocalPanel, ArchiveDeleteRemovesTheSessionAfterYes) {
    const std::string archived = archiveSession("s1");
    Value deleted = call("nimbra_local_panel_archive_delete", R"({"archiveSessionId":")" + archived + "\"}");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(*body(deleted).findString("view"), "archive") << encoded(deleted);
    EXPECT_TRUE(body(deleted).find("archives")->find("items")->array().empty());
}

TEST_F(LocalPanel, ChangesForAnotherIdentityAreRefusedBeforeAnyQuestion) {
    for (const char* tool : {"nimbra_local_panel_upload_save", "nimbra_local_panel_work_delete",
                             "nimbra_local_panel_work_sync_save", "nimbra_local_panel_sync_flush",
                             "nimbra_local_panel_sync_accounts"}) {
        const std::string args =
            std::string(tool) == "nimbra_local_panel_upload_save"      ? R"({"nimbraId":"X","level":"work-content"})"
            : std::string(tool) == "nimbra_local_panel_work_delete"    ? R"({"nimbraId":"X","workId":"w"})"
            : std::string(tool) == "nimbra_local_panel_work_sync_save" ? R"({"nimbraId":"X","choiceId":"11111111-1111-4111-8111-111111111111","enabled":true,"workIds":[]})"
                                                                       : R"({"nimbraId":"X"})";
        Value result = call(tool, args);
        EXPECT_TRUE(result.find("isError") || body(result).find("error")) << tool << encoded(result);
    }
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(GetUploadPrivacy(ctx_, *store_)->settings.level, "local-only");
}

TEST_F(LocalPanel, AccountsWithoutAConnectionReadNothingRemotely) {
    Value result = call("nimbra_local_panel_sync_accounts", R"({"nimbraId":")" + owner_ + "\"}");
    EXPECT_EQ(encoded(body(result)), sorted(R"({"kind":"nimbra-local-work-panel","view":"privacy","nimbraId":")" +
                                            owner_ + R"(","accountUpdate":true,"accountsPending":false,"accounts":[],)"
                                            R"("accountSettingsUrl":"https://www.service.test/app/account",)"
                                            R"("accountsUnavailable":false,"accountConnectionRequired":true})"));
}

// A reviewer in whose question the connection selection moves on: the person
// then chooses under another scope than the one the panel call read.
TEST_F(LocalPanel, ASettingsSaveChosenUnderAnotherScopeSavesNothing) {
    mcp::Server server({.name = "panel", .version = "1"});
    std::optional<Result<Value>> acted;
    std::vector<std::string> reviewed;
    panelReviewer reviewer = [&](mcp::CallContext& call, const mcp::CallToolRequest&, std::string_view tool,
                                 const Value&, std::string_view, const choiceAction& action) -> Result<mcp::CallToolResult> {
        reviewed.emplace_back(tool);
        test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + std::string(test::kEndpoint)),
                        R"({"version":1,"revision":1,"active":null,"permission":null})");
        ChoiceScope now = TRY(choiceScope(call.context, *store_));
        acted = action(call.context, now);
        if (!*acted) return toolError(acted->error());
        return toolResult(**acted);
    };
    ASSERT_TRUE(RegisterInteractionApps(server, nullptr, runtime_, page(), reviewer, nullptr));
    native::testing::TestClient client(server);
    const std::string args = R"({"choiceId":"11111111-1111-4111-8111-111111111111","level":"work-content",)"
                             R"("conversationMode":"local","sessions":[{"host":"codex","sessionId":"s1"}],)"
                             R"("autoCleanAfterDays":null})";
    Value result = client.call("nimbra_local_panel_settings_save", args.c_str());
    EXPECT_EQ(reviewed, std::vector<std::string>{"nimbra_local_settings_save"});
    ASSERT_TRUE(acted.has_value());
    ASSERT_FALSE(*acted);
    EXPECT_EQ(acted->error().code(), "native_connection_selection_changed");
    EXPECT_EQ(*result.find("structuredContent")->findString("error"), "native_connection_selection_changed")
        << encoded(result);
    EXPECT_EQ(GetUploadPrivacy(ctx_, *store_)->settings.level, "local-only");
    auto archive = ArchiveSettings(ctx_, *store_);
    ASSERT_TRUE(archive);
    EXPECT_NE(encoded(*archive).find(R"("settings":{"enabled":false,"sessions":[],)"), std::string::npos)
        << encoded(*archive);
}

TEST_F(LocalPanel, AccountsThatCannotBeReadAreShownAsUnavailable) {
    test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + std::string(test::kEndpoint)),
                    R"({"version":1,"revision":1,"active":null,"permission":{"enabled":true,"subjectId":")" + owner_ +
                        R"(","deviceId":"device-1","scopes":[]}})");
    Value result = call("nimbra_local_panel_sync_accounts", R"({"nimbraId":")" + owner_ + "\"}");
    EXPECT_EQ(result.find("isError"), nullptr) << encoded(result);
    const Value& view = body(result);
    EXPECT_EQ(*view.find("accountsUnavailable"), Value(true)) << encoded(result);
    EXPECT_EQ(*view.find("accountConnectionRequired"), Value(false));
    EXPECT_EQ(encoded(*view.find("accounts")), "[]");
}

TEST_F(LocalPanel, AFlushWithoutChoicesUploadsNothingAndShowsThePrivacyView) {
    Value result = call("nimbra_local_panel_sync_flush", R"({"nimbraId":")" + owner_ + "\"}");
    EXPECT_EQ(result.find("isError"), nullptr) << encoded(result);
    const Value& view = body(result);
    EXPECT_EQ(*view.findString("view"), "privacy");
    EXPECT_EQ(encoded(*view.find("workSync")->find("queue")), "[]") << encoded(*view.find("workSync"));
    EXPECT_EQ(encoded(*view.find("archiveSync")->find("queue")), "[]");
    EXPECT_TRUE(asked_.empty());
}

TEST_F(LocalPanelBeforeInitialization, ShowsOnlyTheMissingIdentityAndPreparesThroughTheChoice) {
    for (const char* view : {"history", "privacy", "archive"}) {
        Value result = call("nimbra_local_panel", std::string(R"({"view":")") + view + "\"}");
        EXPECT_EQ(encoded(body(result)), sorted(std::string(R"({"kind":"nimbra-local-work-panel","view":")") + view +
                                                R"(","nimbraId":null,"notInitialized":true})"));
    }
    Value prepared = call("nimbra_local_panel_prepare", "{}");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_NE(asked_[0].find("创建本机身份，不连接、不上传、不调用模型。主体类型：person"), std::string::npos) << asked_[0];
    const Value* owner = body(prepared).find("nimbraId");
    ASSERT_TRUE(owner && owner->isString()) << encoded(prepared);
    Value again = call("nimbra_local_panel_prepare", "{}");
    EXPECT_EQ(asked_.size(), 1u);
    EXPECT_EQ(*body(again).findString("nimbraId"), owner->string());
}

}  // namespace
}  // namespace nimbra::native
