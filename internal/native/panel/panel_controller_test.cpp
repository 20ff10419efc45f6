// The object panel against the service double: views and their eviction,
// draft records with their revisions, text cuts, a room's conversation window
// and a reply sent exactly once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <atomic>
#include <thread>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/panel/panel_controller.h"
#include "native/panel/panel_tools.h"
#include "native/remote/remote_double_fixture.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

InteractionArtifact page() {
    std::string html = "<!doctype html><title>panel</title>\n";
    std::string digest = identityformat::Digest(html);
    return InteractionArtifact{
        .URI = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html", .HTML = std::move(html), .SHA256 = digest};
}

std::string uuid(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

std::string subject(int n) {
    std::string tail = std::to_string(n);
    return "XQID" + std::string(28 - tail.size(), '0') + tail;
}

std::string encoded(const Value& v) { return *protocol::Encode(v); }

class ObjectPanel : public testing::RemoteFamilyFixture {
protected:
    ObjectPanel()
        : RemoteFamilyFixture(
              [this](mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
                  registerNativeHelpTools(server, tools, runtime);
                  stop_ = registerNativePanelTools(server, tools, runtime, runtime->help(), runtime->navigation(),
                                                   page());
              },
              {"/v2/chat", "/v2/tasks", "/v2/capsules", "/v1/history"}) {}

    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (!ready()) return;
        // A host that carries a panel's data whole (a room's hundred messages
        // pass the careful budget of a client whose cut is not known).
        client_ = std::make_unique<testing::TestClient>(server_, "2025-06-18", "{}", R"({"name":"opencode","version":"1.19.5"})");
        auto restored = runtime_->Restore(ctx_);
        ASSERT_TRUE(restored) << restored.error().text();
        binding_ = restored->BindingID;
    }
    void TearDown() override {
        if (stop_) stop_();
        RemoteFamilyFixture::TearDown();
    }

    // A tool call: its structured content, or {"error": code} on failure.
    Value run(const char* tool, const std::string& arguments) {
        Value result = client_->call(tool, arguments.c_str());
        last_ = result;
        const Value* content = result.find("structuredContent");
        return content ? *content : Value(protocol::Object{});
    }
    static std::string code(const Value& content) {
        const std::string* error = content.findString("error");
        return error ? *error : "";
    }
    std::string openView(const std::string& object, const std::string& extra = "") {
        Value view = run("nimbra_panel", R"({"object":)" + object + extra + "}");
        EXPECT_EQ(code(view), "") << encoded(last_);
        const std::string* id = view.findString("viewId");
        return id ? *id : "";
    }
    void room(const std::string& id, const std::string& members, const std::string& history, bool grant,
              bool transport = true) {
        std::string grants = grant ? R"([{"grantId":")" + uuid(900) + R"(","state":"active","mode":"respond","bindingId":")" +
                                         binding_ + R"("}])"
                                   : "[]";
        double_->control("/control/chat/room",
                         R"({"roomId":")" + id + R"(","title":"Design review","grants":)" + grants +
                             R"(,"history":)" + history + R"(,"answer":{"state":"active","transportAvailable":)" +
                             (transport ? "true" : "false") + R"(,"members":)" + members + "}}");
    }
    const Value& meta() const { return *last_.find("_meta"); }

    stopFunction stop_;
    std::string binding_;
    Value last_;
    Context ctx_ = Context::background();
};

TEST_F(ObjectPanel, TheSixtyFifthViewEvictsTheOldest) {
    std::vector<std::string> views;
    for (int i = 0; i < 65; ++i) views.push_back(openView(R"({"kind":"search"})"));
    EXPECT_EQ(code(run("nimbra_panel_refresh", R"({"viewId":")" + views.front() + R"("})")), "panel_view_expired");
    for (std::size_t i : {std::size_t{1}, std::size_t{64}})
        EXPECT_EQ(code(run("nimbra_panel_refresh", R"({"viewId":")" + views[i] + R"("})")), "") << i;
    EXPECT_EQ(code(run("nimbra_panel_refresh", R"({"viewId":")" + uuid(5) + R"("})")), "panel_view_expired");
}

