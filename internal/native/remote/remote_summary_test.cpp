// The shared summary and inbox tools: the publication's checks beyond its
// schema, the inbox cursor, each tool's request against the service double,
// and the reviewed save of the inbox settings.
#include "native/remote/remote_summary.h"

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/choice/tool_runtime.h"
#include "native/remote/remote_double_fixture.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kId2 = "123e4567-e89b-42d3-a456-426614174001";

std::string ids(std::string text) {
    for (auto [from, to] : {std::pair{std::string("$id2"), kId2}, std::pair{std::string("$id"), kId}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    return text;
}

Value json(const std::string& text) {
    return *protocol::Parse(text);
}

// A publication whose content has the given coverage, fragments and key
// references (JSON texts).
Value publication(const std::string& from, const std::string& through, const std::string& fragments,
                  const std::string& keys = R"([{"messageId":"$id","revision":1}])") {
    return json(
        ids(R"({"shareId":"$id","roomId":"$id2","expectedMemberRevision":3,"audience":"room-authorized-members",)"
            R"("agentGrantId":"$id","content":{"generator":{"kind":"manual"},"coverage":{"fromSequence":")" +
            from + R"(","throughSequence":")" + through + R"(","complete":true},"fragments":)" + fragments +
            R"(,"keyMessageRefs":)" + keys + "}}"));
}

std::string fragment(const std::string& id, const std::string& kind, const std::string& text, bool source = true) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","text":)" + *protocol::Encode(Value(text)) +
           R"(,"sourceRefs":)" + (source ? R"([{"messageId":"$id","revision":2}])" : "[]") + "}";
}

TEST(RemoteSummaryNormalize, PublicationChecks) {
    const std::string derived = "[" + fragment(kId, "derived", "x") + "]";
    const std::string upper = "123E4567-E89B-42D3-A456-426614174000";
    const std::string thirty(30, '9');
    const struct {
        const char* what;
        Value input;
        bool ok;
    } cases[] = {
        {"from above through", publication("10", "9", derived), false},
        {"equal with leading zeros", publication("007", "7", derived), true},
        {"far beyond 64 bits", publication(thirty.substr(1), thirty, derived), true},
        {"far beyond 64 bits, reversed", publication(thirty, thirty.substr(1), derived), false},
        {"nothing at all", publication("1", "2", "[]", "[]"), false},
        {"only a key reference", publication("1", "2", "[]"), true},
        {"repeated id",
         publication("1", "2", "[" + fragment(kId, "derived", "a") + "," + fragment(kId, "personal-note", "b") + "]"),
         false},
        {"ids differing in case",
         publication("1", "2", "[" + fragment(kId, "derived", "a") + "," + fragment(upper, "derived", "b") + "]"),
         true},
        {"derived without sources", publication("1", "2", "[" + fragment(kId, "derived", "a", false) + "]"), false},
        {"note without sources", publication("1", "2", "[" + fragment(kId, "personal-note", "a", false) + "]"), true},
    };
    for (const auto& c : cases) {
        auto normalised = remoteSummaryNormalize("nimbra_chat_shared_summary_publish", c.input);
        EXPECT_EQ(normalised.has_value(), c.ok) << c.what;
        if (!normalised) {
            EXPECT_EQ(normalised.error().code(), "native_remote_input_invalid") << c.what;
        }
    }
}

TEST(RemoteSummaryNormalize, ContentSizeCountsUTF8BytesOfTheRecord) {
    // Four notes of 8,000 two-byte characters and one ASCII note sized so the
    // content, written in its record's member order, is exactly the limit.
    std::string wide;
    for (int k = 0; k < 8000; ++k) wide += "\xC3\xA9";
    auto content = [&](std::size_t tail) {
        std::string fragments = "[";
        for (int i = 0; i < 4; ++i)
            fragments +=
                fragment("123e4567-e89b-42d3-a456-42661417400" + std::to_string(i + 2), "personal-note", wide, false) +
                ",";
        fragments += fragment(kId, "personal-note", std::string(tail, 'z'), false) + "]";
        return R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"1","complete":true},)"
               R"("fragments":)" +
               fragments + R"(,"keyMessageRefs":[]})";
    };
    auto publish = [&](std::size_t tail) {
        Value input = publication("1", "1", "[]");
        input.object().insert_or_assign("content", json(content(tail)));
        return remoteSummaryNormalize("nimbra_chat_shared_summary_publish", input);
    };
    const std::size_t tail = 65536 - (content(1).size() - 1);
    ASSERT_EQ(content(tail).size(), 65536u);
    ASSERT_LE(tail, 8000u);
    EXPECT_TRUE(publish(tail));
    auto over = publish(tail + 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), "native_remote_input_invalid");
}

