// The contact event check as one table: each case edits a valid send or
// decline event and names the normalised result it expects, or a refusal.
#include "chat/contact_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::chat {
namespace {

using protocol::Value;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kSubject = "XQID0123456789ABCDEFGHIJKLMNOPQR";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string sendEvent() {
    return std::string(R"({"operationId":")") + kId + R"(","contactId":")" + kId +
           R"(","expectedRevision":0,"kind":"send","recipientId":")" + kSubject +
           R"(","purpose":"reuse","context":{"kind":"ephemeral","title":" 构建 ","functions":[" a ","b"]},)"
           R"("opportunityRef":{"subjectId":")" + kSubject + R"(","projectId":")" + kId + R"(","statementId":")" +
           kId + R"("},"note":" 你好 "})";
}

std::string declineEvent() {
    return std::string(R"({"operationId":")") + kId + R"(","contactId":")" + kId +
           R"(","expectedRevision":3,"kind":"decline"})";
}

// The member of the normalised event as compact JSON, or "refused".
std::string outcome(const std::string& event, const char* member) {
    auto parsed = parseContactEvent(event);
    if (!parsed) {
        EXPECT_EQ(parsed.error().code(), kInvalidContact);
        EXPECT_EQ(parsed.error().status(), 400);
        return "refused";
    }
    const Value* value = parsed->find(member);
    return value ? protocol::Encode(*value).value_or("?") : "absent";
}

TEST(ContactEvent, NormalisesOrRefusesEachCase) {
    const std::string send = sendEvent();
    const std::string decline = declineEvent();
    const std::string ref120 = repeat("澄", 120);
    const std::string projectRef = std::string(R"({"sourceKind":"project","subjectId":")") + kSubject +
                                   R"(","projectId":")" + kId + R"(","documentEventId":")" + kId +
                                   R"(","policyEventId":")" + kId + R"("})";
    struct Case {
        const char* name;
        std::string event;
        const char* member;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"default room title", send, "roomTitle", R"("澄屿交流")"},
        {"note trimmed", send, "note", R"("你好")"},
        {"context normalised", send, "context",
         R"({"functions":["a","b"],"kind":"ephemeral","technologies":[],"title":"构建"})"},
        {"white-space room title", replaced(send, R"("note")", R"("roomTitle":" \u3000 ","note")"), "roomTitle",
         "refused"},
        {"room title of 120 code points", replaced(send, R"("note")", "\"roomTitle\":\"" + ref120 + "\",\"note\""),
         "roomTitle", "\"" + ref120 + "\""},
        {"room title of 121", replaced(send, R"("note")", "\"roomTitle\":\"" + ref120 + "x\",\"note\""), "roomTitle",
         "refused"},
        {"U+0085 is not trimmed", replaced(send, R"(" 你好 ")", R"("\u0085你好")"), "note", "\"\u0085你好\""},
        {"note trims to nothing", replaced(send, R"(" 你好 ")", R"(" \n ")"), "note", "refused"},
        {"answer note defaults", decline, "note", R"("")"},
        {"revision 2", replaced(decline, ":3,", ":2,"), "expectedRevision", "2"},
        {"revision 2.0", replaced(decline, ":3,", ":2.0,"), "expectedRevision", "2"},
        {"revision 2e0", replaced(decline, ":3,", ":2e0,"), "expectedRevision", "2"},
        {"revision 2.5", replaced(decline, ":3,", ":2.5,"), "expectedRevision", "refused"},
        {"revision -1", replaced(decline, ":3,", ":-1,"), "expectedRevision", "refused"},
        {"revision 2^53", replaced(decline, ":3,", ":9007199254740992,"), "expectedRevision", "refused"},
        {"revision 2^53-1", replaced(decline, ":3,", ":9007199254740991,"), "expectedRevision", "9007199254740991"},
        {"revision as text", replaced(decline, ":3,", R"(:"2",)"), "expectedRevision", "refused"},
        {"17 function tags", replaced(send, R"([" a ","b"])", "[" + repeat("\"t\",", 16) + "\"t\"]"), "context",
         "refused"},
        {"no function tag", replaced(send, R"([" a ","b"])", "[]"), "context", "refused"},
        {"tag of 81", replaced(send, R"(" a ")", "\"" + repeat("x", 81) + "\""), "context", "refused"},
        {"project ref with statementId",
         replaced(send, R"({"subjectId")", std::string(R"({"sourceKind":"project","subjectId")")), "opportunityRef",
         "refused"},
        {"statement ref with documentEventId", replaced(send, R"("statementId")", R"("documentEventId")"),
         "opportunityRef", "refused"},
        {"project ref", replaced(send, send.substr(send.find(R"({"subjectId")"), send.find(R"(},"note")") -
                                                                                   send.find(R"({"subjectId")") + 1),
                                 projectRef),
         "opportunityRef", ""},
        {"empty sourceKind", replaced(send, R"({"subjectId")", R"({"sourceKind":"","subjectId")"), "opportunityRef",
         "refused"},
        {"nil contact id", replaced(decline, std::string(R"("contactId":")") + kId,
                                    R"("contactId":"00000000-0000-0000-0000-000000000000)"),
         "contactId", "refused"},
        {"all-f operation id", replaced(decline, std::string(R"("operationId":")") + kId,
                                        R"("operationId":"FFFFFFFF-ffff-ffff-ffff-ffffffffffff)"),
         "operationId", "refused"},
        {"nil project id", replaced(send, std::string(R"("projectId":")") + kId,
                                    R"("projectId":"00000000-0000-0000-0000-000000000000)"),
         "opportunityRef", "refused"},
        {"upper-case id", replaced(decline, std::string(R"("contactId":")") + kId,
                                   R"("contactId":"123E4567-E89B-42D3-A456-426614174000)"),
         "contactId", R"("123E4567-E89B-42D3-A456-426614174000")"},
        {"recipientId in a decline", replaced(decline, R"("kind")", std::string(R"("recipientId":")") + kSubject +
                                                                        R"(","kind")"),
         "kind", "refused"},
        {"unknown kind", replaced(decline, "decline", "answer"), "kind", "refused"},
        {"unknown purpose", replaced(send, "reuse", "sale"), "purpose", "refused"},
        {"not an object", "[]", "kind", "refused"},
        {"trailing data", decline + " {}", "kind", "refused"},
        {"invalid UTF-8", replaced(send, "你好", "\xff"), "note", "refused"},
        {"lone surrogate", replaced(send, "你好", "\\ud800"), "note", "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = outcome(c.event, c.member);
        if (c.expected.empty()) {
            EXPECT_NE(got, "refused");
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

}  // namespace
}  // namespace nimbra::chat
