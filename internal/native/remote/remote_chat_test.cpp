// The chat tools: normalisation and paths on their own; calls, reviews and the
// send journal against the service double, in process and across killed
// child processes.
#include "native/remote/remote_chat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/choice/tool_runtime.h"
#include "native/remote/chat_message_journal.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/review_page.h"
#include "native/testing/service_double_suite.h"
#include "native/tool/tool_families.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kRoom = "11111111-1111-4111-8111-111111111111";
constexpr const char* kMessage = "22222222-2222-4222-8222-222222222222";
constexpr const char* kGrant = "33333333-3333-4333-8333-333333333333";
constexpr const char* kDecision = "44444444-4444-4444-8444-444444444444";
constexpr const char* kSendPath = "/v2/chat/rooms/11111111-1111-4111-8111-111111111111/send";

Value json(std::string_view text) { return *protocol::Decode<Value>(text); }
std::string encode(const Value& value) { return *protocol::Encode(value); }
std::string errorOf(const Result<Value>& result) { return result ? std::string("(ok)") : std::string(result.error().code()); }

std::string send(std::string_view text) {
    return std::string(R"({"roomId":")") + kRoom + R"(","clientMessageId":")" + kMessage +
           R"(","agentGrantId":")" + kGrant + R"(","text":")" + std::string(text) + "\"}";
}

// ---- normalisation and paths ------------------------------------------------

TEST(ChatNormalize, ReadsTrimsAndBoundsAsTheToolsPromise) {
    const std::string room = std::string(R"("roomId":")") + kRoom + "\"";
    const std::string astral120 = [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    const struct {
        const char* tool;
        std::string input;
        const char* member;  // checked member of the result, or nullptr for a refusal
        const char* expected;
    } cases[] = {
        {"nimbra_chat_history", "{" + room + R"(,"limit":"25"})", "limit", "25"},
        {"nimbra_chat_history", "{" + room + R"(,"limit":true})", "limit", "1"},
        {"nimbra_chat_history", "{" + room + R"(,"limit":[30]})", "limit", "30"},
        {"nimbra_chat_history", "{" + room + R"(,"limit":" 0x10 "})", "limit", "16"},
        {"nimbra_chat_history", "{" + room + "}", "limit", "50"},
        {"nimbra_chat_history", "{" + room + "}", "after", "\"0\""},
        {"nimbra_chat_history", "{" + room + R"(,"latest":true,"before":"12"})", "before", "\"12\""},
        {"nimbra_chat_history", "{" + room + R"(,"limit":12.5})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"limit":0})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"limit":101})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"limit":"ten"})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"limit":{}})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"latest":true,"after":"15"})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"before":"12"})", nullptr, nullptr},
        {"nimbra_chat_history", "{" + room + R"(,"latest":false,"before":"12"})", nullptr, nullptr},
        {"nimbra_chat_create", "{" + room + R"(,"operationId":")" + kGrant + "\",\"title\":\"  Team\u3000\"}", "title",
         "\"Team\""},
        {"nimbra_chat_create", "{" + room + R"(,"operationId":")" + kGrant + "\",\"title\":\"\u3000 \\t\"}", nullptr,
         nullptr},
        {"nimbra_chat_create", "{" + room + R"(,"operationId":")" + kGrant + "\",\"title\":\"" + astral120 + "\"}",
         "retentionDays", "90"},
        {"nimbra_chat_create",
         "{" + room + R"(,"operationId":")" + kGrant + "\",\"title\":\"" + astral120 + "\xF0\x9F\x98\x80\"}", nullptr,
         nullptr},
        {"nimbra_chat_send", send("   "), nullptr, nullptr},
        {"nimbra_chat_send",
         send("   ").substr(0, send("   ").size() - 1) + R"(,"attachments":[{"id":")" + kGrant + R"(","sha256":")" +
             std::string(64, 'a') + "\"}]}",
         "text", "\"   \""},
        {"nimbra_chat_send", send("hi"), "replyTo", "null"},
        {"nimbra_chat_send", send(std::string(16001, 'x')), nullptr, nullptr},
        {"nimbra_chat_agent_grant", "{" + room + R"(,"grantId":")" + kGrant + R"(","expiresAt":5})", "mode", "\"read\""},
        {"nimbra_chat_room", "{" + room + R"(,"extra":1})", nullptr, nullptr},
        {"nimbra_chat_room", R"({"roomId":"11111111-1111-4111-c111-111111111111"})", nullptr, nullptr},
        {"nimbra_chat_nothing", "{}", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto normalized = remoteChatNormalize(c.tool, json(c.input));
        if (!c.member) {
            EXPECT_EQ(errorOf(normalized), "native_chat_input_invalid") << c.tool << " " << c.input;
            continue;
        }
        ASSERT_TRUE(normalized) << c.tool << " " << c.input << " " << normalized.error().code();
        const Value* member = normalized->find(c.member);
        ASSERT_TRUE(member) << c.input;
        EXPECT_EQ(encode(*member), c.expected) << c.tool << " " << c.input;
    }
}

