// The object panel's help actions against the service double: a prepared
// action's exact preview kept in component metadata, its execution after the
// person's choice, checked against the preview's hash before anyone is asked.
#include <gtest/gtest.h>

#include "native/help/help_test_support.h"
#include "native/panel/panel_controller.h"
#include "native/panel/panel_tools.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

InteractionArtifact page() {
    std::string html = "<!doctype html><title>panel</title>\n";
    std::string digest = identityformat::Digest(html);
    return InteractionArtifact{
        .URI = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html", .HTML = std::move(html), .SHA256 = digest};
}

class PanelHelp : public testing::HelpFixture {
protected:
    PanelHelp()
        : HelpFixture(testing::RemoteFamilyOptions{.toolRuntime = true,
                                                   .capabilities = R"({"elicitation":{"form":{}}})"}) {
        family_ = [this](mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
            registerNativeHelpTools(server, tools, runtime);
            stop_ = registerNativePanelTools(server, tools, runtime, runtime->help(), runtime->navigation(), page());
        };
    }
    void SetUp() override {
        HelpFixture::SetUp();
        if (!double_) return;
        double_->control("/control/state", R"({"checkTaskConsents":true})");
        client_->onRequest([this](const std::string&, const Value& params) {
            questions_.push_back(*protocol::Encode(params));
            return Value(Object{{"result", Value(Object{{"action", Value(answer_)},
                                                        {"content", Value(Object{{"confirm", Value(true)}})}})}});
        });
    }
    void TearDown() override {
        if (stop_) stop_();
        HelpFixture::TearDown();
    }

    std::string publication() const {
        return R"({"operationId":")" + uuid(1) + R"(","taskId":")" + uuid(2) +
               R"(","caseId":null,"intent":"stuck","workContext":{"goal":"Fix CI","currentSituation":"Fails"},)"
               R"("title":"Hello","summary":"Runner dies","visibility":"Public","collaboration":"open-assistance"})";
    }
    // A view of a new help session; the session's id in session_.
    std::string view() {
        session_ = started();
        last_ = client_->call("nimbra_panel", (R"({"helpSessionId":")" + session_ + R"("})").c_str());
        EXPECT_FALSE(last_.find("isError")) << structured(last_);
        return *last_.find("structuredContent")->findString("viewId");
    }
    Value call(const char* tool, const std::string& arguments) {
        last_ = client_->call(tool, arguments.c_str());
        return *last_.find("structuredContent");
    }
    Value prepare(const std::string& viewId) {
        return call("nimbra_panel_action_prepare",
                    R"({"viewId":")" + viewId + R"(","action":{"kind":"publish-task","payloadJson":)" +
                        encoded(Value(publication())) + "}}");
    }
    std::string execute(const std::string& viewId, const std::string& hash) {
        return R"({"viewId":")" + viewId + R"(","operationId":")" + uuid(1) + R"(","payloadHash":")" + hash +
               R"(","confirmed":true})";
    }
    static std::string errorOf(const Value& content) {
        const std::string* error = content.findString("error");
        return error ? *error : "";
    }

    stopFunction stop_;
    std::string session_;
    Value last_;
    std::string answer_ = "accept";
    std::vector<std::string> questions_;
};

TEST_F(PanelHelp, APreparedActionShowsOnlyItsSummaryOutsideTheComponent) {
    const std::string id = view();
    const Value prepared = prepare(id);
    ASSERT_EQ(errorOf(prepared), "") << structured(last_);
    const Value& preview = *prepared.find("preview");
    EXPECT_TRUE(preview.find("exactContentInComponent")->asBool());
    EXPECT_EQ(preview.find("payloadJson"), nullptr);
    EXPECT_EQ(structured(last_).find("Runner dies"), std::string::npos);
    const Value& exact = *last_.find("_meta")->find("nimbraPanel")->find("preview");
    EXPECT_NE(encoded(exact).find("Runner dies"), std::string::npos);
    ASSERT_NE(exact.find("recipientNames"), nullptr);
    EXPECT_FALSE(last_.find("_meta")->find("nimbraUi")->find("advertisedByHost")->asBool());
    EXPECT_EQ(*last_.find("_meta")->find("nimbraUi")->findString("actualRendering"), "not-confirmed");
}

TEST_F(PanelHelp, ExecutionChecksTheHashBeforeAskingAndAsksOnlyOnce) {
    const std::string id = view();
    const Value prepared = prepare(id);
    ASSERT_NE(prepared.find("preview"), nullptr) << structured(last_);
    const std::string hash = *prepared.find("preview")->findString("payloadHash");

    EXPECT_EQ(errorOf(call("nimbra_panel_action_execute", execute(id, std::string(64, '0')))),
              "help_action_preview_changed");
    EXPECT_TRUE(questions_.empty());

    const Value done = call("nimbra_panel_action_execute", execute(id, hash));
    ASSERT_EQ(errorOf(done), "") << structured(last_);
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(*done.find("actionResult")->findString("state"), "acknowledged") << structured(last_);
    // The view opened with the session alone is bound to the task its session now names.
    EXPECT_EQ(encoded(*done.find("object")), R"({"id":")" + uuid(2) + R"(","kind":"task"})");

    // Acknowledged: the stored outcome again, and nobody is asked.
    const Value again = call("nimbra_panel_action_execute", execute(id, hash));
    EXPECT_EQ(*again.find("actionResult")->findString("state"), "acknowledged");
    EXPECT_EQ(questions_.size(), 1u);
}

