// The task payload checks: one table per kind with the boundaries that
// matter, the normalised output compared byte for byte, and damaged payloads
// that must only ever give the package's code.
#include "taskmaterials/taskmaterials.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbra::taskmaterials {
namespace {

const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "bbbbbbbb-bbbb-4bbb-9bbb-bbbbbbbbbbbb";
const std::string kC = "cccccccc-cccc-1ccc-accc-cccccccccccc";
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSubject = "XQID0000000000000000000000000001";

// The normalised payload as compact JSON, or "refused".
std::string parsed(std::string_view kind, std::string_view payload) {
    auto value = ParseHelpPayload(kind, payload);
    if (!value) {
        EXPECT_EQ(value.error().code(), kInvalidPayload);
        EXPECT_EQ(value.error().status(), 400);
        return "refused";
    }
    return *protocol::Encode(*value);
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

struct Case {
    const char* name;
    std::string payload;
    bool accepted;
};

void expectTable(std::string_view kind, std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(parsed(kind, c.payload) != "refused", c.accepted) << c.name;
}

std::string descriptor(const std::string& id, std::string_view start = "0", std::string_view end = "1",
                       std::string_view field = "body") {
    return R"({"materialId":")" + id + R"(","source":{"kind":"forum-post-version","endpoint":"https://forum.test/x",)"
           R"("postId":")" + kA + R"(","versionId":")" + kB + R"(","permissionId":")" + kC +
           R"(","payloadHash":")" + kHash + R"(","field":")" + std::string(field) + R"(","start":)" +
           std::string(start) + R"(,"end":)" + std::string(end) + R"(,"selectionHash":")" + kHash +
           R"("},"textHash":")" + kHash + R"(","purpose":"task-context","expiresAt":1700000000})";
}

std::string materialText(const std::string& id) {
    return R"({"format":"task-text-v1","segments":[{"kind":"material","materialId":")" + id + R"("}]})";
}

const std::string kTask = R"({"operationId":")" + kA + R"(","taskId":")" + kB +
                          R"(","intent":"stuck","workContext":{"goal":"  Fix CI ","currentSituation":"Fails"},)"
                          R"("title":"  Hello　","summary":"Runner dies","visibility":"Public",)"
                          R"("collaboration":"open-assistance"})";
const std::string kBounty = replaced(kTask, R"("collaboration":"open-assistance")",
                                     R"("collaboration":"basic-bounty","capabilityId":"ci.repair",)"
                                     R"("qualification":{"policyId":" p ","policyVersion":"1"},)"
                                     R"("budget":{"mode":"range","minimum":"2.0","maximum":"2","unit":" CNY "})");

TEST(TaskPublication, NormalisesTextsAndInsertsItsDefaults) {
    EXPECT_EQ(parsed("publish-task", kTask),
              R"({"caseId":null,"collaboration":"open-assistance","enrollmentExpiresAt":null,"intent":"stuck",)"
              R"("operationId":")" + kA + R"(","summary":"Runner dies","taskId":")" + kB +
                  R"(","title":"Hello","visibility":"Public","workContext":{"attemptRefs":[],)"
                  R"("currentSituation":"Fails","goal":"Fix CI"}})");
    const std::string bounty = parsed("publish-task", kBounty);
    EXPECT_NE(bounty.find(R"("budget":{"maximum":"2","minimum":"2.0","mode":"range","unit":"CNY"})"),
              std::string::npos)
        << bounty;
    // Plain qualification texts are never trimmed.
    EXPECT_NE(bounty.find(R"("policyId":" p ")"), std::string::npos);
    EXPECT_EQ(parsed("publish-task", replaced(kTask, "\"title\"", "\"enrollmentExpiresAt\":1e0,\"title\"")).find("1e0") !=
                  std::string::npos,
              true)
        << "numbers keep their text";
}