TEST(ChatNormalize, ScriptReadingsOfNumbersAndTexts) {
    const struct {
        const char* value;
        double number;
        bool ok;
    } numbers[] = {
        {"true", 1, true},     {"false", 0, true},      {"\"\"", 0, true},      {"\" 7 \"", 7, true},
        {"\"0b101\"", 5, true}, {"\"0o17\"", 15, true}, {"\"0xg\"", 0, false},  {"\"-0x10\"", 0, false},
        {"[[2]]", 2, true},    {"[1,2]", 0, false},     {"\"Infinity\"", 0, false}, {"\"nan\"", 0, false},
        {"\"1e3\"", 1000, true},
    };
    for (const auto& n : numbers) {
        const Value value = json(n.value);
        auto [number, ok] = remoteChatCoerceNumber(&value);
        EXPECT_EQ(ok, n.ok) << n.value;
        if (n.ok) {
            EXPECT_EQ(number, n.number) << n.value;
        }
    }
    EXPECT_EQ(remoteChatCoerceNumber(nullptr), std::pair(0.0, true));
    EXPECT_EQ(remoteChatJSString(json(R"([1,"a",[true,2]])")), "1,a,true,2");
    EXPECT_EQ(remoteChatJSString(json(R"({"a":1})")), "[object Object]");
}