TEST_F(ObjectPanel, DraftsAreSharedByViewsOfOneObjectAndGuardedByRevisions) {
    const std::string task = R"({"kind":"task","id":")" + uuid(1) + R"("})";
    const std::string first = openView(task);
    const std::string second = openView(task);
    ASSERT_NE(first, second);
    const std::string save = R"({"viewId":")" + first + R"(","expectedRevision":0,"draft":"private note"})";
    Value saved = run("nimbra_panel_draft_save", save);
    EXPECT_EQ(encoded(*saved.find("draft")), R"({"hasContent":true,"revision":1,"scope":"this-device-only"})");
    EXPECT_EQ(encoded(last_).find("private note") == std::string::npos, false);  // only in _meta
    EXPECT_EQ(encoded(saved).find("private note"), std::string::npos);
    EXPECT_EQ(*meta().find("nimbraPanel")->find("draft")->findString("text"), "private note");
    EXPECT_EQ(code(run("nimbra_panel_draft_save", save)), "panel_draft_conflict");

    Value other = run("nimbra_panel_refresh", R"({"viewId":")" + second + R"("})");
    EXPECT_EQ(encoded(*other.find("draft")), R"({"hasContent":true,"revision":1,"scope":"this-device-only"})");
    EXPECT_EQ(*meta().find("nimbraPanel")->find("draft")->findString("text"), "private note");

    EXPECT_EQ(code(run("nimbra_panel_reply_draft_save",
                       R"({"viewId":")" + first + R"(","expectedRevision":0,"draft":"x"})")),
              "panel_room_required");
    // A view of another origin has its own draft.
    const std::string elsewhere = openView(task, R"(,"origin":{"host":"codex","workRef":"w1"})");
    Value fresh = run("nimbra_panel_refresh", R"({"viewId":")" + elsewhere + R"("})");
    EXPECT_EQ(encoded(*fresh.find("draft")), R"({"hasContent":false,"revision":0,"scope":"this-device-only"})");
}

TEST_F(ObjectPanel, RefusesBadInputBeforeAnythingIsStored) {
    const std::string view = openView(R"({"kind":"search"})");
    struct Case {
        const char* tool;
        std::string arguments;
        const char* code;
    } cases[] = {
        {"nimbra_panel", R"({"object":{"kind":"task"}})", "panel_operation_failed"},
        {"nimbra_panel", R"({"object":{"kind":"community","query":"   "}})", "panel_operation_failed"},
        {"nimbra_panel_message_send",
         R"({"viewId":")" + view + R"(","clientMessageId":")" + uuid(3) + R"(","text":"  \n "})",
         "panel_operation_failed"},
        {"nimbra_panel_draft_save", R"({"viewId":")" + view + R"(","expectedRevision":-1,"draft":""})",
         "panel_operation_failed"},
        {"nimbra_host_view_state", R"({"hostName":"codex","ownerScope":"00","action":"read"})", "panel_operation_failed"},
        {"nimbra_host_view_state", R"({"hostName":" ","ownerScope":")" + std::string(64, 'a') + R"(","action":"read"})",
         "host_view_unavailable"},
        {"nimbra_panel_return", R"({"viewId":")" + view + R"(","navigationId":")" + uuid(8) + R"("})",
         "panel_navigation_mismatch"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(run(c.tool, c.arguments)), c.code) << c.tool << " " << c.arguments;
}

TEST_F(ObjectPanel, CutsTitlesAtOneHundredSixtyUnitsKeepingALoneHighSurrogate) {
    const std::string task = uuid(2);
    // 159 letters and a pair that the cut splits.
    std::string title(159, 'a');
    title += "\xF0\x9F\x98\x80";
    double_->control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + task +
                                            R"(","json":{"taskId":")" + task + R"(","version":3,"request":{"title":")" +
                                            title + R"(","summary":"s"}}})");
    const std::string view = openView(R"({"kind":"task","id":")" + task + R"("})");
    const Value shown = run("nimbra_panel_refresh", R"({"viewId":")" + view + R"("})");
    const Value* source = shown.find("source");
    ASSERT_NE(source, nullptr) << encoded(shown);
    EXPECT_EQ(code(shown), "");
    // The test client reads the lone surrogate as U+FFFD; the cut itself is below.
    EXPECT_EQ(*source->findString("title"), std::string(159, 'a') + "\xEF\xBF\xBD");
    EXPECT_EQ(source->find("revision")->number().text, "3");

    const Value whole(title);
    EXPECT_EQ(*jstext::EncodeJSON(panelTextValue(&whole, 160)), "\"" + std::string(159, 'a') + "\\ud83d\"");
    EXPECT_EQ(panelTextValue(&whole, 161).string(), title);
    EXPECT_EQ(panelTextValue(&whole, 10).string(), std::string(10, 'a'));
    EXPECT_TRUE(panelTextValue(nullptr, 10).isNull());
    const Value number(3);
    EXPECT_TRUE(panelTextValue(&number, 10).isNull());
}