TEST(RemoteSummaryNormalize, InboxCursorAndDefaults) {
    EXPECT_FALSE(remoteSummaryNormalize("nimbra_inbox_query",
                                        json(R"({"after":"room-message:)" + std::string(36, '-') + "\"}")));
    EXPECT_FALSE(
        remoteSummaryNormalize("nimbra_inbox_query", json(R"({"after":"weather:)" + std::string(kId) + "\"}")));
    auto cursor = remoteSummaryNormalize("nimbra_inbox_query", json(ids(R"({"after":"room-message:$id"})")));
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*protocol::Encode(*cursor), ids(R"({"after":"room-message:$id","limit":10,"unreadOnly":false})"));
    auto settings =
        remoteSummaryNormalize("nimbra_inbox_options_save", json(R"({"expectedRevision":4.0,"settings":{}})"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(
        *protocol::Encode(*settings),
        R"({"expectedRevision":4,"settings":{"blockedSubjectIds":[],"mutedRoomIds":[],"roomBlocks":[],"rooms":true,"tasks":true}})");
    EXPECT_FALSE(
        remoteSummaryNormalize("nimbra_inbox_options_save", json(R"({"expectedRevision":1,"settings":{"x":1}})")));
    EXPECT_FALSE(remoteSummaryNormalize("nimbra_inbox_delete", json("{}")));
}

class RemoteSummary : public testing::RemoteFamilyFixture {
protected:
    RemoteSummary()
        : RemoteFamilyFixture(
              [](mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
                  for (std::string_view prefix : {"nimbra_chat_shared_summary_", "nimbra_inbox_"})
                      registerRemoteSummaryDomainTools(
                          server, tools, runtime, [prefix](std::string_view tool) { return tool.starts_with(prefix); });
              },
              {"/v2/chat/shared-summaries/", "/v2/notifications/"},
              {.timeout = 10s, .toolRuntime = true, .capabilities = R"({"elicitation":{"form":{}}})"}) {}
    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        client_->onRequest([this](const std::string&, const Value& params) {
            asked_.push_back(*params.findString("message"));
            Object answer{{"action", Value(answer_)}};
            if (answer_ == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", true}}));
            return Value(Object{{"result", Value(std::move(answer))}});
        });
    }

    static std::string body(const Value& entry) {
        return *identityformat::DecodeBase64URL(entry.find("bodyBase64url")->string());
    }
    static std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }

    std::string answer_ = "accept";
    std::vector<std::string> asked_;
};

TEST_F(RemoteSummary, RegisteredInTwoGroupsWithWritesMarked) {
    std::vector<std::string> names;
    std::vector<bool> readOnly;
    const Value listed = client_->listTools();
    for (const Value& tool : listed.find("tools")->array()) {
        names.push_back(tool.find("name")->string());
        readOnly.push_back(tool.find("annotations")->find("readOnlyHint")->asBool());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"nimbra_chat_shared_summary_get", "nimbra_chat_shared_summary_list",
                                        "nimbra_chat_shared_summary_publish", "nimbra_chat_shared_summary_receipt",
                                        "nimbra_chat_shared_summary_retract", "nimbra_inbox_options",
                                        "nimbra_inbox_options_save", "nimbra_inbox_query"}));
    EXPECT_EQ(readOnly, (std::vector<bool>{true, true, false, true, false, true, false, true}));
}