TEST(ChatPaths, MoveTheRoomAndMessageIntoThePath) {
    const struct {
        const char* tool;
        std::string input;
        std::string path;
        const char* body;
    } cases[] = {
        {"nimbra_chat_rooms", R"({"limit":5})", "/v2/chat/rooms/query", R"({"limit":5})"},
        {"nimbra_chat_create", std::string(R"({"roomId":")") + kRoom + "\"}", "/v2/chat/rooms/create",
         R"({"roomId":"11111111-1111-4111-8111-111111111111"})"},
        {"nimbra_chat_invitations", "{}", "/v2/chat/invitations/query", "{}"},
        {"nimbra_chat_export_owned", "{}", "/v2/chat/export/owned", "{}"},
        {"nimbra_chat_edit",
         std::string(R"({"roomId":")") + kRoom + R"(","messageId":")" + kMessage + R"(","text":"x"})",
         std::string("/v2/chat/rooms/") + kRoom + "/messages/" + kMessage + "/edit", R"({"text":"x"})"},
        {"nimbra_chat_retract", std::string(R"({"roomId":")") + kRoom + R"(","messageId":")" + kMessage + "\"}",
         std::string("/v2/chat/rooms/") + kRoom + "/messages/" + kMessage + "/retract", "{}"},
        {"nimbra_chat_agent_cursor", std::string(R"({"roomId":")") + kRoom + R"(","kind":"human","sequence":"3"})",
         std::string("/v2/chat/rooms/") + kRoom + "/cursor", R"({"kind":"agent","sequence":"3"})"},
        {"nimbra_chat_message_status", std::string(R"({"roomId":")") + kRoom + "\"}",
         std::string("/v2/chat/rooms/") + kRoom + "/receipt", "{}"},
        {"nimbra_chat_accept_invitation", std::string(R"({"roomId":")") + kRoom + "\"}",
         std::string("/v2/chat/rooms/") + kRoom + "/accept", "{}"},
    };
    for (const auto& c : cases) {
        auto made = remoteChatPath(c.tool, json(c.input));
        ASSERT_TRUE(made) << c.tool;
        EXPECT_EQ(made->first, c.path);
        EXPECT_EQ(encode(made->second), c.body) << c.tool;
    }
    EXPECT_EQ(remoteChatPath("nimbra_chat_pending_sends", json("{}")).error().code(), "native_chat_input_invalid");
}

TEST(ChatJournal, TheHashReadsAnAbsentReplyAsNull) {
    const Value without = json(R"({"clientMessageId":"a","text":"hi","agentGrantId":"b"})");
    const Value withNull = json(R"({"agentGrantId":"b","replyTo":null,"text":"hi","clientMessageId":"a"})");
    EXPECT_EQ(*chatSendHash(without), *chatSendHash(withNull));
    EXPECT_EQ(*chatSendHash(without),
              identityformat::Digest(R"({"agentGrantId":"b","clientMessageId":"a","replyTo":null,"text":"hi"})"));
    EXPECT_NE(*chatSendHash(without), *chatSendHash(json(R"({"clientMessageId":"a","text":"hj","agentGrantId":"b"})")));
}

// ---- against the service double ----------------------------------------------

class ChatDouble : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        double_->control("/control/chat/room", std::string(R"({"roomId":")") + kRoom + R"(","title":"Design"})");
    }
    void TearDown() override {
        client_.reset();
        if (runtime_) runtime_->Close();
    }

    Configuration config() const {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        return config;
    }
    std::shared_ptr<Runtime> newRuntime() const {
        return *NewRuntime(*NewStore(dir_.path(), double_->endpoint()), config(),
                           ConnectionOptions{.HTTPClient = double_->client(5s)});
    }
    // The tool server of this test: the chat tools with a choice gate that
    // answers every question with answer_ (after running beforeAnswer_).
    void serve() {
        runtime_ = newRuntime();
        tools_ = *newToolRuntime(*NewStore(dir_.path(), double_->endpoint()));
        registerRemoteChatTools(server_, tools_, runtime_);
        client_ = std::make_unique<testing::TestClient>(server_, "2025-06-18", R"({"elicitation":{"form":{}}})");
        client_->onRequest([this](const std::string&, const Value& params) {
            asked_.push_back(*params.findString("message"));
            if (beforeAnswer_) beforeAnswer_();
            Object answer{{"action", Value(answer_)}};
            if (answer_ == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", true}}));
            return Value(Object{{"result", Value(std::move(answer))}});
        });
    }
    Value call(const std::string& tool, const std::string& arguments) {
        Value result = client_->call(tool, arguments.c_str());
        const Value* content = result.find("structuredContent");
        Value out = content ? *content : Value();
        if (result.find("isError")) out = Value(Object{{"isError", true}, {"result", out}});
        return out;
    }

    // The chat requests the double received, "METHOD path" each, oldest first.
    std::vector<std::string> chatLog() const {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string().starts_with("/v2/chat/"))
                out.push_back(entry.find("method")->string() + " " + entry.find("path")->string());
        return out;
    }
    // The sends that took effect at the double.
    protocol::Array effective() const {
        return double_->controlGet("/control/state").find("chat")->find("sent")->array();
    }
    // The room's journal record as stored, or null.
    Value journal() const {
        const std::string key =
            "native-chat-sends:" + double_->endpoint() + ":" + identity_.subject + ":" + std::string(kRoom);
        std::ifstream in(connectionRecordPath(dir_.path(), key));
        if (!in) return Value();
        std::stringstream text;
        text << in.rdbuf();
        return json(text.str());
    }
    // A member of the message's item, or "(none)".
    std::string item(const char* member) const {
        const Value all = items();
        const Value* entry = all.isNull() ? nullptr : all.find(kMessage);
        const std::string* text = entry ? entry->findString(member) : nullptr;
        return text ? *text : "(none)";
    }
    Value items() const {
        const Value record = journal();
        return record.isNull() ? Value() : *record.find("items");
    }
    std::string pendingArguments() const { return std::string(R"({"roomId":")") + kRoom + "\"}"; }
    std::string statusArguments(const std::string& hash) const {
        return std::string(R"({"roomId":")") + kRoom + R"(","clientMessageId":")" + kMessage + "\"" +
               (hash.empty() ? "" : R"(,"requestHash":")" + hash + "\"") + "}";
    }

    test::TempDir dir_;
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<toolRuntime> tools_;
    mcp::Server server_{mcp::Implementation{.name = "test", .version = "1"}};
    std::unique_ptr<testing::TestClient> client_;
    std::string answer_ = "accept";
    std::function<void()> beforeAnswer_;
    std::vector<std::string> asked_;
};

