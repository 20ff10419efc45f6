// The discovery checks: tables of accepted options, contexts and references
// with their results, and of refused ones; the argument is never changed.
#include "opportunities/opportunities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::opportunities {
namespace {

using protocol::Value;

constexpr const char* kProject = R"({"kind":"project","projectId":"123e4567-e89b-42d3-a456-426614174000"})";
constexpr const char* kSubject = "XQID0123456789ABCDEFGHIJKLMNOPQR";
constexpr const char* kUuid = "123e4567-e89b-42d3-a456-426614174000";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The result as compact JSON (members in byte order), or the failure, and
// a check that the argument came through unchanged.
template <class F>
std::string outcome(const std::string& text, F&& check) {
    auto given = protocol::Parse(text);
    if (!given) return "undecodable";
    const Value before = *given;
    auto result = check(&*given);
    EXPECT_EQ(*given, before);
    if (!result) return "refused " + std::string(result.error().code()) + " " + std::to_string(result.error().status());
    return *protocol::Encode(*result);
}

std::string options(const std::string& text, bool detail = false) {
    return outcome(text, [&](const Value* v) { return parseOptions(v, detail); });
}
std::string context(const std::string& text) {
    return outcome(text, [](const Value* v) { return ParseContext(v); });
}
std::string reference(const std::string& text) {
    return outcome(text, [](const Value* v) { return ParseRef(v); });
}

const std::string kRefused = "refused invalid_discovery_v2_query 409";

// The expected result as compact JSON in byte order of the members.
std::string expected(const std::string& result) {
    return result == kRefused ? result : *protocol::Encode(*protocol::Parse(result));
}

std::string ephemeral(const std::string& members) {
    return R"({"kind":"ephemeral","title":"t","functions":["f"])" + members + "}";
}
std::string ref() {
    return std::string(R"({"subjectId":")") + kSubject + R"(","projectId":")" + kUuid + R"(","statementId":")" + kUuid +
           R"("})";
}

struct Case {
    std::string input;
    std::string result;
};

TEST(DiscoveryOptions, QueryForm) {
    const std::string project = kProject;
    const std::vector<Case> cases = {
        {R"({"context":)" + project + "}",
         R"({"after":null,"context":)" + project + R"(,"limit":20,"purposes":["conversation"]})"},
        {R"({"context":)" + project + R"(,"limit":20.0,"after":null})",
         R"({"after":null,"context":)" + project + R"(,"limit":20,"purposes":["conversation"]})"},
        {R"({"context":)" + project + R"(,"limit":1,"after":" x ","purposes":["recruitment","conversation"]})",
         R"({"after":" x ","context":)" + project + R"(,"limit":1,"purposes":["recruitment","conversation"]})"},
        {R"({"context":)" + project + R"(,"purposes":["conversation","reuse","collaboration","recruitment"]})",
         R"({"after":null,"context":)" + project +
             R"(,"limit":20,"purposes":["conversation","reuse","collaboration","recruitment"]})"},
        {R"({"context":)" + project + R"(,"limit":0})", kRefused},
        {R"({"context":)" + project + R"(,"limit":21})", kRefused},
        {R"({"context":)" + project + R"(,"limit":1.5})", kRefused},
        {R"({"context":)" + project + R"(,"limit":null})", kRefused},
        {R"({"context":)" + project + R"(,"limit":"5"})", kRefused},
        {R"({"context":)" + project + R"(,"after":""})", kRefused},
        {R"({"context":)" + project + R"(,"after":7})", kRefused},
        {R"({"context":)" + project + R"(,"after":")" + repeat("a", 4097) + R"("})", kRefused},
        {R"({"context":)" + project + R"(,"purposes":[]})", kRefused},
        {R"({"context":)" + project + R"(,"purposes":["reuse","reuse"]})", kRefused},
        {R"({"context":)" + project + R"(,"purposes":["conversation","reuse","collaboration","recruitment","reuse"]})",
         kRefused},
        {R"({"context":)" + project + R"(,"purposes":["gossip"]})", kRefused},
        {R"({"context":)" + project + R"(,"purposes":"reuse"})", kRefused},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + "}", kRefused},
        {R"({"context":)" + project + R"(,"experienceAfter":"x"})", kRefused},
        {R"({"context":)" + project + R"(,"other":1})", kRefused},
        {R"({})", kRefused},
        {R"({"context":null})", kRefused},
        {"[]", kRefused},
        {"null", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(options(c.input), expected(c.result));
    }
    EXPECT_EQ(parseOptions(nullptr, false).error().code(), kInvalidQuery);
}

