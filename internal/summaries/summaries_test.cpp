// The personal summary check: the put request, each content rule at its
// bounds, lengths in code points and the size of the whole content.
#include "summaries/summaries.h"

#include <gtest/gtest.h>

#include <string>

#include "jstext/jstext.h"

namespace nimbra::summaries {
namespace {

using protocol::Value;

constexpr const char* kId1 = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kId2 = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";

std::string content(const std::string& fragments = "[]", const std::string& coverage = R"("1","9")",
                    const std::string& refs = "[]", const std::string& generator = R"({"kind":"manual"})") {
    const auto comma = coverage.find(',');
    return R"({"generator":)" + generator + R"(,"coverage":{"fromSequence":)" + coverage.substr(0, comma) +
           R"(,"throughSequence":)" + coverage.substr(comma + 1) + R"(,"complete":true},"fragments":)" + fragments +
           R"(,"keyMessageRefs":)" + refs + "}";
}

std::string fragment(const std::string& id, const std::string& kind, const std::string& text, const std::string& refs) {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","text":)" + text + R"(,"sourceRefs":)" + refs + "}";
}

std::string ref(const std::string& revision = "1", const std::string& id = kId1) {
    return R"({"messageId":")" + id + R"(","revision":)" + revision + "}";
}

std::string put(const std::string& body, const std::string& extra = "") {
    return R"({"versionId":")" + std::string(kId1) + R"(","summaryId":")" + kId2 + R"(","roomId":")" + kId1 +
           R"(","baseRevision":0,"preferenceRevision":3,"content":)" + body + extra + "}";
}