TEST(TaskPublication, RefusesWhatIsNotExactlyItsShape) {
    const std::string max = std::to_string((1LL << 53) - 1);
    const std::string over = std::to_string(1LL << 53);
    expectTable(
        "publish-task",
        {
            {"case id null", replaced(kTask, "{", "{\"caseId\":null,"), true},
            {"case id empty", replaced(kTask, "{", "{\"caseId\":\"\","), false},
            {"parent null", replaced(kTask, "{", "{\"parentTaskId\":null,"), false},
            {"unknown member", replaced(kTask, "{", "{\"extra\":1,"), false},
            {"deadline null", replaced(kTask, "{", "{\"enrollmentExpiresAt\":null,"), true},
            {"deadline 1.0", replaced(kTask, "{", "{\"enrollmentExpiresAt\":1.0,"), true},
            {"deadline 2^53-1", replaced(kTask, "{", "{\"enrollmentExpiresAt\":" + max + ","), true},
            {"deadline 2^53", replaced(kTask, "{", "{\"enrollmentExpiresAt\":" + over + ","), false},
            {"deadline 0", replaced(kTask, "{", "{\"enrollmentExpiresAt\":0,"), false},
            {"deadline 1.5", replaced(kTask, "{", "{\"enrollmentExpiresAt\":1.5,"), false},
            {"deadline text", replaced(kTask, "{", "{\"enrollmentExpiresAt\":\"1\","), false},
            {"deadline true", replaced(kTask, "{", "{\"enrollmentExpiresAt\":true,"), false},
            {"nil id in capitals", replaced(kTask, kA, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), true},
            {"version 9 id", replaced(kTask, kA, "aaaaaaaa-aaaa-9aaa-8aaa-aaaaaaaaaaaa"), false},
            {"variant c id", replaced(kTask, kA, "aaaaaaaa-aaaa-4aaa-caaa-aaaaaaaaaaaa"), false},
            {"braced id", replaced(kTask, kA, "{" + kA + "}"), false},
            {"urn id", replaced(kTask, kA, "urn:uuid:" + kA), false},
            {"lower-case visibility", replaced(kTask, "Public", "public"), false},
            {"title of 120 after trimming", replaced(kTask, "  Hello　", "   " + std::string(120, 't') + "  "), true},
            {"title of 121", replaced(kTask, "  Hello　", std::string(121, 't')), false},
            {"title of white space", replaced(kTask, "  Hello　", "   "), false},
            {"U+0085 is not white space", replaced(kTask, "  Hello　", "\u0085"), true},
            {"bounty", kBounty, true},
            {"bounty without qualification", replaced(kBounty, R"("qualification":{"policyId":" p ","policyVersion":"1"},)", ""), false},
            {"bounty without capability", replaced(kBounty, R"("capabilityId":"ci.repair",)", ""), false},
            {"bounty without budget", replaced(kBounty, R"(,"budget":{"mode":"range","minimum":"2.0","maximum":"2","unit":" CNY "})", ""), false},
            {"range 2.01 to 2", replaced(kBounty, "\"2.0\"", "\"2.01\""), false},
            {"range 2 to 100", replaced(kBounty, "\"maximum\":\"2\"", "\"maximum\":\"100\""), true},
            {"amount of 12 and 8 digits", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":"999999999999.99999999",)"), true},
            {"amount of 13 digits", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":"1000000000000",)"), false},
            {"amount 00", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":"00",)"), false},
            {"amount .5", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":".5",)"), false},
            {"amount 1.", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":"1.",)"), false},
            {"amount 9 fraction digits", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":"0.123456789",)"), false},
            {"amount a number", replaced(kBounty, R"({"mode":"range","minimum":"2.0","maximum":"2",)", R"({"mode":"fixed","amount":5,)"), false},
            {"open with budget", replaced(kBounty, "basic-bounty", "open-assistance"), false},
            {"open with capability", replaced(kTask, "{", "{\"capabilityId\":\"ci\","), true},
            {"qualification without capability", replaced(kTask, "{", R"({"qualification":{"policyId":"p","policyVersion":"1"},)"), false},
            {"33 attempts", replaced(kTask, R"("currentSituation":"Fails")", R"("currentSituation":"Fails","attemptRefs":[)" + repeat(R"({"id":")" + kA + R"(","version":1},)", 32) + R"({"id":")" + kA + R"(","version":1}])"), false},
            {"32 attempts", replaced(kTask, R"("currentSituation":"Fails")", R"("currentSituation":"Fails","attemptRefs":[)" + repeat(R"({"id":")" + kA + R"(","version":1},)", 31) + R"({"id":")" + kA + R"(","version":1}])"), true},
        });
}

