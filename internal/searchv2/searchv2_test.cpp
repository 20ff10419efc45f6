// The search query and reference checks: tables of accepted requests with
// their canonical bytes and of refused ones, the delegated types, search
// terms and the fixed point.
#include "searchv2/searchv2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ordered.h"

namespace nimbra::searchv2 {
namespace {

constexpr const char* kSubject = "XQID0123456789ABCDEFGHIJKLMNOPQR";
constexpr const char* kUuid = "123e4567-e89b-42d3-a456-426614174000";
const std::string kHash(64, 'a');
const std::string kRefused = "refused invalid_search_v2_query 400";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string bytes(const Result<protocol::Value>& result) {
    if (!result) return "refused " + std::string(result.error().code()) + " " + std::to_string(result.error().status());
    return *protocol::EncodeJS(*result);
}
std::string query(const std::string& text) {
    return bytes(ParseQuery(text));
}
std::string search(const std::string& type, const std::string& members) {
    return query(R"({"type":")" + type + R"(","query":{)" + members + "}}");
}
std::string reference(const std::string& searchText, const std::string& ref) {
    return bytes(ParseReference(R"({"search":)" + searchText + R"(,"ref":)" + ref + "}"));
}

struct Case {
    std::string type;
    std::string members;
    std::string canonical;  // the canonical query member, or kRefused
};

TEST(SearchQuery, PlainTypes) {
    const std::string subject = kSubject;
    const std::string uuid = kUuid;
    const std::vector<Case> cases = {
        {"task", "", R"({"view":"open","query":"","limit":8})"},
        {"task", R"("limit":5.0,"query":"  fix the build  ","view":"requested")",
         R"({"view":"requested","query":"fix the build","limit":5})"},
        {"task", R"("view":"participating","after":")" + uuid + R"(")",
         R"({"view":"participating","query":"","after":")" + uuid + R"(","limit":8})"},
        {"task", R"("query":"\u3000\t \ufeff")", R"({"view":"open","query":"","limit":8})"},
        {"capsule", "", R"({"query":"","limit":8})"},
        {"capsule", R"("limit":20,"authorId":")" + subject + R"(","capabilityId":"a/b","query":"Mixed Case")",
         R"({"query":"Mixed Case","capabilityId":"a/b","authorId":")" + subject + R"(","limit":20})"},
        {"capsule", R"("query":"a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd")",
         R"({"query":"a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd","limit":8})"},
        {"proof", R"("conclusion":"timed_out","subjectId":")" + subject + R"(","query":"x")",
         R"({"query":"x","subjectId":")" + subject + R"(","conclusion":"timed_out","limit":8})"},
        {"worker", R"("query":"Build build BUILD","ownerId":")" + subject + R"(")",
         R"({"ownerId":")" + subject + R"(","query":"Build build BUILD","limit":8})"},
        {"worker", R"("query":"a b c d e f g h H")", R"({"query":"a b c d e f g h H","limit":8})"},
        {"hub", R"("query":"a b c d e f g h")", R"({"query":"a b c d e f g h","limit":8})"},
        {"hub", R"("query":")" + repeat("\xF0\x9F\x98\x80", 200) + R"(")",
         R"({"query":")" + repeat("\xF0\x9F\x98\x80", 200) + R"(","limit":8})"},
        // One lower-cased text: "ΟΔΟΣ" ends in a final sigma and equals "οδος";
        // "İ" lower-cases to i and a combining dot, so it differs from "i".
        {"worker", R"("query":"a b c d e f ΟΔΟΣ οδος İ")", R"({"query":"a b c d e f ΟΔΟΣ οδος İ","limit":8})"},
        {"worker", R"("query":"a b c d e f ΟΔΟΣ οδοσ İ")", kRefused},
        {"worker", R"("query":"a b c d e f g İ i")", kRefused},
        {"worker", R"("query":"a b c d e f g h i")", kRefused},
        {"proof", R"("query":"a b c d e f g h i")", kRefused},
        {"hub", R"("query":")" + repeat("\xF0\x9F\x98\x80", 201) + R"(")", kRefused},
        {"task", R"("after":null)", kRefused},
        {"capsule", R"("after":null)", kRefused},
        {"proof", R"("after":null)", kRefused},
        {"worker", R"("after":null)", kRefused},
        {"hub", R"("after":null)", kRefused},
        {"task", R"("after":"cursor")", kRefused},
        {"task", R"("limit":0)", kRefused},
        {"task", R"("limit":21)", kRefused},
        {"task", R"("limit":2.5)", kRefused},
        {"task", R"("limit":"5")", kRefused},
        {"task", R"("limit":true)", kRefused},
        {"task", R"("limit":null)", kRefused},
        {"task", R"("view":"closed")", kRefused},
        {"task", R"("query":null)", kRefused},
        {"capsule", R"("ownerId":")" + subject + R"(")", kRefused},
        {"worker", R"("view":"open")", kRefused},
        {"capsule", R"("capabilityId":"_x")", kRefused},
        {"capsule", R"("authorId":"XQID0123456789ABCDEFGHIJKLMNOPQ")", kRefused},
        {"proof", R"("conclusion":"SUCCESS")", kRefused},
        {"proof", R"("subjectId":")" + subject + R"(\n")", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.members);
        const std::string expected =
            c.canonical == kRefused ? kRefused : R"({"type":")" + c.type + R"(","query":)" + c.canonical + "}";
        const std::string got = search(c.type, c.members);
        EXPECT_EQ(got, expected);
        if (got != kRefused) {
            EXPECT_EQ(query(got), got);  // a fixed point
        }
    }
    EXPECT_EQ(search("task", R"("limit":20.0)"), R"({"type":"task","query":{"view":"open","query":"","limit":20}})");
}

TEST(SearchQuery, DelegatedTypes) {
    const std::string project = R"({"kind":"project","projectId":")" + std::string(kUuid) + R"("})";
    const std::vector<Case> cases = {
        {"history", "", R"({"query":"","timeWindow":{"kind":"all-visible"},"after":null,"limit":8})"},
        {"case", R"("after":null,"limit":3,"query":" a ")",
         R"({"query":"a","timeWindow":{"kind":"all-visible"},"after":null,"limit":3})"},
        {"history", R"("query":"w w w w w w w w w")", kRefused},
        {"case", R"("timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-01-01T00:00:00Z"})",
         kRefused},
        {"opportunity", R"("context":)" + project,
         R"({"context":)" + project + R"(,"purposes":["conversation"],"after":null,"limit":8})"},
        {"opportunity",
         R"("limit":20.0,"after":null,"purposes":["reuse"],"context":{"technologies":[" go "],"functions":[" f "],"title":" T ","kind":"ephemeral"})",
         R"({"context":{"kind":"ephemeral","title":"T","functions":["f"],"technologies":["go"]},"purposes":["reuse"],"after":null,"limit":20})"},
        {"opportunity", R"("context":)" + project + R"(,"limit":21)", kRefused},
        {"opportunity", R"("context":)" + project + R"(,"opportunityRef":{})", kRefused},
        {"opportunity", "", kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.members);
        const std::string expected =
            c.canonical == kRefused ? kRefused : R"({"type":")" + c.type + R"(","query":)" + c.canonical + "}";
        const std::string got = search(c.type, c.members);
        EXPECT_EQ(got, expected);
        if (got != kRefused) {
            EXPECT_EQ(query(got), got);
        }
    }
}

TEST(SearchQuery, RefusedShapes) {
    for (const std::string text :
         {"", "null", "[]", "{}", R"({"type":"task"})", R"({"query":{}})", R"({"type":"History","query":{}})",
          R"({"type":"cases","query":{}})", R"({"type":1,"query":{}})", R"({"type":"task","query":[]})",
          R"({"type":"task","query":null})", R"({"type":"task","query":{},"limit":8})",
          R"({"type":"task","query":{}} {})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(query(text), kRefused);
    }
}

TEST(SearchReference, AcceptedAndRefused) {
    const std::string task = R"({"query":{"limit":2.0},"type":"task"})";
    const std::string canonicalTask = R"({"type":"task","query":{"view":"open","query":"","limit":2}})";
    const std::string id160 = repeat("\xF0\x9F\x98\x80", 160);
    struct Row {
        std::string search, ref, result;
    };
    const std::vector<Row> rows = {
        {task, R"({"version":")" + kHash + R"(","id":"r1"})",
         R"({"search":)" + canonicalTask + R"(,"ref":{"id":"r1","version":")" + kHash + R"("}})"},
        {task, R"({"id":"   ","version":")" + kHash + R"("})",
         R"({"search":)" + canonicalTask + R"(,"ref":{"id":"   ","version":")" + kHash + R"("}})"},
        {task, R"({"id":")" + id160 + R"(","version":")" + kHash + R"("})",
         R"({"search":)" + canonicalTask + R"(,"ref":{"id":")" + id160 + R"(","version":")" + kHash + R"("}})"},
        {R"({"type":"history","query":{}})", R"({"id":"h","version":")" + kHash + R"("})",
         R"({"search":{"type":"history","query":{"query":"","timeWindow":{"kind":"all-visible"},"after":null,"limit":8}},"ref":{"id":"h","version":")" +
             kHash + R"("}})"},
        {task, R"({"id":")" + id160 + R"(x","version":")" + kHash + R"("})", kRefused},
        {task, R"({"id":"","version":")" + kHash + R"("})", kRefused},
        {task, R"({"id":1,"version":")" + kHash + R"("})", kRefused},
        {task, R"({"id":"r","version":")" + std::string(63, 'a') + R"(A"})", kRefused},
        {task, R"({"id":"r"})", kRefused},
        {task, R"({"id":"r","version":")" + kHash + R"(","x":1})", kRefused},
        {task, "[]", kRefused},
        {R"({"type":"task","query":{"limit":0}})", R"({"id":"r","version":")" + kHash + R"("})", kRefused},
        {R"({"type":"history","query":{"limit":0}})", R"({"id":"r","version":")" + kHash + R"("})", kRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.search + " " + row.ref);
        const std::string got = reference(row.search, row.ref);
        EXPECT_EQ(got, row.result);
        if (got != kRefused) {
            EXPECT_EQ(bytes(ParseReference(got)), got);  // a fixed point
        }
    }
    EXPECT_EQ(bytes(ParseReference(R"({"search":)" + task + "}")), kRefused);
    EXPECT_EQ(
        bytes(ParseReference(R"({"search":)" + task + R"(,"ref":{"id":"r","version":")" + kHash + R"("},"x":1})")),
        kRefused);
}

}  // namespace
}  // namespace nimbra::searchv2