TEST_F(ChatDouble, ToolsPostTheirBodiesToTheirPaths) {
    serve();
    const std::string room = std::string("/v2/chat/rooms/") + kRoom;
    const struct {
        const char* tool;
        std::string arguments;
        std::string path;
        std::string body;
    } cases[] = {
        {"nimbra_chat_rooms", "{}", "/v2/chat/rooms/query", "{}"},
        {"nimbra_chat_history", std::string(R"({"roomId":")") + kRoom + R"(","limit":"25"})", room + "/history",
         R"({"after":"0","limit":25})"},
        {"nimbra_chat_edit",
         std::string(R"({"roomId":")") + kRoom + R"(","messageId":")" + kMessage + R"(","operationId":")" + kGrant +
             R"(","expectedRevision":2,"text":"fixed"})",
         room + "/messages/" + kMessage + "/edit",
         std::string(R"({"operationId":")") + kGrant + R"(","expectedRevision":2,"text":"fixed"})"},
        {"nimbra_chat_agent_cursor",
         std::string(R"({"roomId":")") + kRoom + R"(","agentGrantId":")" + kGrant + R"(","sequence":"9"})",
         room + "/cursor", std::string(R"({"agentGrantId":")") + kGrant + R"(","sequence":"9","kind":"agent"})"},
        {"nimbra_chat_agent_revoke", std::string(R"({"roomId":")") + kRoom + R"(","grantId":")" + kGrant + "\"}",
         room + "/agent-revoke", std::string(R"({"grantId":")") + kGrant + "\"}"},
    };
    for (const auto& c : cases) {
        double_->control("/control/log/clear", "{}");
        Value result = call(c.tool, c.arguments);
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << encode(result);
        const Value log = double_->log();
        std::vector<Value> chat;
        for (const Value& entry : log.array())
            if (entry.find("path")->string().starts_with("/v2/chat/")) chat.push_back(entry);
        ASSERT_EQ(chat.size(), 1u) << c.tool;
        EXPECT_EQ(chat[0].find("method")->string(), "POST");
        EXPECT_EQ(chat[0].find("path")->string(), c.path);
        EXPECT_TRUE(protocol::JSONEqual(json(chat[0].find("body")->string()), json(c.body)))
            << c.tool << " " << chat[0].find("body")->string();
    }
    Value refused = call("nimbra_chat_history", std::string(R"({"roomId":")") + kRoom + R"(","limit":"0"})");
    EXPECT_EQ(encode(refused), R"({"isError":true,"result":{"error":"native_chat_input_invalid"}})");
}

TEST_F(ChatDouble, ALostAnswerIsSettledBySendingTheSameContentOnce) {
    serve();
    double_->fault("POST", kSendPath, R"("apply":true,"drop":true)");
    Value lost = call("nimbra_chat_send", send("hello"));
    double_->control("/control/faults/clear", "{}");
    EXPECT_EQ(encode(lost),
              R"({"isError":true,"result":{"error":"native_request_transport_failed","mayNeedReceiptReconciliation":true}})");
    ASSERT_EQ(effective().size(), 1u);
    const std::string hash = effective()[0].find("requestHash")->string();
    EXPECT_EQ(encode(items()), std::string(R"({")") + kMessage + R"(":{"clientMessageId":")" + kMessage +
                                   R"(","requestHash":")" + hash + R"(","state":"unknown"}})");

    Value pending = call("nimbra_chat_pending_sends", pendingArguments());
    EXPECT_EQ(encode(pending), std::string(R"({"items":[{"clientMessageId":")") + kMessage + R"(","requestHash":")" +
                                   hash + R"(","state":"unknown"}],"roomId":")" + kRoom + "\"}");

    double_->control("/control/log/clear", "{}");
    Value changed = call("nimbra_chat_send", send("hello, world"));
    EXPECT_EQ(encode(changed),
              R"({"isError":true,"result":{"error":"native_chat_original_message_changed","mayNeedReceiptReconciliation":false}})");
    EXPECT_TRUE(chatLog().empty());

    Value again = call("nimbra_chat_send", send("hello"));
    ASSERT_FALSE(again.find("isError")) << encode(again);
    EXPECT_EQ(*again.findString("messageId"), effective()[0].find("messageId")->string());
    EXPECT_EQ(encode(items()), "{}");
    EXPECT_EQ(effective().size(), 1u);
    EXPECT_EQ(chatLog(), std::vector<std::string>{std::string("POST ") + kSendPath});
}

TEST_F(ChatDouble, AnAnswerThatIsNotValidTextKeepsTheJournalItem) {
    serve();
    const char* answers[] = {
        "{\"messageId\":\"\xc3\x28" "bad\",\"state\":\"accepted\"}",
        R"({"messageId":"\ud800bad","state":"accepted"})",
        R"({"messageId":"m-1","state":"accepted\udc00"})",
        R"({"messageId":"m-1","state":"accepted","sequence":1e999999})",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // The service takes the message; only its answer cannot be read.
        double_->rawFault("POST", kSendPath, R"("apply":true,"status":200)", answer);
        Value sent = call("nimbra_chat_send", send("hello"));
        double_->control("/control/faults/clear", "{}");
        EXPECT_EQ(encode(sent), R"({"isError":true,"result":{"error":"native_api_response_invalid",)"
                                R"("mayNeedReceiptReconciliation":true}})");
        EXPECT_EQ(item("state"), "unknown");
    }
    EXPECT_EQ(effective().size(), 1u);
    Value settled = call("nimbra_chat_message_status", statusArguments(item("requestHash")));
    EXPECT_EQ(*settled.findString("state"), "accepted");
    EXPECT_EQ(encode(items()), "{}");
}

