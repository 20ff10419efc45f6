// The history query check: a table of accepted queries with their canonical
// bytes and of refused ones, member order, and the fixed point.
#include "searchv2/history_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "protocol/ordered.h"

namespace nimbra::searchv2 {
namespace {

constexpr const char* kSubject = "XQID0123456789ABCDEFGHIJKLMNOPQR";

std::string canonical(const std::string& text) {
    auto query = ParseHistoryQuery(text);
    if (!query) return "refused " + std::string(query.error().code()) + " " + std::to_string(query.error().status());
    return *protocol::EncodeJS(*query);
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string window(const std::string& from, const std::string& before) {
    return R"({"timeWindow":{"kind":"custom","from":")" + from + R"(","before":")" + before + R"("}})";
}

const std::string kDefaults = R"("timeWindow":{"kind":"all-visible"},"after":null,"limit":8)";

struct Accepted {
    std::string input;
    std::string canonical;
};

TEST(HistoryQuery, AcceptedQueriesGiveTheirCanonicalBytes) {
    const std::string subject = kSubject;
    const std::string cursor = repeat("\xF0\x9F\x98\x80", 4096);
    const std::vector<Accepted> cases = {
        {"{}", R"({"query":"",)" + kDefaults + "}"},
        {R"({"subjectId":")" + subject + R"(","limit":3,"query":"x"})",
         R"({"subjectId":")" + subject +
             R"(","query":"x","timeWindow":{"kind":"all-visible"},"after":null,"limit":3})"},
        {R"({"limit":20.0})", R"({"query":"","timeWindow":{"kind":"all-visible"},"after":null,"limit":20})"},
        {R"({"limit":1})", R"({"query":"","timeWindow":{"kind":"all-visible"},"after":null,"limit":1})"},
        {R"({"query":"\u3000\ufeff a b \ufeff\u3000"})", R"({"query":"a b",)" + kDefaults + "}"},
        {R"({"query":"  \t "})", R"({"query":"",)" + kDefaults + "}"},
        {R"({"query":"one two three four five six seven eight"})",
         R"({"query":"one two three four five six seven eight",)" + kDefaults + "}"},
        {R"({"query":")" + repeat("\xF0\x9F\x98\x80", 200) + R"("})",
         R"({"query":")" + repeat("\xF0\x9F\x98\x80", 200) + R"(",)" + kDefaults + "}"},
        {R"({"capabilityId":"a:b.c_d/e-f"})", R"({"query":"","capabilityId":"a:b.c_d/e-f",)" + kDefaults + "}"},
        {R"({"timeWindow":{"kind":"90-days"}})",
         R"({"query":"","timeWindow":{"kind":"90-days"},"after":null,"limit":8})"},
        {R"({"timeWindow":{"kind":"365-days"}})",
         R"({"query":"","timeWindow":{"kind":"365-days"},"after":null,"limit":8})"},
        {R"({"timeWindow":{"before":"2026-01-01T00:00:00.001Z","kind":"custom","from":"2026-01-01T00:00:00Z"}})",
         R"({"query":"","timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-01-01T00:00:00.001Z"},"after":null,"limit":8})"},
        {window("2024-02-29T23:59:59.999999999999Z", "2124-03-01T00:00:00Z"),
         R"({"query":"","timeWindow":{"kind":"custom","from":"2024-02-29T23:59:59.999999999999Z","before":"2124-03-01T00:00:00Z"},"after":null,"limit":8})"},
        {R"({"context":{}})",
         R"({"query":"","timeWindow":{"kind":"all-visible"},"context":{},"after":null,"limit":8})"},
        {R"({"context":{"environment":"  linux  ","taskId":"123E4567-E89B-42D3-A456-426614174000"}})",
         R"({"query":"","timeWindow":{"kind":"all-visible"},"context":{"taskId":"123E4567-E89B-42D3-A456-426614174000","environment":"linux"},"after":null,"limit":8})"},
        {R"({"after":null})", R"({"query":"",)" + kDefaults + "}"},
        {R"({"after":" c "})", R"({"query":"","timeWindow":{"kind":"all-visible"},"after":" c ","limit":8})"},
        {R"({"after":")" + cursor + R"("})",
         R"({"query":"","timeWindow":{"kind":"all-visible"},"after":")" + cursor + R"(","limit":8})"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 120));
        EXPECT_EQ(canonical(c.input), c.canonical);
        // Checking the canonical bytes again changes nothing.
        EXPECT_EQ(canonical(c.canonical), c.canonical);
    }
}