TEST(DiscoveryOptions, DetailForm) {
    const std::string project = kProject;
    const std::vector<Case> cases = {
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + "}",
         R"({"context":)" + project + R"(,"experienceAfter":null,"experienceLimit":20,"opportunityRef":)" + ref() +
             R"(,"purposes":["conversation"]})"},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() +
             R"(,"experienceLimit":5.0,"experienceAfter":"c"})",
         R"({"context":)" + project + R"(,"experienceAfter":"c","experienceLimit":5,"opportunityRef":)" + ref() +
             R"(,"purposes":["conversation"]})"},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + R"(,"experienceLimit":21})", kRefused},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + R"(,"experienceLimit":"2"})", kRefused},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + R"(,"experienceAfter":""})", kRefused},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + R"(,"after":null})", kRefused},
        {R"({"context":)" + project + R"(,"opportunityRef":)" + ref() + R"(,"limit":5})", kRefused},
        {R"({"context":)" + project + "}", kRefused},
        {R"({"context":)" + project + R"(,"opportunityRef":[]})", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(options(c.input, true), expected(c.result));
    }
}

TEST(DiscoveryOptions, Contexts) {
    const std::string tag80 = repeat("\xF0\x9F\x98\x80", 80);
    const std::string title120 = repeat("t", 120);
    const std::vector<Case> cases = {
        {kProject, kProject},
        {R"({"kind":"project","projectId":"123E4567-E89B-42D3-A456-426614174000"})",
         R"({"kind":"project","projectId":"123E4567-E89B-42D3-A456-426614174000"})"},
        {R"({"kind":"project","projectId":"00000000-0000-0000-0000-000000000000"})",
         R"({"kind":"project","projectId":"00000000-0000-0000-0000-000000000000"})"},
        {R"({"kind":"ephemeral","title":"\u3000 Goal \ufeff","functions":[" a ","a"]})",
         R"({"functions":["a","a"],"kind":"ephemeral","technologies":[],"title":"Goal"})"},
        {ephemeral(R"(,"technologies":[" c++ ","go"])"),
         R"({"functions":["f"],"kind":"ephemeral","technologies":["c++","go"],"title":"t"})"},
        {R"({"kind":"ephemeral","title":")" + title120 + R"(","functions":[")" + tag80 + R"("]})",
         R"({"functions":[")" + tag80 + R"("],"kind":"ephemeral","technologies":[],"title":")" + title120 + R"("})"},
        {R"({"kind":"ephemeral","title":"t","functions":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16"]})",
         R"({"functions":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16"],"kind":"ephemeral","technologies":[],"title":"t"})"},
        {R"({"kind":"project","projectId":"123e4567-e89b-42d3-a456-426614174000","title":"t"})", kRefused},
        {R"({"kind":"project"})", kRefused},
        {R"({"kind":"project","projectId":"123e4567-e89b-02d3-a456-426614174000"})", kRefused},
        {R"({"kind":"project","projectId":"123e4567-e89b-42d3-a456-426614174000\n"})", kRefused},
        {R"({"kind":"ephemeral","title":"  ","functions":["f"]})", kRefused},
        {R"({"kind":"ephemeral","title":")" + repeat("t", 121) + R"(","functions":["f"]})", kRefused},
        {R"({"kind":"ephemeral","title":"t"})", kRefused},
        {R"({"kind":"ephemeral","title":"t","functions":[]})", kRefused},
        {R"({"kind":"ephemeral","title":"t","functions":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17"]})",
         kRefused},
        {R"({"kind":"ephemeral","title":"t","functions":[" \t "]})", kRefused},
        {R"({"kind":"ephemeral","title":"t","functions":[")" + tag80 + R"(x"]})", kRefused},
        {R"({"kind":"ephemeral","title":"t","functions":[1]})", kRefused},
        {ephemeral(R"(,"technologies":null)"), kRefused},
        {ephemeral(R"(,"projectId":"123e4567-e89b-42d3-a456-426614174000")"), kRefused},
        {R"({"title":"t","functions":["f"]})", kRefused},
        {R"({"kind":"Project","projectId":"123e4567-e89b-42d3-a456-426614174000"})", kRefused},
        {R"({"kind":1})", kRefused},
        {"[]", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(context(c.input), expected(c.result));
    }
    EXPECT_EQ(ParseContext(nullptr).error().status(), 409);
}