TEST_F(ChatDouble, TheStatusWithTheHashSettlesTheItemAndWithoutItChangesNothing) {
    serve();
    double_->fault("POST", kSendPath, R"("apply":true,"drop":true)");
    call("nimbra_chat_send", send("hello"));
    double_->control("/control/faults/clear", "{}");
    const std::string hash = effective()[0].find("requestHash")->string();
    Value unhashed = call("nimbra_chat_message_status", statusArguments(""));
    EXPECT_EQ(*unhashed.findString("state"), "accepted");
    EXPECT_EQ(item("state"), "unknown");
    Value other = call("nimbra_chat_message_status", statusArguments(std::string(64, 'b')));
    EXPECT_EQ(*other.findString("state"), "conflict");
    EXPECT_EQ(item("state"), "unknown");
    Value settled = call("nimbra_chat_message_status", statusArguments(hash));
    EXPECT_EQ(*settled.findString("state"), "accepted");
    EXPECT_EQ(encode(items()), "{}");
    EXPECT_EQ(encode(call("nimbra_chat_pending_sends", pendingArguments())),
              std::string(R"({"items":[],"roomId":")") + kRoom + "\"}");
}

TEST_F(ChatDouble, ARefusedSendReportedAbsentMayBeSentAgain) {
    serve();
    double_->fault("POST", kSendPath, R"("status":503,"json":{"error":"service_unavailable"})");
    Value refused = call("nimbra_chat_send", send("hello"));
    EXPECT_EQ(encode(refused),
              R"({"isError":true,"result":{"error":"service_unavailable","mayNeedReceiptReconciliation":false}})");
    EXPECT_TRUE(effective().empty());
    double_->control("/control/faults/clear", "{}");
    const std::string hash = item("requestHash");
    Value absent = call("nimbra_chat_message_status", statusArguments(hash));
    EXPECT_EQ(*absent.findString("state"), "absent");
    EXPECT_EQ(item("state"), "absent");
    Value sent = call("nimbra_chat_send", send("hello"));
    EXPECT_TRUE(sent.findString("messageId")) << encode(sent);
    EXPECT_EQ(effective().size(), 1u);
    EXPECT_EQ(encode(items()), "{}");
}

TEST_F(ChatDouble, AConflictBlocksTheMessageId) {
    // The service already holds this message id with other content.
    double_->control("/control/chat/room", std::string(R"({"roomId":")") + kRoom +
                                               R"(","title":"Design","messages":{")" + kMessage +
                                               R"(":{"messageId":"m-1","requestHash":")" + std::string(64, 'c') +
                                               R"("}}})");
    serve();
    Value refused = call("nimbra_chat_send", send("hello"));
    EXPECT_EQ(*refused.find("result")->findString("error"), "chat_client_message_conflict");
    const std::string hash = item("requestHash");
    Value conflict = call("nimbra_chat_message_status", statusArguments(hash));
    EXPECT_EQ(*conflict.findString("state"), "conflict");
    EXPECT_EQ(item("state"), "conflict");
    double_->control("/control/log/clear", "{}");
    Value blocked = call("nimbra_chat_send", send("hello"));
    EXPECT_EQ(*blocked.find("result")->findString("error"), "native_chat_original_message_conflict");
    Value changed = call("nimbra_chat_send", send("other"));
    EXPECT_EQ(*changed.find("result")->findString("error"), "native_chat_original_message_changed");
    EXPECT_TRUE(chatLog().empty());
}

TEST_F(ChatDouble, TheItemIsRecordedBeforeTheSendLeaves) {
    serve();
    double_->fault("POST", kSendPath, R"("pass":true,"delay":1.5,"times":1)");
    auto sending = std::async(std::launch::async, [this] { return call("nimbra_chat_send", send("hello")); });
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        held = chatLog() == std::vector<std::string>{std::string("POST ") + kSendPath};
        if (!held) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held);
    // The double holds the answer: the item is already there.
    EXPECT_EQ(sending.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(item("state"), "unknown");
    Value sent = sending.get();
    EXPECT_TRUE(sent.findString("messageId")) << encode(sent);
    EXPECT_EQ(encode(items()), "{}");
}

