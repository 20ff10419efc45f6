// The work upload document per level and its bounding to the size of one
// work copy.
#include "native/upload/upload_work_projection.h"

#include <gtest/gtest.h>

#include "localdata/redaction.h"
#include "native/store/sqlite.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::literals;

Value parse(std::string_view text) {
    auto v = protocol::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

std::string enc(const Value& v) {
    return *localdata::Encode(v);
}

UploadPrivacySettings at(std::string_view level) {
    UploadPrivacySettings s;
    s.level = std::string(level);
    return s;
}

constexpr std::string_view kRecord = R"({
  "work": {"workId": "w1", "nimbraId": "XQ1", "host": "codex", "sessionId": "s-1_a", "outcome": "partial",
           "sourceKind": "user-model", "title": "Fix the build", "summary": "Fixed it", "summaryRevision": 2,
           "startedAt": "2026-01-01T00:00:00.000Z", "updatedAt": "2026-01-02T00:00:00.000Z", "role": "Owner"},
  "environments": [{"id": "e1", "version": 1, "observedAt": "2026-01-01T00:00:00.000Z", "extra": 1,
                    "facts": {"host": "codex", "platform": "d:/tools", "runtime": "node/20", "hostVersion": "1 2",
                              "tools": ["git", "node/20", "rg", 7]}}],
  "observations": [{"sequence": 1, "content": {"excerpt": "hello"}}]
})";

TEST(WorkProjection, EachLevelProjectsItsMembersByteForByte) {
    const Value record = parse(kRecord);
    const struct {
        std::string_view level;
        std::string want;
    } cases[] = {
        {"local-only",
         R"({"data":null,"omittedDataTypes":["history-metadata","environment-versions","work-summary","work-content"],"uploadStarted":false})"},
        {"level-9",
         R"({"data":null,"omittedDataTypes":["history-metadata","environment-versions","work-summary","work-content"],"uploadStarted":false})"},
        {"history-overview",
         R"({"data":{"environments":[{"facts":{"host":"codex","runtime":"node/20","tools":["git","rg"]},"id":"e1","observedAt":"2026-01-01T00:00:00.000Z","version":1}],"nimbraId":"XQ1","resultSource":"user-model","resultStatus":"partial","role":"unknown","source":{"host":"codex","sessionId":"s-1_a"},"startedAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z","uploadLevel":"history-overview","workId":"w1","workType":"unknown"},"omittedDataTypes":["work-summary","work-content"],"uploadStarted":false})"},
        {"work-content",
         R"({"data":{"environments":[{"facts":{"host":"codex","runtime":"node/20","tools":["git","rg"]},"id":"e1","observedAt":"2026-01-01T00:00:00.000Z","version":1}],"nimbraId":"XQ1","observations":[{"content":{"excerpt":"hello"},"sequence":1}],"resultSource":"user-model","resultStatus":"partial","role":"unknown","source":{"host":"codex","sessionId":"s-1_a"},"startedAt":"2026-01-01T00:00:00.000Z","summary":{"outcome":"partial","sourceKind":"user-model","summary":"Fixed it","summaryRevision":2,"title":"Fix the build","updatedAt":"2026-01-02T00:00:00.000Z"},"updatedAt":"2026-01-02T00:00:00.000Z","uploadLevel":"work-content","workId":"w1","workType":"unknown"},"omittedDataTypes":[],"uploadStarted":false})"},
    };
    for (const auto& c : cases) {
        auto projected = ProjectWorkForUpload(at(c.level), record);
        ASSERT_TRUE(projected) << projected.error().text();
        EXPECT_EQ(enc(*projected), c.want) << c.level;
    }
}