Value decode(const std::string& text) {
    auto value = jstext::DecodeJSON(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

bool accepted(const std::string& text) {
    return parseContent(decode(text)).has_value();
}

// n code points of text, written as a JSON string literal.
std::string repeated(const std::string& unit, std::size_t n) {
    std::string out = "\"";
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out + "\"";
}

TEST(SummaryContent, RulesAtTheirBounds) {
    const std::string derived = fragment(kId1, "derived", R"("t")", "[" + ref() + "]");
    struct Case {
        const char* name;
        std::string content;
        bool ok;
    } cases[] = {
        {"minimal", content(), true},
        {"generator with label of 120",
         content("[]", R"("1","9")", "[]", R"({"kind":"user-model","label":)" + repeated("a", 120) + "}"), true},
        {"label of 121", content("[]", R"("1","9")", "[]", R"({"kind":"manual","label":)" + repeated("a", 121) + "}"),
         false},
        {"unknown generator kind", content("[]", R"("1","9")", "[]", R"({"kind":"robot"})"), false},
        {"generator extra member", content("[]", R"("1","9")", "[]", R"({"kind":"manual","x":1})"), false},
        {"equal sequences with leading zeros", content("[]", R"("0009","9")"), true},
        {"from after through", content("[]", R"("12","9")"), false},
        {"10 follows 9", content("[]", R"("9","10")"), true},
        {"sequences beyond 64 bits", content("[]", R"("99999999999999999999998","99999999999999999999999")"), true},
        {"sequences beyond 64 bits reversed", content("[]", R"("99999999999999999999999","99999999999999999999998")"),
         false},
        {"sequence as number", content("[]", R"(1,"9")"), false},
        {"sequence with sign", content("[]", R"("+1","9")"), false},
        {"empty sequence", content("[]", R"("","9")"), false},
        {"derived fragment", content("[" + derived + "]"), true},
        {"derived without refs", content("[" + fragment(kId1, "derived", R"("t")", "[]") + "]"), false},
        {"personal note without refs", content("[" + fragment(kId1, "personal-note", R"("t")", "[]") + "]"), true},
        {"unknown fragment kind", content("[" + fragment(kId1, "quote", R"("t")", "[]") + "]"), false},
        {"empty text", content("[" + fragment(kId1, "personal-note", R"("")", "[]") + "]"), false},
        {"ids differing in case",
         content("[" + fragment(kId1, "personal-note", R"("t")", "[]") + "," +
                 fragment("3F2504E0-4F89-41D3-9A0C-0305E82C3301", "personal-note", R"("t")", "[]") + "]"),
         true},
        {"repeated id",
         content("[" + fragment(kId1, "personal-note", R"("t")", "[]") + "," +
                 fragment(kId1, "personal-note", R"("u")", "[]") + "]"),
         false},
        {"nil uuid",
         content("[" + fragment("00000000-0000-0000-0000-000000000000", "personal-note", R"("t")", "[]") + "]"), true},
        {"max uuid upper case",
         content("[" + fragment("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "personal-note", R"("t")", "[]") + "]"), true},
        {"uuid version 9",
         content("[" + fragment("3f2504e0-4f89-91d3-9a0c-0305e82c3301", "personal-note", R"("t")", "[]") + "]"), false},
        {"uuid variant c",
         content("[" + fragment("3f2504e0-4f89-41d3-ca0c-0305e82c3301", "personal-note", R"("t")", "[]") + "]"), false},
        {"fragment extra member",
         content(R"([{"id":")" + std::string(kId1) + R"(","kind":"personal-note","text":"t","sourceRefs":[],"x":1}])"),
         false},
        {"ref revision 0", content("[]", R"("1","9")", "[" + ref("0") + "]"), false},
        {"ref revision 1.0", content("[]", R"("1","9")", "[" + ref("1.0") + "]"), true},
        {"ref revision 1.5", content("[]", R"("1","9")", "[" + ref("1.5") + "]"), false},
        {"ref revision 2^53-1", content("[]", R"("1","9")", "[" + ref("9007199254740991") + "]"), true},
        {"ref revision 2^53", content("[]", R"("1","9")", "[" + ref("9007199254740992") + "]"), false},
        {"ref revision as text", content("[]", R"("1","9")", "[" + ref(R"("1")") + "]"), false},
        {"ref extra member",
         content("[]", R"("1","9")", R"([{"messageId":")" + std::string(kId1) + R"(","revision":1,"x":1}])"), false},
        {"ref without revision", content("[]", R"("1","9")", R"([{"messageId":")" + std::string(kId1) + R"("}])"),
         false},
        {"coverage complete as text",
         R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"2","complete":"yes"},"fragments":[],"keyMessageRefs":[]})",
         false},
        {"content extra member",
         R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"2","complete":true},"fragments":[],"keyMessageRefs":[],"x":1})",
         false},
        {"content missing refs",
         R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"2","complete":true},"fragments":[]})",
         false},
        {"content a list", "[]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted(c.content), c.ok) << c.name;
}

TEST(SummaryContent, ListsHoldAtMostAHundred) {
    std::string refs = "[";
    for (int i = 0; i < 100; ++i) refs += (i ? "," : "") + ref();
    EXPECT_TRUE(accepted(content("[]", R"("1","9")", refs + "]")));
    EXPECT_FALSE(accepted(content("[]", R"("1","9")", refs + "," + ref() + "]")));

    auto fragments = [](int n) {
        std::string out = "[";
        for (int i = 0; i < n; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", i);
            out += (i ? "," : "") + fragment(id, "personal-note", R"("t")", "[]");
        }
        return out + "]";
    };
    EXPECT_TRUE(accepted(content(fragments(100))));
    EXPECT_FALSE(accepted(content(fragments(101))));
}