TEST(HistoryQuery, RefusedQueriesGiveTheOneCode) {
    const std::vector<std::string> cases = {
        "",
        "null",
        "[]",
        "\"x\"",
        "{",
        R"({"query":"a"} x)",
        R"({"other":1})",
        R"({"subjectId":null})",
        R"({"subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQr"})",
        R"({"subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR\n"})",
        R"({"query":1})",
        R"({"query":null})",
        R"({"query":")" + repeat("\xF0\x9F\x98\x80", 201) + R"("})",
        R"({"query":"a b c d e f g h i"})",
        R"({"query":"same same same same same same same same same"})",
        R"({"capabilityId":"-a"})",
        R"({"capabilityId":")" + repeat("a", 129) + R"("})",
        R"({"timeWindow":null})",
        R"({"timeWindow":{}})",
        R"({"timeWindow":{"kind":1}})",
        R"({"timeWindow":{"kind":"30-days"}})",
        R"({"timeWindow":{"kind":"90-days","from":"2026-01-01T00:00:00Z"}})",
        R"({"timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z"}})",
        R"({"timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-01-02T00:00:00Z","x":1}})",
        window("2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"),
        window("2026-01-01T00:00:00.0001Z", "2026-01-01T00:00:00.0009Z"),
        window("2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z"),
        window("2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00Z"),
        window("2026-01-01T00:00:00z", "2026-01-02T00:00:00Z"),
        window("2026-01-01t00:00:00Z", "2026-01-02T00:00:00Z"),
        window("2026-02-30T00:00:00Z", "2026-03-02T00:00:00Z"),
        window("2025-02-29T00:00:00Z", "2025-03-02T00:00:00Z"),
        window("2026-01-01T24:00:00Z", "2026-01-03T00:00:00Z"),
        window("2026-01-01T00:60:00Z", "2026-01-03T00:00:00Z"),
        window("2026-01-01T00:00:60Z", "2026-01-03T00:00:00Z"),
        window("2026-01-01T00:00:00.Z", "2026-01-03T00:00:00Z"),
        window("2026-01-01T00:00:00Z\n", "2026-01-03T00:00:00Z"),
        R"({"context":null})",
        R"({"context":[]})",
        R"({"context":{"other":"x"}})",
        R"({"context":{"taskId":"x"}})",
        R"({"context":{"environment":" \u3000 "}})",
        R"({"context":{"environment":")" + repeat("e", 161) + R"("})",
        R"({"after":""})",
        R"({"after":1})",
        R"({"after":")" + repeat("\xF0\x9F\x98\x80", 4097) + R"("})",
        R"({"limit":0})",
        R"({"limit":21})",
        R"({"limit":2.5})",
        R"({"limit":"5"})",
        R"({"limit":true})",
        R"({"limit":null})",
        R"({"limit":1e400})",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c.substr(0, 120));
        EXPECT_EQ(canonical(c), "refused invalid_history_v2_query 400");
    }
}

TEST(HistoryQuery, EveryMemberOrderGivesTheSameBytes) {
    std::array<std::string, 7> members = {
        R"("subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR")",
        R"("query":" find it ")",
        R"("capabilityId":"tool:build")",
        R"("timeWindow":{"before":"2026-01-02T00:00:00Z","from":"2026-01-01T00:00:00Z","kind":"custom"})",
        R"("context":{"environment":"ci","taskId":"123e4567-e89b-42d3-a456-426614174000"})",
        R"("after":"cursor")",
        R"("limit":4.0)",
    };
    const std::string expected =
        R"({"subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR","query":"find it","capabilityId":"tool:build",)"
        R"("timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-01-02T00:00:00Z"},)"
        R"("context":{"taskId":"123e4567-e89b-42d3-a456-426614174000","environment":"ci"},"after":"cursor","limit":4})";
    std::sort(members.begin(), members.end());
    int orders = 0;
    do {
        std::string text = "{";
        for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
        ASSERT_EQ(canonical(text + "}"), expected) << text;
        ++orders;
    } while (std::next_permutation(members.begin(), members.end()));
    EXPECT_EQ(orders, 5040);
}

}  // namespace
}  // namespace nimbra::searchv2