TEST_F(PanelHelp, AnActionWithAnOpenOutcomeIsNeverAskedAgain) {
    const std::string id = view();
    const Value prepared = prepare(id);
    ASSERT_NE(prepared.find("preview"), nullptr) << structured(last_);
    const std::string hash = *prepared.find("preview")->findString("payloadHash");
    for (const char* state : {"submitting", "unknown"}) {
        helpActionChange change = [state](std::optional<Value> current) -> Result<std::optional<Value>> {
            Value record = *current;
            record.object().insert_or_assign("state", Value(state));
            return std::optional<Value>(std::move(record));
        };
        ASSERT_TRUE(lease().operation(ctx_, session_, uuid(1), &change));
        const Value refused = call("nimbra_panel_action_execute", execute(id, hash));
        EXPECT_EQ(errorOf(refused), "help_reconcile_original_operation") << state << " " << structured(last_);
        EXPECT_TRUE(questions_.empty()) << state;
    }
}

TEST_F(PanelHelp, ADeclinedChoiceShowsTheViewWithTheDeclinedAction) {
    answer_ = "decline";
    const std::string id = view();
    const Value prepared = prepare(id);
    ASSERT_NE(prepared.find("preview"), nullptr) << structured(last_);
    const std::string hash = *prepared.find("preview")->findString("payloadHash");
    const Value declined = call("nimbra_panel_action_execute", execute(id, hash));
    ASSERT_EQ(errorOf(declined), "") << structured(last_);
    EXPECT_EQ(*declined.find("actionResult")->findString("state"), "declined");
    EXPECT_TRUE(declined.find("actionResult")->find("receipt")->isNull());
    EXPECT_EQ(encoded(*declined.find("choice")), R"({"sideEffect":false,"state":"declined"})");
}

TEST_F(PanelHelp, HelpOperationsNeedTheViewsSession) {
    last_ = client_->call("nimbra_panel", R"({"object":{"kind":"search"}})");
    const std::string id = *last_.find("structuredContent")->findString("viewId");
    EXPECT_EQ(errorOf(call("nimbra_panel_finish", R"({"viewId":")" + id + R"(","expectedRevision":1})")),
              "panel_help_session_required");
    const std::string withSession = view();
    EXPECT_EQ(errorOf(call("nimbra_panel_select",
                           R"({"viewId":")" + withSession + R"(","expectedRevision":99,"offerIds":[]})")),
              "help_session_changed");
}

TEST_F(PanelHelp, FinishingHandsBackOnlyTheReferencesTheSessionHas) {
    const std::string id = view();
    const Value finished = call("nimbra_panel_finish", R"({"viewId":")" + id + R"(","expectedRevision":1})");
    ASSERT_EQ(errorOf(finished), "") << structured(last_);
    const Value& handoff = *finished.find("handoff");
    EXPECT_EQ(*handoff.findString("sessionId"), session_);
    EXPECT_FALSE(handoff.find("hostCallbackVerified")->asBool());
    for (const auto& [key, value] : handoff.object())
        EXPECT_TRUE(key == "taskId" || key == "caseId" || key == "operationRefs" || key == "method" ||
                    key == "sessionId" || key == "hostCallbackVerified")
            << key;
    EXPECT_FALSE(finished.find("remoteOperationsCanceled")->asBool());
    EXPECT_FALSE(finished.find("successFactsCreated")->asBool());
}

TEST_F(PanelHelp, AHostThatShowsAppsIsToldSoButRenderingStaysUnconfirmed) {
    testing::TestClient apps(server_, "2025-06-18",
                             R"({"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})");
    const Value result = apps.call("nimbra_panel", R"({"object":{"kind":"search"}})");
    const Value& ui = *result.find("_meta")->find("nimbraUi");
    EXPECT_TRUE(ui.find("advertisedByHost")->asBool());
    EXPECT_EQ(*ui.findString("actualRendering"), "not-confirmed");
    EXPECT_EQ(*result.find("structuredContent")->findString("objectUrl"), "https://www.service.test/app/search");
}

TEST(PanelActionResult, TakesTheFirstStateAndReceipt) {
    struct Case {
        const char* result;
        const char* shown;
    } cases[] = {
        {R"({"operation":{"state":"acknowledged"},"receipt":{"eventId":"e"}})",
         R"({"operationId":"op","state":"acknowledged","receipt":{"eventId":"e"},"successFactsCreated":false})"},
        {R"({})", R"({"operationId":"op","state":"unknown","receipt":null,"successFactsCreated":false})"},
        {R"({"state":null,"action":{"state":"submitting","receipt":{"id":1}}})",
         R"({"operationId":"op","state":"submitting","receipt":{"id":1},"successFactsCreated":false})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(*protocol::Encode(panelActionResult(*protocol::Parse(c.result), "op")), c.shown) << c.result;
}

}  // namespace
}  // namespace nimbra::native
