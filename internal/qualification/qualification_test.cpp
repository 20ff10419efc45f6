// The qualification query and plan checks from the service's cases.
#include "qualification/qualification.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::qualification {
namespace {

#define U "123e4567-e89b-42d3-a456-426614174000"
#define SUBJECT "XQID0123456789ABCDEFGHIJKLMNOPQR"

std::string uuids(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"" U "\"";
    return out + "]";
}

// The outcome of the query check: the completed query's JSON text or the code.
std::string query(const std::string& text) {
    auto r = ParseQueryV2(text);
    return r ? *protocol::Encode(*r) : std::string(r.error().code());
}

TEST(QualificationQuery, Cases) {
    const std::string base = R"("taskId":")" U R"(","subjectId":")" SUBJECT R"(")";
    std::string chinese80, chinese81;
    for (int i = 0; i < 80; ++i) chinese80 += "\u8d44";
    chinese81 = chinese80 + "\u8d44";
    const struct {
        std::string text;
        std::string outcome;
    } cases[] = {
        {"{" + base + "}",
         R"({"evidence":{"assistanceIds":[],"capsuleUseIds":[],"externalReviewRefs":[],"participationIds":[],)"
         R"("proofIds":[]},"includeSimulation":false,"subjectId":")" SUBJECT R"(","taskId":")" U R"("})"},
        {"{" + base + R"(,"policyId":")" + chinese80 + R"(","policyVersion":"v1"})",
         R"({"evidence":{"assistanceIds":[],"capsuleUseIds":[],"externalReviewRefs":[],"participationIds":[],)"
         R"("proofIds":[]},"includeSimulation":false,"policyId":")" + chinese80 +
             R"(","policyVersion":"v1","subjectId":")" SUBJECT R"(","taskId":")" U R"("})"},
        {"{" + base + R"(,"evidence":{"externalReviewRefs":[{"id":")" U R"(","version":1.0}],"proofIds":)" + uuids(2) +
             R"(,"calculationGrantId":")" U R"("},"includeSimulation":true})",
         R"({"evidence":{"assistanceIds":[],"calculationGrantId":")" U R"(","capsuleUseIds":[],)"
         R"("externalReviewRefs":[{"id":")" U R"(","version":1.0}],"participationIds":[],"proofIds":[")" U R"(",")" U
         R"("]},"includeSimulation":true,"subjectId":")" SUBJECT R"(","taskId":")" U R"("})"},
        {"{" + base + R"(,"policyId":")" + chinese81 + R"("})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"policyId":""})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"policyVersion":")" + std::string(33, 'v') + R"("})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"evidence":null})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"evidence":{"other":[]}})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"includeSimulation":"true"})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"evidence":{"proofIds":)" + uuids(17) + "}}", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"evidence":{"participationIds":)" + uuids(33) + "}}", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"evidence":{"externalReviewRefs":[{"id":")" U R"(","version":1.5}]}})",
         "invalid_qualification_v2_query"},
        {"{" + base + R"(,"evidence":{"externalReviewRefs":[{"id":")" U R"("}]}})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"capabilityId":"-x"})", "invalid_qualification_v2_query"},
        {"{" + base + R"(,"extra":1})", "invalid_qualification_v2_query"},
        {R"({"taskId":")" U R"(","subjectId":"XQID0123456789abcdefghijklmnopqr"})", "invalid_qualification_v2_query"},
        {R"({"subjectId":")" SUBJECT R"("})", "invalid_qualification_v2_query"},
        {"[]", "invalid_qualification_v2_query"},
        {"{" + base + "} {}", "invalid_qualification_v2_query"},
        {"", "invalid_qualification_v2_query"},
    };
    for (const auto& c : cases) EXPECT_EQ(query(c.text), c.outcome) << c.text;
}

TEST(QualificationPlan, Cases) {
    const struct {
        std::string input;
        bool accepted;
    } cases[] = {
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z","participationIds":[")" U R"("]})", true},
        {R"({"taskId":")" U R"(","expiresAt":"2001-06-01T12:00:59.123Z","externalReviewRefs":[{"id":")" U
         R"(","version":3}]})",
         true},
        {R"({"taskId":")" U R"(","expiresAt":"2032-02-29T00:00:00Z","participationIds":[")" U R"("]})", true},
        {R"({"taskId":")" U R"(","expiresAt":"2030-02-30T00:00:00Z","participationIds":[")" U R"("]})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00:00+08:00","participationIds":[")" U R"("]})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00.5Z","participationIds":[")" U R"("]})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T24:00Z","participationIds":[")" U R"("]})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00:60Z","participationIds":[")" U R"("]})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z"})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z","participationIds":[],"externalReviewRefs":[]})",
         false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z","participationIds":)" + uuids(33) + "}", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z","participationIds":["x"]})", false},
        {R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z","participationIds":[")" U R"("],"x":1})", false},
        {R"({"expiresAt":"2030-06-01T12:00Z","participationIds":[")" U R"("]})", false},
    };
    for (const auto& c : cases) {
        auto r = parsePlan(*protocol::Parse(c.input));
        EXPECT_EQ(r.has_value(), c.accepted) << c.input;
        if (!r) {
            EXPECT_EQ(r.error().code(), "invalid_qualification_permission_request");
        }
    }
    auto plan = parsePlan(*protocol::Parse(R"({"taskId":")" U R"(","expiresAt":"2000-01-01T00:00Z","participationIds":[")" U R"("]})"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(*protocol::Encode(*plan), R"({"expiresAt":"2000-01-01T00:00Z","externalReviewRefs":[],)"
                                        R"("participationIds":[")" U R"("],"taskId":")" U R"("})");
}

}  // namespace
}  // namespace nimbra::qualification