TEST(SummaryContent, TextLengthCountsCodePoints) {
    auto note = [](const std::string& text) {
        return content("[" + fragment(kId1, "personal-note", text, "[]") + "]");
    };
    // 8000 characters outside the Basic Multilingual Plane: 16000 UTF-16 units.
    EXPECT_TRUE(accepted(note(repeated("\xF0\x9F\x98\x80", 8000))));
    EXPECT_FALSE(accepted(note(repeated("\xF0\x9F\x98\x80", 8001))));
    // A lone surrogate counts one and is accepted as a JavaScript string.
    const std::string lone = note("\"" + std::string(7999, 'a') + "\\ud800\"");
    ASSERT_TRUE(decode(lone).find("fragments")->array()[0].find("text")->isUnits());
    EXPECT_TRUE(accepted(lone));
    EXPECT_FALSE(accepted(note("\"" + std::string(8000, 'a') + "\\ud800\"")));
    // A pair written as escapes counts one.
    EXPECT_TRUE(accepted(note("\"" + std::string(7999, 'a') + "\\ud83d\\ude00\"")));
}

TEST(SummaryContent, EncodingOfAtMost64KiB) {
    // 100 notes of 650 ASCII characters fit each rule but not the whole size.
    auto notes = [](std::size_t length) {
        std::string out = "[";
        for (int i = 0; i < 100; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", i);
            out += (i ? "," : "") + fragment(id, "personal-note", repeated("a", length), "[]");
        }
        return out + "]";
    };
    const std::string small = content(notes(500));
    const std::string large = content(notes(660));
    ASSERT_LE(jstext::EncodeJSON(decode(small))->size(), kMaxContentBytes);
    ASSERT_GT(jstext::EncodeJSON(decode(large))->size(), kMaxContentBytes);
    EXPECT_TRUE(accepted(small));
    EXPECT_FALSE(accepted(large));

    // The limit is on the bytes exactly: one note padded to a whole of 65,536.
    Value exact = decode(small);
    const std::size_t pad = kMaxContentBytes - jstext::EncodeJSON(exact)->size();
    ASSERT_LT(pad, 7500u);
    Value& text = *exact.find("fragments")->array()[0].find("text");
    text = Value(text.string() + std::string(pad, 'b'));
    EXPECT_TRUE(parseContent(exact));
    text = Value(text.string() + "b");
    EXPECT_FALSE(parseContent(exact));
}

TEST(SummaryPut, RequestMembersAndDefaults) {
    auto parsed = Parse("put", decode(put(content())));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*jstext::EncodeJSON(*parsed->find("resolveVersionIds")), "[]");
    EXPECT_EQ(*parsed->find("content"), decode(content()));
    EXPECT_EQ(*parsed->find("preferenceRevision"), decode("3"));

    auto kept = Parse(
        "put", decode(put(content(), std::string(R"(,"resolveVersionIds":[")") + kId1 + R"(",")" + kId1 + R"("])")));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->find("resolveVersionIds")->array().size(), 2u);

    struct Case {
        const char* name;
        std::string action;
        std::string request;
    } refused[] = {
        {"another action", "get", put(content())},
        {"not an object", "put", "[]"},
        {"unknown member", "put", put(content(), R"(,"extra":1)")},
        {"invalid content", "put", put(content("[]", R"("9","1")"))},
        {"negative base revision", "put",
         std::string(put(content())).replace(put(content()).find("\"baseRevision\":0"), 16, "\"baseRevision\":-1")},
        {"resolve id not a uuid", "put", put(content(), R"(,"resolveVersionIds":["x"])")},
        {"resolve ids not a list", "put", put(content(), R"(,"resolveVersionIds":{})")},
        {"missing room", "put",
         R"({"versionId":")" + std::string(kId1) + R"(","summaryId":")" + kId1 +
             R"(","baseRevision":0,"preferenceRevision":0,"content":)" + content() + "}"},
    };
    for (const Case& c : refused) {
        auto result = Parse(c.action, decode(c.request));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), kInvalidRequest) << c.name;
        EXPECT_EQ(result.error().status(), 400) << c.name;
    }
    std::string resolve = R"(,"resolveVersionIds":[)";
    for (int i = 0; i < 101; ++i) resolve += std::string(i ? "," : "") + "\"" + kId1 + "\"";
    EXPECT_FALSE(Parse("put", decode(put(content(), resolve + "]"))));
}

}  // namespace
}  // namespace nimbra::summaries