TEST(TaskPublication, MaterialsAreDescribedAndCitedExactly) {
    const std::string withTitle = replaced(kTask, R"("  Hello　")", materialText(kC));
    const std::string two = R"({"format":"task-text-v1","segments":[{"kind":"literal","text":"a"},{"kind":"literal","text":"b"}]})";
    const std::string segments = R"({"format":"task-text-v1","segments":[)" +
                                 repeat(R"({"kind":"literal","text":")" + std::string(1250, 's') + "\"},", 7) +
                                 R"({"kind":"literal","text":")" + std::string(1250, 's') + "\"}]}";
    expectTable(
        "publish-task",
        {
            {"material title with its descriptor", replaced(withTitle, "{", "{\"materials\":[" + descriptor(kC) + "],"), true},
            {"material title without a descriptor", withTitle, false},
            {"descriptor nobody cites", replaced(kTask, "{", "{\"materials\":[" + descriptor(kC) + "],"), false},
            {"two descriptors of one id", replaced(withTitle, "{", "{\"materials\":[" + descriptor(kC) + "," + descriptor(kC) + "],"), false},
            {"title and summary cite one", replaced(replaced(withTitle, R"("Runner dies")", materialText(kC)), "{", "{\"materials\":[" + descriptor(kC) + "],"), true},
            {"empty materials", replaced(kTask, "{", "{\"materials\":[],"), false},
            {"start equals end", replaced(withTitle, "{", "{\"materials\":[" + descriptor(kC, "5", "5") + "],"), false},
            {"field Title", replaced(withTitle, "{", "{\"materials\":[" + descriptor(kC, "0", "1", "Title") + "],"), false},
            {"endpoint without host", replaced(replaced(withTitle, "{", "{\"materials\":[" + descriptor(kC) + "],"), "https://forum.test/x", "mailto:x"), false},
            {"endpoint of another scheme", replaced(replaced(withTitle, "{", "{\"materials\":[" + descriptor(kC) + "],"), "https://forum.test/x", "forum://host/x"), true},
            {"two-segment title", replaced(kTask, R"("  Hello　")", two), false},
            {"summary of 8 x 1250", replaced(kTask, R"("Runner dies")", segments), true},
            {"summary of 9 segments", replaced(kTask, R"("Runner dies")", replaced(segments, "[", "[{\"kind\":\"literal\",\"text\":\"x\"},")), false},
            {"summary of 10,001 units", replaced(kTask, R"("Runner dies")", replaced(segments, "\"}]}", "s\"}]}")), false},
            {"10,001 units beside a material", replaced(replaced(kTask, R"("Runner dies")", replaced(segments, "\"}]}", "s\"},{\"kind\":\"material\",\"materialId\":\"" + kC + "\"}]}")), "{", "{\"materials\":[" + descriptor(kC) + "],"), false},
            {"white-space segments", replaced(kTask, R"("Runner dies")", R"({"format":"task-text-v1","segments":[{"kind":"literal","text":" "},{"kind":"literal","text":"  "}]})"), false},
        });
    // Eight segments replace one; the material variant fails only because it
    // has nine; with seven literal segments and the material it passes.
    EXPECT_NE(parsed("publish-task",
                     replaced(replaced(kTask, R"("Runner dies")",
                                       replaced(replaced(segments, std::string(1250, 's') + "\"}]}", std::string(1251, 's') + "\"}]}"),
                                                R"({"kind":"literal","text":")" + std::string(1250, 's') + "\"},",
                                                R"({"kind":"material","materialId":")" + kC + "\"},")),
                              "{", "{\"materials\":[" + descriptor(kC) + "],")),
              "refused")
        << "no total length applies beside a material";
}