TEST_F(ObjectPanel, ShowsTheLastHundredRoomMessagesWithAuthorLabels) {
    const std::string id = uuid(10);
    std::string history = "[";
    for (int i = 1; i <= 250; ++i) {
        const std::string author = i == 250 ? identity_.subject : i == 249 ? subject(3) : subject(7);
        history += std::string(i > 1 ? "," : "") + R"({"messageId":")" + uuid(1000 + i) + R"(","sequence":")" +
                   std::to_string(i) + R"(","state":")" + (i == 248 ? "pending" : "accepted") +
                   R"(","subjectId":")" + author + R"(","text":"m)" + std::to_string(i) + R"("})";
    }
    history += "]";
    room(id, R"([{"subjectId":")" + subject(1) + R"("},{"subjectId":")" + subject(2) + R"("},{"subjectId":")" +
                 subject(3) + R"("}])",
         history, false);
    const std::string view = openView(R"({"kind":"room","id":")" + id + R"("})");
    const Value shown = run("nimbra_panel_refresh", R"({"viewId":")" + view + R"("})");
    const Value* conversation = shown.find("source") ? shown.find("source")->find("conversation") : nullptr;
    ASSERT_NE(conversation, nullptr) << encoded(shown);
    const auto& messages = conversation->find("messages")->array();
    ASSERT_EQ(messages.size(), 100u);
    EXPECT_EQ(*messages.front().findString("sequence"), "151");
    EXPECT_EQ(*messages.back().findString("authorLabel"), "我");
    EXPECT_TRUE(messages.back().find("mine")->asBool());
    EXPECT_EQ(*messages[98].findString("authorLabel"), "成员 3");
    EXPECT_EQ(*messages[97].findString("authorLabel"), "成员 1");
    EXPECT_TRUE(messages[97].find("text")->isNull());
    EXPECT_EQ(encoded(*messages[0].find("attachments")), "[]");
    EXPECT_FALSE(conversation->find("canReply")->asBool());
    EXPECT_EQ(*conversation->findString("replyUnavailable"), "authorization");
}

TEST_F(ObjectPanel, AReplyIsSentOnceAfterALostAnswerAndNeverChanged) {
    const std::string id = uuid(20);
    room(id, "[]", "[]", true);
    const std::string view = openView(R"({"kind":"room","id":")" + id + R"("})");
    const std::string send = R"({"viewId":")" + view + R"(","clientMessageId":")" + uuid(21) + R"(","text":"hello"})";
    double_->fault("POST", "/v2/chat/rooms/" + id + "/send", R"("apply":true,"drop":true,"times":1)");
    Value first = run("nimbra_panel_message_send", send);
    EXPECT_EQ(code(first), "") << encoded(last_);
    ASSERT_NE(first.find("messageResult"), nullptr);
    EXPECT_EQ(*first.find("messageResult")->findString("state"), "accepted") << encoded(first);

    Value again = run("nimbra_panel_message_send", send);
    EXPECT_EQ(*again.find("messageResult")->findString("state"), "accepted");
    EXPECT_EQ(code(run("nimbra_panel_message_send",
                       R"({"viewId":")" + view + R"(","clientMessageId":")" + uuid(21) + R"(","text":"changed"})")),
              "chat_message_conflict");
    int sends = 0;
    for (const Value& entry : sent())
        if (*entry.findString("path") == "/v2/chat/rooms/" + id + "/send") ++sends;
    EXPECT_EQ(sends, 1);
}