TEST_F(ChatDouble, AReviewedWriteNeedsTheScopeBeforeAnyLease) {
    runtime_ = newRuntime();
    NativeChat chat{runtime_};
    const Value vote = json(std::string(R"({"roomId":")") + kRoom + R"(","decisionId":")" + kDecision +
                            R"(","choice":"approve"})");
    runtime_->Close();
    EXPECT_EQ(errorOf(chat.Call(Context::background(), "nimbra_chat_vote", vote, std::nullopt)),
              "native_choice_binding_required");
    // Pending sends read only local state but still take the lease.
    EXPECT_EQ(errorOf(chat.Call(Context::background(), "nimbra_chat_pending_sends",
                                json(std::string(R"({"roomId":")") + kRoom + "\"}"), std::nullopt)),
              "native_runtime_closed");
    EXPECT_TRUE(double_->log().array().empty());
}

TEST_F(ChatDouble, AVoteRunsOnlyOnTheSameScopeAfterTheChoice) {
    serve();
    const std::string vote = std::string(R"({"roomId":")") + kRoom + R"(","decisionId":")" + kDecision +
                             R"(","choice":"approve"})";
    const std::string room = std::string("POST /v2/chat/rooms/") + kRoom;

    answer_ = "decline";
    EXPECT_EQ(encode(call("nimbra_chat_vote", vote)), R"({"sideEffect":false,"state":"declined"})");
    EXPECT_EQ(chatLog(), std::vector<std::string>{room + "/read"});
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].starts_with("对房间提议作出选择\n你的选择：同意\n对话：Design")) << asked_[0];

    double_->control("/control/log/clear", "{}");
    answer_ = "accept";
    Value accepted = call("nimbra_chat_vote", vote);
    EXPECT_FALSE(accepted.find("isError")) << encode(accepted);
    EXPECT_EQ(chatLog(), (std::vector<std::string>{room + "/read", room + "/vote"}));

    // The selection moves while the person decides.
    double_->control("/control/log/clear", "{}");
    beforeAnswer_ = [this] {
        std::string moved = identity_.selection;
        const auto at = moved.find("\"revision\":1");
        ASSERT_NE(at, std::string::npos);
        moved.replace(at, 12, "\"revision\":2");
        std::ofstream(connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint())) << moved;
    };
    Value moved = call("nimbra_chat_vote", vote);
    EXPECT_EQ(encode(moved), R"({"isError":true,"result":{"error":"native_choice_binding_changed"}})");
    EXPECT_EQ(chatLog(), std::vector<std::string>{room + "/read"});
}