TEST(TaskPublication, TheByteLimitIsCheckedBeforeDecoding) {
    std::string exact = kTask;
    exact.resize(kMaxPayloadBytes, ' ');
    EXPECT_NE(parsed("publish-task", exact), "refused");
    EXPECT_EQ(parsed("publish-task", exact + " "), "refused");
    for (const char* text : {"null", "[]", "{} {}", "\"x\""}) EXPECT_EQ(parsed("publish-task", text), "refused") << text;
    EXPECT_EQ(parsed("publish-tasks", kTask), "refused");
    // Invalid UTF-8 and lone surrogates are refused, never replaced.
    EXPECT_EQ(parsed("publish-task", replaced(kTask, "Runner dies", "Runner \xff")), "refused");
    EXPECT_EQ(parsed("publish-task", replaced(kTask, "Runner dies", "Runner \\ud800")), "refused");
}

const std::string kEvent = R"({"taskId":")" + kA + R"(","event":{"eventId":")" + kB +
                           R"(","expectedTaskVersion":3,"kind":"close","reason":" done "}})";

std::string event(std::string_view members) {
    return R"({"taskId":")" + kA + R"(","event":{"eventId":")" + kB + R"(","expectedTaskVersion":3,)" +
           std::string(members) + "}}";
}

TEST(TaskEvents, EachKindHasItsExactMembers) {
    const std::string emoji750 = repeat("😀", 750);
    const std::string suggestion = R"({"subjectId":")" + kSubject + R"(","help":"h","basis":"b","sourceRefs":[" "]})";
    expectTable(
        "task-event",
        {
            {"close", kEvent, true},
            {"close terminating", event(R"("kind":"close","reason":"r","terminationIntent":"terminate-task")"), true},
            {"close other intent", event(R"("kind":"close","reason":"r","terminationIntent":"stop")"), false},
            {"close intent a number", event(R"("kind":"close","reason":"r","terminationIntent":1)"), false},
            {"cancel with intent", event(R"("kind":"cancel","reason":"r","terminationIntent":"terminate-task")"), false},
            {"terminate-task as a kind", event(R"("kind":"terminate-task","reason":"r")"), false},
            {"reason of 750 emoji", event(R"("kind":"stop-enrollment","reason":")" + emoji750 + "\""), true},
            {"reason of 751 emoji", event(R"("kind":"stop-enrollment","reason":")" + emoji750 + "😀\""), false},
            {"reason of white space", event(R"("kind":"cancel","reason":"  ")"), false},
            {"extend to null", event(R"("kind":"extend-enrollment","enrollmentExpiresAt":null)"), true},
            {"extend without the member", event(R"("kind":"extend-enrollment")"), false},
            {"extend to 0", event(R"("kind":"extend-enrollment","enrollmentExpiresAt":0)"), false},
            {"invite", event(R"("kind":"invite","recipientId":")" + kSubject + R"(","note":"n","expiresAt":9)"), true},
            {"invite lower-case subject", event(R"("kind":"invite","recipientId":"XQIDabc0000000000000000000000001","note":"n","expiresAt":9)"), false},
            {"reply", event(R"("kind":"invitation-reply","invitationId":")" + kC + R"(","response":"interested","message":"m")"), true},
            {"reply other response", event(R"("kind":"invitation-reply","invitationId":")" + kC + R"(","response":"yes","message":"m")"), false},
            {"revoke", event(R"("kind":"revoke-invitation","invitationId":")" + kC + R"(","reason":"r")"), true},
            {"withdraw", event(R"("kind":"withdraw-application","applicationId":")" + kC + R"(","reason":"r")"), true},
            {"empty suggestions", event(R"("kind":"suggest-contacts","state":"empty","items":[])"), true},
            {"a suggestion", event(R"("kind":"suggest-contacts","state":"ready","items":[)" + suggestion + "]"), true},
            {"33 suggestions", event(R"("kind":"suggest-contacts","state":"ready","items":[)" + repeat(suggestion + ",", 32) + suggestion + "]"), false},
            {"17 source refs", event(R"("kind":"suggest-contacts","state":"ready","items":[)" + replaced(suggestion, R"([" "])", "[" + repeat("\"r\",", 16) + "\"r\"]") + "]"), false},
            {"a source ref of 501", event(R"("kind":"suggest-contacts","state":"ready","items":[)" + replaced(suggestion, R"([" "])", "[\"" + std::string(501, 'r') + "\"]") + "]"), false},
            {"apply", event(R"("kind":"apply","proposal":"p","quote":{"mode":"quote","unit":"h"})"), true},
            {"apply with a quote text", event(R"("kind":"apply","proposal":"p","quote":"cheap")"), false},
            {"apply with an inverted range", event(R"("kind":"apply","proposal":"p","quote":{"mode":"range","minimum":"3","maximum":"2.5","unit":"h"})"), false},
            {"third envelope member", replaced(kEvent, "{", "{\"extra\":1,"), false},
            {"event not an object", R"({"taskId":")" + kA + R"(","event":[]})", false},
            {"version 0", replaced(kEvent, "\"expectedTaskVersion\":3", "\"expectedTaskVersion\":0"), false},
        });
    EXPECT_EQ(parsed("task-event", kEvent), R"({"event":{"eventId":")" + kB +
                                                R"(","expectedTaskVersion":3,"kind":"close","reason":"done"},"taskId":")" +
                                                kA + "\"}");
    EXPECT_NE(parsed("task-event", event(R"("kind":"extend-enrollment","enrollmentExpiresAt":null)")).find(
                  R"("enrollmentExpiresAt":null)"),
              std::string::npos);
}