TEST(WorkProjection, RefusesARecordWithoutWorkAndCredentials) {
    for (std::string_view level : {"local-only", "work-content"}) {
        EXPECT_EQ(ProjectWorkForUpload(at(level), parse(R"({"observations":[]})")).error().code(),
                  "local_work_upload_source_required");
        EXPECT_EQ(ProjectWorkForUpload(at(level), parse(R"({"work":"w"})")).error().code(),
                  "local_work_upload_source_required");
    }
    auto refused = ProjectWorkForUpload(
        at("work-content"),
        parse(
            R"({"work":{"workId":"w1"},"observations":[{"content":"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----"}]})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_work_credentials_excluded");
}

TEST(WorkProjection, VocabulariesAndIdentifiersAreExact) {
    auto data = [](std::string_view work) {
        return *ProjectWorkForUpload(at("work-content"), parse(std::string(R"({"work":)") + std::string(work) + "}"))
                    ->find("data");
    };
    Value d =
        data(R"({"host":"Codex","sessionId":"a.b","summary":"","sourceKind":"user-model","workType":"research"})");
    EXPECT_EQ(enc(*d.find("source")), R"({"host":"unknown"})");
    EXPECT_EQ(*d.find("workType"), Value("research"));
    EXPECT_EQ(*d.find("resultSource"), Value("user-model"));
    EXPECT_EQ(*d.find("summary")->find("sourceKind"), Value("host-observations"));
    EXPECT_FALSE(data(R"({"sessionId":")" + std::string(257, 'a') + R"("})").find("source")->find("sessionId"));
    EXPECT_TRUE(data(R"({"sessionId":")" + std::string(256, 'a') + R"("})").find("source")->find("sessionId"));
    EXPECT_FALSE(data(R"({"sessionId":"abc\n"})").find("source")->find("sessionId"));

    const struct {
        std::string text;
        bool want;
    } ids[] = {{"node/20", true},
               {"a/b/c", false},
               {"d:/tools", false},
               {"D:/x", false},
               {"dd:/x", true},
               {"", false},
               {"-a", false},
               {"gpt-4.1", true},
               {"a b", false},
               {"x\n", false},
               {std::string(128, 'a'), true},
               {std::string(129, 'a'), false}};
    for (const auto& c : ids) EXPECT_EQ(uploadTechnicalID(c.text), c.want) << c.text;

    protocol::Array tools;
    for (int i = 0; i < 300; ++i) tools.emplace_back("t" + std::to_string(i));
    Value env =
        uploadEnvironmentVersions(Value(protocol::Object{{"facts", Value(protocol::Object{{"tools", tools}})}}));
    EXPECT_EQ(env.find("facts")->find("tools")->array().size(), 256u);
    EXPECT_EQ(enc(uploadEnvironmentVersions(Value("x"))), R"({"facts":{}})");
}

// Detailed data with n observations of about size bytes each and a summary.
Value detailed(int n, std::size_t size, int environments = 1) {
    protocol::Array observations;
    for (int i = 1; i <= n; ++i)
        observations.push_back(Value(protocol::Object{{"sequence", i}, {"content", std::string(size, 'x')}}));
    protocol::Array envs;
    for (int i = 0; i < environments; ++i)
        envs.push_back(Value(protocol::Object{{"version", i}, {"facts", Value(protocol::Object{})}}));
    return Value(protocol::Object{{"uploadLevel", "work-content"},
                                  {"summary", Value(protocol::Object{{"summary", "s"}})},
                                  {"environments", envs},
                                  {"observations", observations}});
}

TEST(WorkBounding, KeepsTheLastTwoThousandAndSaysSo) {
    Value data = detailed(2500, 10);
    int encodes = 0;
    ASSERT_TRUE(boundWorkProjection(data, &encodes));
    EXPECT_EQ(
        enc(*data.find("coverage")),
        R"({"observations":{"firstSequence":501,"hasEarlier":true,"included":2000,"lastSequence":2500,"sourceTotal":2500}})");
    EXPECT_TRUE(data.find("summary"));
    EXPECT_EQ(encodes, 3);
}

TEST(WorkBounding, EmptiesMoreThanAThousandEnvironmentsAtOnce) {
    Value data = detailed(1, 1, 1001);
    ASSERT_TRUE(boundWorkProjection(data));
    EXPECT_EQ(enc(*data.find("environments")), "[]");
    EXPECT_EQ(enc(*data.find("coverage")->find("omittedFields")), R"(["environments"])");
    Value thousand = detailed(1, 1, 1000);
    ASSERT_TRUE(boundWorkProjection(thousand));
    EXPECT_EQ(thousand.find("environments")->array().size(), 1000u);
    EXPECT_FALSE(thousand.find("coverage")->find("omittedFields"));
}

TEST(WorkBounding, DropsTheSummaryFirstAtOneByteOverTheLimit) {
    for (int observations : {0, 3}) {
        Value probe = detailed(observations, 5);
        probe.object().insert_or_assign("summary", Value(protocol::Object{{"summary", ""}}));
        ASSERT_TRUE(boundWorkProjection(probe));
        const std::size_t base = enc(probe).size();
        for (std::size_t extra : {std::size_t(0), std::size_t(1)}) {
            Value data = detailed(observations, 5);
            data.object().insert_or_assign(
                "summary", Value(protocol::Object{{"summary", std::string(kWorkProjectionLimit - base + extra, 'y')}}));
            ASSERT_TRUE(boundWorkProjection(data));
            if (extra == 0) {
                EXPECT_EQ(enc(data).size(), kWorkProjectionLimit) << observations;
                EXPECT_TRUE(data.find("summary"));
            } else {
                EXPECT_FALSE(data.find("summary"));
                EXPECT_EQ(enc(*data.find("coverage")->find("omittedFields")), R"(["summary"])");
            }
            EXPECT_EQ(data.find("observations")->array().size(), static_cast<std::size_t>(observations));
        }
    }
}

TEST(WorkBounding, KeepsTheNewestObservationsThatFit) {
    Value data = detailed(2000, 300, 3);
    int encodes = 0;
    ASSERT_TRUE(boundWorkProjection(data, &encodes));
    EXPECT_LE(enc(data).size(), kWorkProjectionLimit);
    const Value& coverage = *data.find("coverage");
    EXPECT_EQ(enc(*coverage.find("omittedFields")), R"(["summary","environments"])");
    const int64_t included = integer(*coverage.find("observations")->find("included"));
    EXPECT_GT(included, 1000);
    EXPECT_LT(included, 2000);
    EXPECT_EQ(*coverage.find("observations")->find("lastSequence"), Value(2000));
    EXPECT_LE(encodes, 3 + 11 + 1);
    // One observation more would not have fitted.
    Value more = detailed(2000, 300, 0);
    more.object().erase("summary");
    protocol::Array& all = more.find("observations")->array();
    all.erase(all.begin(), all.end() - (included + 1));
    ASSERT_TRUE(boundWorkProjection(more));
    EXPECT_EQ(integer(*more.find("coverage")->find("observations")->find("included")), included);
}

TEST(WorkBounding, OverviewDataGetsNoCoverage) {
    Value data = parse(R"({"uploadLevel":"history-overview","environments":[]})");
    ASSERT_TRUE(boundWorkProjection(data));
    EXPECT_EQ(enc(data), R"({"environments":[],"uploadLevel":"history-overview"})");
    Value none = detailed(0, 0);
    ASSERT_TRUE(boundWorkProjection(none));
    EXPECT_EQ(
        enc(*none.find("coverage")),
        R"({"observations":{"firstSequence":null,"hasEarlier":false,"included":0,"lastSequence":null,"sourceTotal":0}})");
}

}  // namespace
}  // namespace nimbra::native

namespace nimbra::native {
namespace {

TEST(WorkDocument, StoresExactlyTheLimitAndRefusesOneByteMore) {
    // Overview data that bounding cannot shrink.
    const std::size_t base = R"({"nimbraId":"","uploadLevel":"history-overview"})"sv.size();
    for (std::size_t extra : {std::size_t(0), std::size_t(1)}) {
        protocol::Value data(protocol::Object{{"uploadLevel", "history-overview"},
                                              {"nimbraId", std::string(kWorkProjectionLimit - base + extra, 'n')}});
        auto stored = boundWorkDocument(data);
        if (extra == 0) {
            ASSERT_TRUE(stored) << stored.error().text();
            EXPECT_EQ(stored->size(), kWorkProjectionLimit);
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error().code(), "local_work_projection_too_large");
            EXPECT_EQ(stored.error().status(), 409);
        }
    }
}

}  // namespace
}  // namespace nimbra::native