TEST_F(ChatDouble, ARetryOfAnAllowedCreateAnswersItsOutcomeAndCreatesOnce) {
    // The room read before asking answers 404 before the create and 200 after,
    // so the preview shown changes with the create itself.
    serve();
    auto structured = [](const Value& result) {
        const Value* content = result.find("structuredContent");
        return content ? *content : Value();
    };
    auto creates = [this] {
        const auto log = chatLog();
        return std::count(log.begin(), log.end(), std::string("POST /v2/chat/rooms/create"));
    };
    auto create = [](const char* room) {
        return std::string(R"({"roomId":")") + room + R"(","operationId":")" + kGrant + R"(","title":"Team"})";
    };

    // A host without elicitation: the review page, allowed there.
    const std::string onPage = create("55555555-5555-4555-8555-555555555555");
    testing::TestClient plain(server_, "2025-06-18", "{}");
    Value page = structured(plain.call("nimbra_chat_create", onPage.c_str()));
    ASSERT_EQ(*page.findString("state"), "user-choice-needs-browser") << encode(page);
    EXPECT_FALSE(page.find("preview")->find("reviewRoom"));
    EXPECT_EQ(testing::pressOnReviewPage(*page.findString("url")), 303);
    Value created =
        testing::retryUntilDecided([&] { return structured(plain.call("nimbra_chat_create", onPage.c_str())); });
    EXPECT_EQ(encode(created), R"({"created":true,"roomId":"55555555-5555-4555-8555-555555555555","title":"Team"})");
    EXPECT_EQ(encode(structured(plain.call("nimbra_chat_create", onPage.c_str()))), encode(created));
    EXPECT_EQ(creates(), 1);

    // A 2026-07-28 host: the accepted token replayed answers the same outcome.
    double_->control("/control/log/clear", "{}");
    const std::string byRoundTrip = create("66666666-6666-4666-8666-666666666666");
    testing::TestClient modern(server_, "2026-07-28", R"({"elicitation":{"form":{}}})");
    const std::string token = *modern.call("nimbra_chat_create", byRoundTrip.c_str()).findString("requestState");
    const Object accepted{
        {"requestState", Value(token)},
        {"inputResponses",
         Value(Object{{"choice", Value(Object{{"action", Value("accept")},
                                              {"content", Value(Object{{"confirm", Value(true)}})}})}})}};
    Value done = modern.call("nimbra_chat_create", byRoundTrip.c_str(), accepted);
    EXPECT_EQ(*structured(done).find("created"), Value(true)) << encode(done);
    EXPECT_EQ(encode(modern.call("nimbra_chat_create", byRoundTrip.c_str(), accepted)), encode(done));
    EXPECT_EQ(creates(), 1);
    EXPECT_TRUE(asked_.empty());
}

TEST_F(ChatDouble, AGrantIsReconciledWithTheRoomsGrantsFirst) {
    setenv("TZ", "UTC", 1);
    tzset();
    serve();
    const std::string room = std::string("POST /v2/chat/rooms/") + kRoom;
    const std::string grant = std::string(R"({"roomId":")") + kRoom + R"(","grantId":")" + kGrant +
                              R"(","mode":"draft","expiresAt":1785230000})";
    Value made = call("nimbra_chat_agent_grant", grant);
    ASSERT_FALSE(made.find("isError")) << encode(made);
    ASSERT_TRUE(made.findString("bindingId"));
    const std::string binding = *made.findString("bindingId");
    EXPECT_FALSE(binding.empty());
    EXPECT_EQ(chatLog(), (std::vector<std::string>{room + "/read", room + "/agent-grants", room + "/agent-grant"}));
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].starts_with("允许你的 AI 在这段对话中读取消息和起草回复\n对话：Design\n有效至：2026/07/28 09:13 UTC"))
        << asked_[0];

    double_->control("/control/log/clear", "{}");
    Value same = call("nimbra_chat_agent_grant", grant);
    EXPECT_EQ(encode(same), std::string(R"({"bindingId":")") + binding +
                                R"(","expiresAt":1785230000,"grantId":")" + kGrant +
                                R"(","hostRuntimeStarted":false,"mode":"draft","primaryResponder":false,"reconciled":true,"state":"active"})");
    EXPECT_EQ(chatLog(), (std::vector<std::string>{room + "/read", room + "/agent-grants"}));

    double_->control("/control/log/clear", "{}");
    std::string other = grant;
    other.replace(other.find("draft"), 5, "respond");
    Value changed = call("nimbra_chat_agent_grant", other);
    EXPECT_EQ(encode(changed), R"({"isError":true,"result":{"error":"agent_grant_original_scope_changed"}})");
    EXPECT_EQ(chatLog(), (std::vector<std::string>{room + "/read", room + "/agent-grants"}));

    // A grant on a room the service does not know ends before the person is asked.
    asked_.clear();
    Value unknown = call("nimbra_chat_agent_grant", std::string(R"({"roomId":")") + kDecision + R"(","grantId":")" +
                                                        kGrant + R"(","expiresAt":5})");
    EXPECT_EQ(encode(unknown), R"({"isError":true,"result":{"error":"chat_room_not_found"}})");
    EXPECT_TRUE(asked_.empty());
}

TEST_F(ChatDouble, AProposalAndAnInvitationShowEveryLineOfTheirChoice) {
    serve();
    answer_ = "decline";
    const std::string subject = "XQID" + std::string(28, 'A');
    call("nimbra_chat_propose", std::string(R"({"roomId":")") + kRoom + R"(","decisionId":")" + kDecision +
                                    R"(","expectedRevision":3,"action":"invite","retentionDays":30,)" +
                                    R"("joinRule":{"mode":"approval-required","expiresAt":9},"persistent":true,)" +
                                    R"("targetSubjectId":")" + subject + "\"}");
    call("nimbra_chat_accept_invitation", std::string(R"({"roomId":")") + kRoom + R"(","decisionId":")" + kDecision +
                                              R"(","accept":true})");
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_TRUE(asked_[0].starts_with("发起提议：邀请成员\n消息保存 30 天\n加入方式：申请后批准\n保留此房间\n相关成员：" +
                                      subject + "\n对话：Design"))
        << asked_[0];
    EXPECT_TRUE(asked_[1].starts_with("接受房间邀请\n对话：Design")) << asked_[1];
    const std::string room = std::string("POST /v2/chat/rooms/") + kRoom;
    EXPECT_EQ(chatLog(), (std::vector<std::string>{room + "/read", room + "/read"}));
}

TEST_F(ChatDouble, ACreateIsReviewedWithoutTheRoomItMakes) {
    serve();
    const char* fresh = "55555555-5555-4555-8555-555555555555";
    Value created = call("nimbra_chat_create", std::string(R"({"roomId":")") + fresh + R"(","operationId":")" +
                                                   kGrant + R"(","title":"  Launch  "})");
    EXPECT_EQ(encode(created), std::string(R"({"created":true,"roomId":")") + fresh + R"(","title":"Launch"})");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].starts_with("创建对话\n对话：Launch")) << asked_[0];
}