TEST_F(RemoteSummary, EachToolSendsItsBodyAndWritesGoWithoutReview) {
    const std::string share = ids(R"({"roomId":"$id","shareId":"$id2"})");
    const struct {
        const char* tool;
        std::string arguments;
        std::string path;
        std::string body;
    } cases[] = {
        {"nimbra_chat_shared_summary_publish", *protocol::Encode(publication("1", "2", "[]")),
         "/v2/chat/shared-summaries/publish", *protocol::Encode(publication("1", "2", "[]"))},
        {"nimbra_chat_shared_summary_get", share, "/v2/chat/shared-summaries/get", share},
        {"nimbra_chat_shared_summary_receipt",
         ids(R"({"roomId":"$id","shareId":"$id2","requestHash":")") + std::string(64, 'a') + "\"}",
         "/v2/chat/shared-summaries/receipt",
         ids(R"({"roomId":"$id","shareId":"$id2","requestHash":")") + std::string(64, 'a') + "\"}"},
        {"nimbra_chat_shared_summary_list", ids(R"({"roomId":"$id","limit":5.0})"), "/v2/chat/shared-summaries/list",
         ids(R"({"roomId":"$id","limit":5})")},
        {"nimbra_chat_shared_summary_retract", share, "/v2/chat/shared-summaries/retract", share},
        {"nimbra_inbox_query", "{}", "/v2/notifications/query", R"({"limit":10,"unreadOnly":false})"},
        {"nimbra_inbox_options", "{}", "/v2/notifications/options/read", "{}"},
    };
    for (const auto& c : cases) {
        double_->control("/control/log/clear", "{}");
        Value result = client_->call(c.tool, c.arguments.c_str());
        ASSERT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), "POST");
        EXPECT_EQ(calls[0].find("path")->string(), c.path);
        EXPECT_EQ(json(body(calls[0])), json(c.body)) << c.tool << " " << body(calls[0]);
    }
    EXPECT_TRUE(asked_.empty());
    Value refused =
        client_->call("nimbra_inbox_query", R"({"after":"room-message:------------------------------------"})");
    EXPECT_EQ(structured(refused), R"({"error":"native_remote_input_invalid","mayNeedReceiptReconciliation":false})");
    double_->fault("POST", "/v2/chat/shared-summaries/publish", R"("apply":true,"drop":true,"times":1)");
    const std::string again = *protocol::Encode(publication("1", "2", "[]"));
    Value lost = client_->call("nimbra_chat_shared_summary_publish", again.c_str());
    EXPECT_EQ(structured(lost), R"({"error":"native_request_transport_failed","mayNeedReceiptReconciliation":true})");
}

TEST_F(RemoteSummary, SavingInboxSettingsAsksThePersonFirst) {
    answer_ = "decline";
    double_->control("/control/log/clear", "{}");
    Value declined = client_->call("nimbra_inbox_options_save", R"({"expectedRevision":2,"settings":{}})");
    EXPECT_FALSE(declined.find("isError"));
    EXPECT_EQ(*declined.find("structuredContent")->findString("state"), "declined");
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_TRUE(asked_[0].starts_with("保存下列消息的静音与屏蔽设置。")) << asked_[0];
    answer_ = "accept";
    const std::string all =
        ids(R"({"expectedRevision":2,"settings":{"rooms":false,"tasks":true,"mutedRoomIds":["$id"],)"
            R"("blockedSubjectIds":["XQID0123456789ABCDEFGHIJKLMNOPQR"],)"
            R"("roomBlocks":[{"roomId":"$id2","subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR"}]}})");
    Value accepted = client_->call("nimbra_inbox_options_save", all.c_str());
    EXPECT_FALSE(accepted.find("isError")) << structured(accepted);
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].find("path")->string(), "/v2/notifications/options/save");
    EXPECT_EQ(json(body(calls[0])), json(all));
    Value bad = client_->call("nimbra_inbox_options_save", R"({"expectedRevision":-1,"settings":{}})");
    EXPECT_EQ(structured(bad), R"({"error":"native_remote_input_invalid"})");
    EXPECT_EQ(asked_.size(), 2u);
}

}  // namespace
}  // namespace nimbra::native