TEST_F(ObjectPanel, AReplyWithoutAGrantOfThisBindingIsRefused) {
    const std::string id = uuid(30);
    room(id, "[]", "[]", false);
    const std::string view = openView(R"({"kind":"room","id":")" + id + R"("})");
    EXPECT_EQ(code(run("nimbra_panel_message_send",
                       R"({"viewId":")" + view + R"(","clientMessageId":")" + uuid(31) + R"(","text":"hi"})")),
              "chat_agent_not_authorized");
}

TEST_F(ObjectPanel, HostViewStateIsReadSavedAndResetUnderTheOwnerScope) {
    const std::string view = openView(R"({"kind":"search"})");
    Value shown = run("nimbra_panel_refresh", R"({"viewId":")" + view + R"("})");
    const std::string* scope = shown.findString("ownerScope");
    ASSERT_NE(scope, nullptr) << encoded(shown);
    auto call = [&](const std::string& rest) {
        return run("nimbra_host_view_state", R"({"hostName":" codex ","ownerScope":")" + *scope + "\"," + rest + "}");
    };
    Value empty = call(R"("action":"read")");
    EXPECT_EQ(encoded(empty), encoded(*protocol::Parse(
                                  R"({"kind":"nimbra-host-view-state","ownerScope":")" + *scope +
                                  R"(","hostName":"codex","revision":0,"mode":null,"scope":"this-device-only","businessMutation":false})")));
    // No readable text of its own: the one text item is the structured content as JSON.
    ASSERT_EQ(last_.find("content")->array().size(), 1u);
    EXPECT_EQ(*protocol::Parse(*last_.find("content")->array()[0].findString("text")), empty);
    EXPECT_EQ(*call(R"("action":"save","expectedRevision":0,"mode":"pip")").findString("mode"), "pip");
    EXPECT_EQ(code(call(R"("action":"save","expectedRevision":0,"mode":"pip")")), "host_view_revision_conflict");
    Value reset = call(R"("action":"reset","expectedRevision":1)");
    EXPECT_TRUE(reset.find("mode")->isNull());
    EXPECT_EQ(encoded(*call(R"("action":"read")").find("revision")), "2");
    EXPECT_EQ(code(run("nimbra_host_view_state",
                       R"({"hostName":"codex","ownerScope":")" + std::string(64, 'a') + R"(","action":"read"})")),
              "host_view_owner_changed");
    stop_();
    EXPECT_EQ(code(call(R"("action":"read")")), "host_view_closed");
    EXPECT_EQ(code(run("nimbra_panel_refresh", R"({"viewId":")" + view + R"("})")), "panel_closed");
}

TEST_F(ObjectPanel, ListsTheFourteenToolsInOrder) {
    Value listed = client_->listTools();
    std::vector<std::string> names;
    for (const Value& tool : listed.find("tools")->array()) {
        const std::string& name = *tool.findString("name");
        if (name.starts_with("nimbra_panel") || name == "nimbra_host_view_state") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "nimbra_host_view_state", "nimbra_panel", "nimbra_panel_action_execute",
                         "nimbra_panel_action_prepare", "nimbra_panel_action_preview",
                         "nimbra_panel_action_reconcile", "nimbra_panel_draft_save", "nimbra_panel_finish",
                         "nimbra_panel_message_send", "nimbra_panel_open", "nimbra_panel_refresh",
                         "nimbra_panel_reply_draft_save", "nimbra_panel_return", "nimbra_panel_select"}));
}