TEST(TaskEvents, QualificationEvidenceTakesEitherForm) {
    const auto apply = [](const std::string& evidence) {
        return parsed("task-event", event(R"("kind":"apply","proposal":"p","qualificationEvidence":)" + evidence));
    };
    EXPECT_NE(apply("{}").find(R"("qualificationEvidence":{"assistanceIds":[],"capsuleUseIds":[],)"
                               R"("externalReviewRefs":[],"participationIds":[],"proofIds":[]})"),
              std::string::npos);
    const std::string shortForm = R"({"proofIds":[")" + kA + R"("],"assistanceIds":[]})";
    EXPECT_NE(apply(shortForm).find(R"("qualificationEvidence":{"assistanceIds":[],"proofIds":[")"), std::string::npos)
        << "the short form stays as it is";
    const std::string repeated = R"({"proofIds":[")" + kA + "\",\"" + kA + R"("],"assistanceIds":[]})";
    EXPECT_NE(apply(repeated).find(R"("capsuleUseIds":[])"), std::string::npos) << "a repeat falls to the general form";
    std::string seventeen = "[";
    for (int i = 0; i < 17; ++i) seventeen += (i ? ",\"" : "\"") + kA + "\"";
    EXPECT_EQ(apply(R"({"proofIds":)" + seventeen + R"(],"assistanceIds":[]})"), "refused");
    EXPECT_EQ(apply("null"), "refused");
    EXPECT_EQ(apply(R"({"externalReviewRefs":[{"id":")" + kA + R"(","version":1,"x":1}]})"), "refused");
    EXPECT_NE(apply(R"({"calculationGrantId":")" + kC + "\"}"), "refused");
}

const std::string kProposal = R"({"eventId":")" + kA + R"(","expectedTaskVersion":2,"kind":"propose","participationId":")" +
                              kB + R"(","subjectId":")" + kSubject +
                              R"(","role":"review","scopeVersion":1,"agreedScope":" the tests "})";

std::string participation(std::string_view members) {
    return R"({"eventId":")" + kA + R"(","expectedParticipationVersion":4,)" + std::string(members) + "}";
}

