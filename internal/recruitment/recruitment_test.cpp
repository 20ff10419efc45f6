// The recruitment query check: a table of accepted queries with their
// completed form and of refused ones, and the integer reading.
#include "recruitment/recruitment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::recruitment {
namespace {

constexpr const char* kProject = R"({"kind":"project","projectId":"123e4567-e89b-42d3-a456-426614174000"})";
const std::string kRefused = "refused invalid_recruitment_request 400";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string outcome(const std::string& text) {
    auto query = parseQuery(text);
    if (!query) return "refused " + std::string(query.error().code()) + " " + std::to_string(query.error().status());
    return *protocol::Encode(*query);
}

TEST(RecruitmentQuery, CompletesOrRefusesEachQuery) {
    const std::string project = kProject;
    const std::string cursor = repeat("\xF0\x9F\x98\x80", 4096);
    const struct {
        std::string input;
        std::string result;
    } cases[] = {
        {"{}", kRefused},
        {R"({"view":"managed"})", R"({"limit":20,"view":"managed"})"},
        {R"({"context":)" + project + R"(,"limit":5.0})",
         R"({"context":)" + project + R"(,"limit":5,"view":"discover"})"},
        {R"({"view":"discover","context":)" + project + "}",
         R"({"context":)" + project + R"(,"limit":20,"view":"discover"})"},
        {R"({"view":"managed","context":)" + project + R"(,"limit":2e1})",
         R"({"context":)" + project + R"(,"limit":20,"view":"managed"})"},
        {R"({"context":{"kind":"ephemeral","title":"  Build a parser \u3000","functions":["backend"]}})",
         R"({"context":{"functions":["backend"],"kind":"ephemeral","technologies":[],"title":"Build a parser"},)"
         R"("limit":20,"view":"discover"})"},
        {R"({"view":"Discover","context":)" + project + "}", kRefused},
        {R"({"view":null,"context":)" + project + "}", kRefused},
        {R"({"view":"all","context":)" + project + "}", kRefused},
        {R"({"context":null})", kRefused},
        {R"({"view":"managed","context":null})", kRefused},
        {R"({"view":"managed","context":"project"})", kRefused},
        // refused by the discovery check, reported with this package's code
        {R"({"context":{"kind":"project","projectId":"not-a-uuid"}})", kRefused},
        {R"({"context":{"kind":"ephemeral","title":" ","functions":["a"]}})", kRefused},
        {R"({"view":"managed","limit":0})", kRefused},
        {R"({"view":"managed","limit":21})", kRefused},
        {R"({"view":"managed","limit":1.5})", kRefused},
        {R"({"view":"managed","limit":"5"})", kRefused},
        {R"({"view":"managed","limit":null})", kRefused},
        {R"({"view":"managed","limit":20})", R"({"limit":20,"view":"managed"})"},
        {R"({"view":"managed","limit":1})", R"({"limit":1,"view":"managed"})"},
        {R"({"view":"managed","after":""})", kRefused},
        {R"({"view":"managed","after":5})", kRefused},
        {R"({"view":"managed","after":null})", R"({"after":null,"limit":20,"view":"managed"})"},
        {R"({"view":"managed","after":" x "})", R"({"after":" x ","limit":20,"view":"managed"})"},
        {R"({"view":"managed","after":")" + cursor + R"("})",
         R"({"after":")" + cursor + R"(","limit":20,"view":"managed"})"},
        {R"({"view":"managed","after":")" + cursor + R"(x"})", kRefused},
        {R"({"view":"managed","purposes":["reuse"]})", kRefused},
        {"null", kRefused},
        {"[]", kRefused},
        {R"("managed")", kRefused},
        {R"({"view":"managed"} x)", kRefused},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.result) << c.input.substr(0, 160);
}

TEST(RecruitmentQuery, IntegerReadsWholeSafeNumbersOnly) {
    const struct {
        const char* json;
        int64_t value;
        bool ok;
    } cases[] = {
        {"0", 0, true},
        {"20.0", 20, true},
        {"2e1", 20, true},
        {"9007199254740991", 9007199254740991, true},
        {"9007199254740992", 0, false},
        {"-1", 0, false},
        {"1.5", 0, false},
        {R"("5")", 0, false},
        {"true", 0, false},
        {"null", 0, false},
    };
    for (const auto& c : cases) {
        const auto [value, ok] = integer(*protocol::Parse(c.json));
        EXPECT_EQ(ok, c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.json;
        }
    }
}

}  // namespace
}  // namespace nimbra::recruitment