TEST_F(ObjectPanel, AnOpenSendBlocksANewMessageUntilItsReceiptSettlesIt) {
    const std::string id = uuid(40);
    room(id, "[]", "[]", true);
    const std::string view = openView(R"({"kind":"room","id":")" + id + R"("})");
    const std::string first = R"({"viewId":")" + view + R"(","clientMessageId":")" + uuid(41) + R"(","text":"one"})";
    const std::string second = R"({"viewId":")" + view + R"(","clientMessageId":")" + uuid(42) + R"(","text":"two"})";
    // Neither the send (not applied) nor its receipt answers: the record stays unknown.
    double_->fault("POST", "/v2/chat/rooms/" + id + "/send", R"("status":503,"times":1)");
    double_->fault("POST", "/v2/chat/rooms/" + id + "/receipt", R"("status":503,"times":2)");
    Value open = run("nimbra_panel_message_send", first);
    EXPECT_EQ(*open.find("messageResult")->findString("state"), "unknown") << encoded(open);
    EXPECT_EQ(code(run("nimbra_panel_message_send", second)), "panel_message_pending");
    // The receipt now finds nothing: the same id goes out again, unchanged.
    Value settled = run("nimbra_panel_message_send", first);
    EXPECT_EQ(*settled.find("messageResult")->findString("state"), "accepted") << encoded(settled);
    Value next = run("nimbra_panel_message_send", second);
    EXPECT_EQ(*next.find("messageResult")->findString("state"), "accepted") << encoded(next);
}

TEST_F(ObjectPanel, GrantPagesStopWhenTheCursorRepeats) {
    const std::string id = uuid(50);
    double_->control("/control/chat/room", R"({"roomId":")" + id + R"(","grantNext":"c1",)"
                                           R"("answer":{"transportAvailable":true,"members":[]}})");
    const std::string view = openView(R"({"kind":"room","id":")" + id + R"("})");
    const Value* source = last_.find("structuredContent")->find("source");
    ASSERT_TRUE(source && source->isAnyObject()) << encoded(last_);
    EXPECT_EQ(*source->find("conversation")->findString("replyUnavailable"), "authorization");
    std::vector<std::string> cursors;
    for (const Value& entry : sent())
        if (*entry.findString("path") == "/v2/chat/rooms/" + id + "/agent-grants")
            cursors.push_back(*protocol::Parse(body(entry))->findString("after"));
    EXPECT_EQ(cursors, (std::vector<std::string>{"", "c1"}));
}

TEST_F(ObjectPanel, ARoomAnsweredThroughSeedsHasNoTransport) {
    const std::string id = uuid(80);
    double_->control("/control/answer", R"({"path":"/v2/chat/rooms/)" + id + R"(/read","json":{"roomId":")" + id +
                                            R"(","title":"Seeded","state":"archived","members":[]}})");
    double_->control("/control/answer", R"({"path":"/v2/chat/rooms/)" + id + R"(/history","json":{"messages":[]}})");
    double_->control("/control/answer", R"({"path":"/v2/chat/rooms/)" + id + R"(/agent-grants","json":{"items":[]}})");
    openView(R"({"kind":"room","id":")" + id + R"("})");
    const Value& source = *last_.find("structuredContent")->find("source");
    ASSERT_TRUE(source.isAnyObject()) << encoded(last_);
    EXPECT_EQ(*source.findString("title"), "Seeded");
    EXPECT_FALSE(source.find("conversation")->find("canReply")->asBool());
    EXPECT_EQ(*source.find("conversation")->findString("replyUnavailable"), "transport");
    EXPECT_EQ(encoded(*source.find("conversation")->find("messages")), "[]");
}

TEST_F(ObjectPanel, AnObjectOfAnotherIdShowsAsASourceError) {
    const std::string capsule = uuid(60);
    double_->control("/control/answer", R"({"path":"/v2/capsules/read","json":{"capsuleId":")" + uuid(61) +
                                            R"(","version":{"title":"t"}}})");
    const std::string view = openView(R"({"kind":"capsule","id":")" + capsule + R"("})");
    Value shown = run("nimbra_panel_refresh", R"({"viewId":")" + view + R"("})");
    ASSERT_NE(shown.find("source"), nullptr) << encoded(last_);
    EXPECT_TRUE(shown.find("source")->isNull());
    EXPECT_EQ(*shown.findString("sourceError"), "panel_source_reference_mismatch");
}