TEST(Participation, ProposalsAndEventsHaveTheirExactMembers) {
    const std::string fact = R"({"id":")" + kC + R"(","version":1})";
    expectTable("participation-propose",
                {
                    {"proposal", kProposal, true},
                    {"scope version 1.0", replaced(kProposal, "\"scopeVersion\":1", "\"scopeVersion\":1.0"), true},
                    {"scope version 2", replaced(kProposal, "\"scopeVersion\":1", "\"scopeVersion\":2"), false},
                    {"application null", replaced(kProposal, "{", "{\"applicationId\":null,"), false},
                    {"application", replaced(kProposal, "{", "{\"applicationId\":\"" + kC + "\","), true},
                    {"role Review", replaced(kProposal, "\"review\"", "\"Review\""), false},
                    {"main-responsible", replaced(kProposal, "\"review\"", "\"main-responsible\""), true},
                    {"scope of 3002", replaced(kProposal, " the tests ", " " + std::string(3002, 's') + " "), true},
                    {"scope of 3003", replaced(kProposal, " the tests ", std::string(3003, 's')), false},
                });
    expectTable(
        "participation-event",
        {
            {"deliver with empty lists", participation(R"("kind":"deliver","resultRef":)" + fact + R"(,"interventionRefs":[],"evidenceRefs":[],"summary":"s")"), true},
            {"evidence by id", participation(R"("kind":"deliver","resultRef":)" + fact + R"(,"interventionRefs":[],"evidenceRefs":[")" + kC + R"("],"summary":"s")"), true},
            {"intervention by id", participation(R"("kind":"deliver","resultRef":)" + fact + R"(,"interventionRefs":[")" + kC + R"("],"evidenceRefs":[],"summary":"s")"), false},
            {"33 evidence refs", participation(R"("kind":"deliver","resultRef":)" + fact + R"(,"interventionRefs":[],"evidenceRefs":[)" + repeat(fact + ",", 32) + fact + R"(],"summary":"s")"), false},
            {"fact with a third member", participation(R"("kind":"deliver","resultRef":{"id":")" + kC + R"(","version":1,"x":1},"interventionRefs":[],"evidenceRefs":[],"summary":"s")"), false},
            {"feedback", participation(R"("kind":"requester-feedback","descriptionClarity":"clear","scopeMatched":true,"note":"n")"), true},
            {"feedback with a reason only", participation(R"("kind":"requester-feedback","descriptionClarity":"clear","scopeMatched":false,"note":"n","reason":"r")"), true},
            {"feedback matched as text", participation(R"("kind":"requester-feedback","descriptionClarity":"clear","scopeMatched":"true","note":"n")"), false},
            {"confirm", participation(R"("kind":"confirm","scopeVersion":3)"), true},
            {"confirm with a reason", participation(R"("kind":"confirm","scopeVersion":3,"reason":"r")"), false},
            {"resolution", participation(R"("kind":"propose-resolution","summary":"s","outcome":"resume-work")"), true},
            {"resolution other outcome", participation(R"("kind":"propose-resolution","summary":"s","outcome":"reopen")"), false},
            {"task version instead", replaced(participation(R"("kind":"withdraw","reason":"r")"), "expectedParticipationVersion", "expectedTaskVersion"), false},
        });
}

// Every truncation and many one-byte changes of valid payloads give either a
// payload or the package's code, never anything else.
TEST(TaskPayloadDamage, OnlyEverGivesThePackageCode) {
    const std::pair<const char*, std::string> valid[] = {
        {"publish-task", kBounty}, {"task-event", kEvent}, {"participation-propose", kProposal}};
    for (const auto& [kind, payload] : valid) {
        for (std::size_t n = 0; n < payload.size(); ++n) parsed(kind, payload.substr(0, n));
        for (std::size_t i = 0; i < payload.size(); ++i)
            for (char c : {'\0', '"', '{', '1', ' ', '\\', '\xc3'}) {
                std::string damaged = payload;
                damaged[i] = c;
                parsed(kind, damaged);
            }
    }
}

}  // namespace
}  // namespace nimbra::taskmaterials