TEST(DiscoveryOptions, References) {
    const std::string ids = std::string(R"("subjectId":")") + kSubject + R"(","projectId":")" + kUuid + R"(")";
    const std::string uuid = kUuid;
    const std::vector<Case> cases = {
        {ref(), ref()},
        {"{" + ids + R"(,"sourceKind":"project","documentEventId":")" + uuid + R"(","policyEventId":")" + uuid +
             R"("})",
         "{" + ids + R"(,"sourceKind":"project","documentEventId":")" + uuid + R"(","policyEventId":")" + uuid +
             R"("})"},
        {"{" + ids + R"(,"sourceKind":"recruitment","recruitmentId":")" + uuid + R"(","eventId":")" + uuid + R"("})",
         "{" + ids + R"(,"sourceKind":"recruitment","recruitmentId":")" + uuid + R"(","eventId":")" + uuid + R"("})"},
        {"{" + ids + R"(,"sourceKind":"project","statementId":")" + uuid + R"("})", kRefused},
        {"{" + ids + R"(,"sourceKind":"","statementId":")" + uuid + R"("})", kRefused},
        {"{" + ids + R"(,"sourceKind":null,"statementId":")" + uuid + R"("})", kRefused},
        {"{" + ids + R"(,"sourceKind":"recruitment","recruitmentId":")" + uuid + R"("})", kRefused},
        {"{" + ids + R"(,"sourceKind":"other","statementId":")" + uuid + R"("})", kRefused},
        {"{" + ids + R"(,"statementId":"x"})", kRefused},
        {"{" + ids + "}", kRefused},
        {R"({"projectId":")" + uuid + R"(","statementId":")" + uuid + R"("})", kRefused},
        {R"({"subjectId":"xqid0123456789ABCDEFGHIJKLMNOPQR","projectId":")" + uuid + R"(","statementId":")" + uuid +
             R"("})",
         kRefused},
        {"null", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(reference(c.input), expected(c.result));
    }
}

TEST(DiscoveryOptions, SafeIntegers) {
    EXPECT_EQ(safeInt(*protocol::Parse("8.0"), 1, 20), 8);
    EXPECT_EQ(safeInt(*protocol::Parse("2e1"), 1, 20), 20);
    EXPECT_FALSE(safeInt(*protocol::Parse("1e400"), 1, 1e308));
    EXPECT_FALSE(safeInt(*protocol::Parse("\"8\""), 1, 20));
    EXPECT_FALSE(safeInt(*protocol::Parse("true"), 0, 20));
    EXPECT_EQ(trim("\xE3\x80\x80 a \xEF\xBB\xBF"), "a");
    EXPECT_EQ(trim("\xC2\x85"
                   "a"),
              "\xC2\x85"
              "a");  // U+0085 is no JavaScript white space
}

}  // namespace
}  // namespace nimbra::opportunities