// ---- killed processes ------------------------------------------------------------

// A child that prepares (and with sendToo sends) one message and is killed at
// the point the parent chooses. Forked before this process has threads.
class ChatCrash : public ChatDouble {
protected:
    // Runs body in a child; returns its pid once it wrote its one byte.
    pid_t child(const std::function<void()>& body) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            ready_ = fds[1];
            body();
            _exit(0);
        }
        close(fds[1]);
        char byte = 0;
        EXPECT_EQ(read(fds[0], &byte, 1), 1);
        close(fds[0]);
        return pid;
    }
    void signalReady() const {
        char byte = 1;
        if (write(ready_, &byte, 1) != 1) _exit(3);
    }
    static void kill9(pid_t pid) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
    int ready_ = -1;
};

TEST_F(ChatCrash, KilledAfterJournallingBeforeSendingTheNextRunSendsOnce) {
    const pid_t pid = child([this] {
        auto runtime = newRuntime();
        auto handle = runtime->identityLease(Context::background(), true);
        if (!handle) _exit(2);
        auto body = remoteChatPath("nimbra_chat_send", *remoteChatNormalize("nimbra_chat_send", json(send("hello"))));
        if (!chatJournalPrepare(handle->operation.context(), handle->lease, kRoom, body->second)) _exit(2);
        signalReady();
        pause();
    });
    kill9(pid);
    EXPECT_EQ(item("state"), "unknown");
    EXPECT_TRUE(effective().empty());

    serve();
    const std::string hash = item("requestHash");
    Value absent = call("nimbra_chat_message_status", statusArguments(hash));
    EXPECT_EQ(*absent.findString("state"), "absent");
    Value sent = call("nimbra_chat_send", send("hello"));
    EXPECT_TRUE(sent.findString("messageId")) << encode(sent);
    EXPECT_EQ(effective().size(), 1u);
    EXPECT_EQ(encode(items()), "{}");
}

TEST_F(ChatCrash, KilledAfterSendingTheNextRunSettlesWithoutASecondSend) {
    double_->fault("POST", kSendPath, R"("pass":true,"delay":1,"times":1)");
    const pid_t pid = child([this] {
        auto runtime = newRuntime();
        NativeChat chat{runtime};
        signalReady();
        (void)chat.Call(Context::background(), "nimbra_chat_send", json(send("hello")), std::nullopt);
        pause();
    });
    for (int i = 0; i < 500 && chatLog().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(chatLog(), std::vector<std::string>{std::string("POST ") + kSendPath});
    kill9(pid);
    for (int i = 0; i < 300 && effective().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(effective().size(), 1u);
    EXPECT_EQ(item("state"), "unknown");

    serve();
    Value pending = call("nimbra_chat_pending_sends", pendingArguments());
    ASSERT_EQ(pending.find("items")->array().size(), 1u);
    const std::string hash = *pending.find("items")->array()[0].findString("requestHash");
    Value settled = call("nimbra_chat_message_status", statusArguments(hash));
    EXPECT_EQ(*settled.findString("messageId"), effective()[0].find("messageId")->string());
    EXPECT_EQ(encode(items()), "{}");
    Value again = call("nimbra_chat_send", send("hello"));
    EXPECT_EQ(*again.findString("messageId"), effective()[0].find("messageId")->string());
    EXPECT_EQ(effective().size(), 1u);
}

TEST_F(ChatCrash, TwoProcessesJournallingOneRoomLoseNoItem) {
    constexpr int kEach = 25;
    auto writer = [this](char digit) {
        return [this, digit] {
            auto runtime = newRuntime();
            auto handle = runtime->identityLease(Context::background(), true);
            if (!handle) _exit(2);
            signalReady();
            for (int i = 0; i < kEach; ++i) {
                // Room for any int the format may be given, though i stays below kEach.
                char id[48];
                std::snprintf(id, sizeof id, "%c%07d-0000-4000-8000-000000000000", digit, i);
                Value body(Object{{"clientMessageId", Value(id)}, {"text", Value("x")}});
                if (!chatJournalPrepare(handle->operation.context(), handle->lease, kRoom, body)) _exit(4);
            }
            handle->operation.release();
            _exit(0);
        };
    };
    const pid_t first = child(writer('a'));
    const pid_t second = child(writer('b'));
    for (pid_t pid : {first, second}) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(items().object().size(), 2u * kEach);
}

}  // namespace
}  // namespace nimbra::native