TEST_F(ObjectPanel, PublicNamesLabelAuthorsAndRecipients) {
    double_->control("/control/state", R"({"profiles":{")" + subject(3) +
                                           R"(":{"json":{"selfDeclared":{"displayName":"  Ada  "}}}}})");
    const std::string id = uuid(70);
    room(id, "[]",
         R"([{"messageId":")" + uuid(71) + R"(","sequence":"1","state":"accepted","subjectId":")" + subject(3) +
             R"(","text":"hi"}])",
         true);
    openView(R"({"kind":"room","id":")" + id + R"("})");
    const Value& rows = *last_.find("structuredContent")->find("source")->find("conversation")->find("messages");
    EXPECT_EQ(*rows.array().front().findString("authorLabel"), "Ada");
    EXPECT_TRUE(last_.find("structuredContent")->find("source")->find("conversation")->find("canReply")->asBool());

    NativePanel panel(runtime_, runtime_->help(), &runtime_->navigation());
    auto begun = panel.begin(ctx_);
    ASSERT_TRUE(begun) << begun.error().text();
    panelView shown{.owner = identity_.subject};
    const Value preview = *protocol::Parse(R"({"recipientIds":[")" + identity_.subject + R"(",")" + subject(5) +
                                           R"(",")" + subject(3) + R"(",7]})");
    auto readable = begun->lease.readablePreview(begun->operation.context(), shown, preview);
    ASSERT_TRUE(readable) << readable.error().text();
    EXPECT_EQ(encoded(*readable->find("recipientNames")), R"(["自己","未公开名称的成员","Ada","未公开名称的成员"])");
}

TEST(PanelGate, ACancelledWaiterLeavesNoGateBehind) {
    NativePanel panel(nullptr, nullptr, nullptr);
    Context background = Context::background();
    std::atomic<bool> entered = false;
    std::atomic<bool> release = false;
    std::thread holder([&] {
        (void)panel.serial(background, "k", [&]() -> Result<Value> {
            entered = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Value(true);
        });
    });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Context waiter = background.child();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        waiter.cancel();
    });
    auto waited = panel.serial(waiter, "k", []() -> Result<Value> { return Value(false); });
    EXPECT_FALSE(waited);
    EXPECT_EQ(panel.gates(), 1u);
    // Another key never waits for the busy one.
    EXPECT_TRUE(panel.serial(background, "other", []() -> Result<Value> { return Value(1); }));
    release = true;
    holder.join();
    canceller.join();
    EXPECT_EQ(panel.gates(), 0u);
}

TEST(PanelCodes, NormalisesCodesAndPaths) {
    EXPECT_EQ(panelCode(fault::Error("panel_view_expired", 409)), "panel_view_expired");
    EXPECT_EQ(panelCode(fault::Error("Not A Code", 409)), "panel_source_unavailable");
    EXPECT_EQ(panelCode(fault::Error::plain("broken")), "broken");
    EXPECT_TRUE(panelFatal(fault::Error("receipt_status_authority_changed", 409)));
    EXPECT_FALSE(panelFatal(fault::Error("not_found", 404)));
    struct Case {
        const char* object;
        const char* path;
    } cases[] = {
        {R"({"kind":"post","id":"p1","versionId":"v2"})", "/app/community/posts/p1/versions/v2"},
        {R"({"kind":"search"})", "/app/search"},
        {R"({"kind":"messages"})", "/app/rooms"},
        {R"({"kind":"privacy"})", "/app/settings/privacy"},
    };
    for (const auto& c : cases) {
        const Value object = *protocol::Parse(c.object);
        EXPECT_EQ(panelPath(&object), c.path);
    }
    for (const auto& [value, minimum, ok] : {std::tuple{"3", 0, true}, {"3.0", 0, true}, {"3.5", 0, false},
                                             {"0", 1, false}, {"9007199254740992", 0, false}})
        EXPECT_EQ(panelInteger(Value(protocol::Number{value}), minimum), ok) << value;
}

}  // namespace
}  // namespace nimbra::native
