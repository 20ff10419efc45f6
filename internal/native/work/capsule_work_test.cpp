// Capsule work preparation against the service double: the exact payloads of
// the four actions, the stored record and index, every refusal with the store
// unchanged, the permission walk, the save guard and the owner fingerprint.
#include <filesystem>
#include <set>
#include <thread>

#include "capsules/query.h"
#include "identityformat/sign.h"
#include "native/store/native_record.h"
#include "native/work/capsule_work_fixture.h"
#include "native/work/work_values.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace testing;

class CapsuleWork : public CapsuleWorkFixture {};

TEST_F(CapsuleWork, PreparationsStoreTheExactPayloadTheirRecordAndTheIndex) {
    struct Case {
        const char* name;
        std::string input;
        const char* golden;
        const char* title;
    };
    const std::string applyNote = R"(,"note":"按方法清理了缓存","adoptedParts":["清理缓存"])";
    const std::vector<Case> cases = {
        {"publish new", publishInput(), "capsule_work_publish_new.json", "构建缓存修复"},
        {"publish existing", publishInput(std::string(R"("capsuleId":")") + kOwnCapsule + R"(","visibility":"Public","viewers":["OWNER"],)"),
         "capsule_work_publish_existing.json", "构建缓存修复"},
        {"apply", useInput("apply", kResult, applyNote), "capsule_work_apply.json", "当前方法的实际应用"},
        {"apply configured",
         useInput("apply", kResult2, applyNote + R"(,"configurationRef":{"id":")" + kConfiguration + R"(","version":1})"),
         "capsule_work_apply_configured.json", "当前方法的实际应用"},
        {"reverify",
         useInput("reverify", kResult, std::string(R"(,"note":"再次确认","adoptedParts":["另一种说法"],"verificationRefs":[{"id":")") +
                                           kVerification + R"(","version":1}])"),
         "capsule_work_reverify.json", "当前方法的再次验证"},
        {"reference", referenceInput(), "capsule_work_reference.json", "当前方法的方法引用"},
    };
    std::vector<std::string> handles;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        const int64_t before = unixMs();
        auto preview = prepare(c.input);
        const int64_t after = unixMs();
        ASSERT_TRUE(preview) << preview.error().code();
        const std::string payload = preview->find("payloadJson")->string();
        // The random ids of the operation and of a new method stand as placeholders.
        const Value parsed = *protocol::Parse(payload);
        std::string general = replaced(payload, parsed.find("id")->string(), "@ID");
        if (c.golden == std::string("capsule_work_publish_new.json"))
            general = replaced(general, parsed.find("capsuleId")->string(), "@CAPSULE");
        general = replaced(general, identity_.subject, "@OWNER");
        EXPECT_EQ(general, checkedIn(c.golden));

        const std::string handle = preview->find("handle")->string();
        EXPECT_TRUE(identityformat::IsRandomUUID(handle)) << handle;
        handles.push_back(handle);
        EXPECT_EQ(preview->find("title")->string(), c.title);
        EXPECT_EQ(preview->find("state")->string(), "prepared");
        const int64_t expires = workInteger(preview->find("expiresAt"));
        EXPECT_GE(expires, before + 1'800'000);
        EXPECT_LE(expires, after + 1'800'000);

        auto text = stored(handle);
        ASSERT_TRUE(text);
        const Value record = *protocol::DecodeOrdered(*text);
        const std::vector<std::string> members = {"handle",           "subjectId",  "owner",   "state",
                                                  "action",           "payloadJson", "payloadHash",
                                                  "consentRequestId", "visibility", "viewers", "title",
                                                  "expiresAt"};
        EXPECT_EQ(record.ordered().insertionOrder(), members);
        EXPECT_EQ(record.find("payloadJson")->string(), payload);
        EXPECT_EQ(record.find("payloadHash")->string(), identityformat::Digest(payload));
        EXPECT_EQ(record.find("subjectId")->string(), identity_.subject);
        EXPECT_TRUE(identityformat::IsRandomUUID(record.find("consentRequestId")->string()));
        for (const char* name : {"handle", "action", "title", "visibility", "viewers", "expiresAt", "state"})
            EXPECT_EQ(*record.find(name), *preview->find(name)) << name;
        EXPECT_EQ(index(), handles);

        // What preparation sent passes the service's own check of each body.
        const std::pair<const char*, const char*> kinds[] = {
            {"/v2/capsules/read", "read"},           {"/v2/capsules/versions", "versions"},
            {"/v2/capsules/permissions/query", "permissions"}, {"/v2/capsules/preview", "preview"},
            {"/v2/capsules/uses/query", "uses"}};
        for (const auto& [path, kind] : kinds)
            for (const Value& sentBody : requests(path))
                EXPECT_TRUE(capsules::ParseRequestV2(kind, *protocol::Encode(sentBody))) << path;
    }
}

TEST_F(CapsuleWork, PreviewCarriesTheCheckedPayloadInItsOrder) {
    auto preview = prepare(publishInput());
    ASSERT_TRUE(preview) << preview.error().code();
    std::string sentBody;
    for (const Value& entry : sent())
        if (entry.find("path")->string() == "/v2/capsules/preview") sentBody = body(entry);
    EXPECT_EQ(sentBody, R"({"payload":)" + preview->find("payloadJson")->string() + "}");
}

TEST_F(CapsuleWork, RefusalsStoreNothing) {
    struct Case {
        const char* code;
        std::string input;
        std::function<void()> arrange;
    };
    const std::string applyNote = R"(,"note":"按方法清理了缓存","adoptedParts":["清理缓存"])";
    const std::string verification =
        std::string(R"(,"verificationRefs":[{"id":")") + kVerification + R"(","version":1}])";
    const std::string caseRead = std::string("/v2/cases/") + kCase + "/read";
    const std::vector<Case> cases = {
        {"capsule_work_current_success_required",
         replaced(publishInput(), R"("version":2},"method")", R"("version":1},"method")"), [] {}},
        {"capsule_work_native_source_required", publishInput(), [&] { seed(caseRead, caseView("")); }},
        {"capsule_work_author_required", publishInput(std::string(R"("capsuleId":")") + kCapsule + R"(",)"), [] {}},
        {"capsule_work_author_required", publishInput(std::string(R"("capsuleId":")") + kOwnCapsule + R"(",)"),
         [&] {
             seed("/v2/capsules/read", replaced(method("OWNER"), R"("schemaVersion":2)", R"("schemaVersion":1)"),
                  std::string(R"({"capsuleId":")") + kOwnCapsule + R"("})");
         }},
        {"capsule_source_revoked", publishInput(),
         [&] { seed("/v2/capsules/preview", R"({"readyForPublicPublication":false,"reason":"capsule_source_revoked"})"); }},
        {"capsule_work_source_unavailable", publishInput(),
         [&] { seed("/v2/capsules/preview", R"({"readyForPublicPublication":false,"reason":""})"); }},
        {"capsule_publication_not_permitted", publishInput(R"("visibility":"Public",)"),
         [&] {
             seed("/v2/capsules/preview",
                  R"({"readyForPublicPublication":false,"reason":"capsule_publication_not_permitted"})");
         }},
        {"capsule_not_applicable", useInput("apply", kResult, applyNote),
         [&] { seed("/v2/capsules/read", method(kAuthor, "false")); }},
        {"capsule_not_applicable", useInput("apply", kResult, applyNote),
         [&] { seed("/v2/capsules/read", replaced(method(), R"("schemaVersion":2)", R"("schemaVersion":"3")")); }},
        {"capsule_new_case_required", useInput("reverify", kResult, verification),
         [&] { seed("/v2/capsules/read", method(kAuthor, "true", kCase)); }},
        {"capsule_work_current_result_required",
         replaced(useInput("apply", kResult, applyNote), R"("version":2})", R"("version":1})"), [] {}},
        {"capsule_actual_use_description_required", useInput("apply", kResult, R"(,"note":"只有说明")"), [] {}},
        {"capsule_actual_use_description_required", useInput("apply", kResult, R"(,"adoptedParts":["步骤"])"), [] {}},
        {"capsule_configuration_not_in_origin",
         useInput("apply", kResult, applyNote + R"(,"configurationRef":{"id":")" + kConfiguration + R"(","version":1})"),
         [] {}},
        {"capsule_configuration_not_in_origin",
         useInput("apply", kResult2, applyNote + R"(,"configurationRef":{"id":")" + kConfiguration + R"(","version":2})"),
         [] {}},
        {"capsule_configuration_source_unavailable",
         useInput("apply", kResult2, applyNote + R"(,"configurationRef":{"id":")" + kConfiguration + R"(","version":1})"),
         [&] { seed("/v2/configurations/read", R"({"contentAvailable":false,"record":{}})"); }},
        {"capsule_application_required", useInput("reverify", kResult, verification),
         [&] { seed("/v2/capsules/uses/query", uses(priorRecord(), R"("subjectId":"XQID3AAAAAAAAAAAAAAAAAAAAAAAAAAA",)")); }},
        {"capsule_work_verification_required", useInput("reverify", kResult, ""), [] {}},
        {"capsule_verification_mismatch", useInput("reverify", kResult, verification),
         [&] {
             seed("/v2/verification-records/read",
                  std::string(R"({"record":{"target":{"type":"result","id":")") + kResult + R"(","version":1}}})");
         }},
        {"capsule_verification_mismatch", useInput("reverify", kResult, verification),
         [&] { seed("/v2/verification-records/read", R"({"record":null})"); }},
        {"invalid_capsule_v2_payload", referenceInput(), [&] { seed("/v2/capsules/read", method("nobody")); }},
        {"native_request_transport_failed", referenceInput(),
         [&] { double_->fault("POST", "/v2/capsules/read", R"("apply":true,"drop":true)"); }},
        {"capsule_not_found", referenceInput(),
         [&] { double_->fault("POST", "/v2/capsules/read", R"("status":404,"json":{"error":"capsule_not_found"})"); }},
        {"service_unavailable", publishInput(),
         [&] { double_->fault("POST", "/v2/capsules/preview", R"("status":503,"json":{"error":"service_unavailable"})"); }},
    };
    auto before = prepare(referenceInput());
    ASSERT_TRUE(before) << before.error().code();
    const auto kept = records();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        seedDefaults();
        c.arrange();
        auto refused = prepare(c.input);
        ASSERT_FALSE(refused) << c.input;
        EXPECT_EQ(refused.error().code(), c.code) << c.input;
        EXPECT_EQ(records(), kept);
    }
}

TEST_F(CapsuleWork, AFailedReadAtAnyStepStoresNothing) {
    const std::string applyConfigured =
        useInput("apply", kResult2, std::string(R"(,"note":"按方法清理了缓存","adoptedParts":["清理缓存"],"configurationRef":{"id":")") +
                                        kConfiguration + R"(","version":1})");
    const std::string reverify = useInput(
        "reverify", kResult, std::string(R"(,"verificationRefs":[{"id":")") + kVerification + R"(","version":1}])");
    const std::string publishExisting = publishInput(std::string(R"("capsuleId":")") + kOwnCapsule + R"(",)");
    const std::pair<std::string, std::string> steps[] = {
        {std::string("/v2/cases/") + kCase + "/read", publishExisting},
        {"/v2/capsules/read", publishExisting},
        {"/v2/capsules/versions", publishExisting},
        {"/v2/capsules/permissions/query", publishExisting},
        {"/v2/capsules/preview", publishExisting},
        {"/v2/configurations/read", applyConfigured},
        {"/v2/capsules/uses/query", reverify},
        {"/v2/verification-records/read", reverify},
    };
    // The connection's own records are written first.
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) { return work_->check(ctx, lease); }));
    const auto kept = records();
    for (const auto& [path, input] : steps) {
        for (const char* fault : {R"("status":503,"json":{"error":"service_unavailable"})", R"("apply":true,"drop":true)"}) {
            SCOPED_TRACE(path + " " + fault);
            seedDefaults();
            double_->fault("POST", path, fault);
            auto refused = prepare(input);
            ASSERT_FALSE(refused);
            EXPECT_EQ(records(), kept);
        }
    }
}

TEST_F(CapsuleWork, PermissionsCiteCurrentMatchingSourcesOnce) {
    const std::string other = std::string(R"({"kind":"attempt","id":")") + kAttempt + R"(","version":1,"caseId":")" +
                              kOtherCase + R"("})";
    const std::string byResult = std::string(R"({"kind":"result","id":")") + kResult + R"(","version":2,"caseId":")" +
                                 kCase + R"("})";
    const std::string otherVersion = std::string(R"({"kind":"attempt","id":")") + kAttempt +
                                     R"(","version":2,"caseId":")" + kCase + R"("})";
    const std::string items = permission(1) + "," + permission(2, R"("revoked":true,)") + "," +
                              permission(3, R"("expired":true,)") + "," +
                              replaced(permission(4), R"("sourceStatus":"current")", R"("sourceStatus":"stale")") +
                              "," + replaced(permission(5), R"("license":"CC-BY-4.0")", R"("license":"MIT")") + "," +
                              replaced(permission(6), R"("allowPublic":true)", R"("allowPublic":false)") + "," +
                              permission(7, "", other) + "," + permission(8, "", byResult) + "," +
                              permission(9, "", otherVersion) + "," + permission(1);
    seed("/v2/capsules/permissions/query", R"({"items":[)" + items + R"(],"nextAfter":")" + cursor(1) + R"("})");
    seed("/v2/capsules/permissions/query", R"({"items":[)" + permission(8, "", byResult) + "," + permission(10) + "]}",
         R"({"after":")" + cursor(1) + R"("})");

    struct Case {
        const char* visibility;
        std::vector<std::string> cited;
    };
    for (const Case& c : {Case{"Private", {permissionId(1), permissionId(6), permissionId(8), permissionId(10)}},
                          Case{"Public", {permissionId(1), permissionId(8), permissionId(10)}}}) {
        SCOPED_TRACE(c.visibility);
        clearLog();
        auto preview = prepare(publishInput(std::string(R"("visibility":")") + c.visibility + R"(",)"));
        ASSERT_TRUE(preview) << preview.error().code();
        std::vector<std::string> cited;
        const Value payload = *protocol::Parse(preview->find("payloadJson")->string());
        for (const Value& id : payload.find("permissionRefs")->array()) cited.push_back(id.string());
        EXPECT_EQ(cited, c.cited);
        const auto bodies = requests("/v2/capsules/permissions/query");
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0].find("after"), nullptr);
        EXPECT_EQ(bodies[1].find("after")->string(), cursor(1));
    }
}

TEST_F(CapsuleWork, PermissionWalkStopsAtSixtyFourAndAtARepeatedCursor) {
    // 70 matches over four pages: the walk stops on the page that reaches 64.
    int next = 1;
    for (int page = 0; page < 5; ++page) {
        std::string items;
        for (int i = 0; i < (page < 3 ? 20 : 10); ++i) items += (items.empty() ? "" : ",") + permission(next++);
        const std::string answer = R"({"items":[)" + items + R"(],"nextAfter":")" + cursor(page + 1) + R"("})";
        if (page == 0)
            seed("/v2/capsules/permissions/query", answer);
        else
            seed("/v2/capsules/permissions/query", answer, R"({"after":")" + cursor(page) + R"("})");
    }
    auto preview = prepare(publishInput());
    ASSERT_TRUE(preview) << preview.error().code();
    const Value payload = *protocol::Parse(preview->find("payloadJson")->string());
    const auto& cited = payload.find("permissionRefs")->array();
    ASSERT_EQ(cited.size(), 64u);
    EXPECT_EQ(cited.front().string(), permissionId(1));
    EXPECT_EQ(cited.back().string(), permissionId(64));
    EXPECT_EQ(requests("/v2/capsules/permissions/query").size(), 4u);

    // A service that hands back a cursor already followed ends the walk.
    seedDefaults();
    seed("/v2/capsules/permissions/query", R"({"items":[)" + permission(1) + R"(],"nextAfter":")" + cursor(1) + R"("})");
    seed("/v2/capsules/permissions/query", R"({"items":[)" + permission(2) + R"(],"nextAfter":")" + cursor(1) + R"("})",
         R"({"after":")" + cursor(1) + R"("})");
    clearLog();
    preview = prepare(publishInput());
    ASSERT_TRUE(preview) << preview.error().code();
    EXPECT_EQ(requests("/v2/capsules/permissions/query").size(), 2u);

    // The same for the pages of the original application.
    seed("/v2/capsules/uses/query", R"({"items":[],"nextAfter":")" + cursor(7) + R"("})");
    seed("/v2/capsules/uses/query", R"({"items":[],"nextAfter":")" + cursor(7) + R"("})",
         R"({"after":")" + cursor(7) + R"("})");
    clearLog();
    auto refused = prepare(useInput("reverify", kResult,
                                    std::string(R"(,"verificationRefs":[{"id":")") + kVerification + R"(","version":1}])"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "capsule_application_required");
    EXPECT_EQ(requests("/v2/capsules/uses/query").size(), 2u);
}

TEST_F(CapsuleWork, ReadsForTheChoiceOfWork) {
    const std::string history = std::string(R"({"items":[
{"kind":"case-history","caseId":")") + kCase + R"(","title":"修复构建","synthetic":false,"results":[
 {"id":")" + kResult + R"(","version":2,"provenance":"native-v2","reportedOutcome":"succeeded","actorId":"OWNER","summary":"通过","origin":{"kind":"attempt","id":")" + kAttempt + R"(","version":1}}],
 "attempts":[{"id":")" + kAttempt + R"(","version":1,"actorId":"OWNER"}],
 "verificationRecords":[{"id":")" + kVerification + R"(","version":1,"type":"verification","record":{"target":{"type":"result","id":")" + kResult + R"(","version":2}}},
                        {"id":")" + kVerification + R"(","version":2,"type":"verification","referenceStatus":"unavailable","record":{"target":{"type":"result","id":")" + kResult + R"(","version":2}}}]},
{"kind":"case-history","caseId":")" + kOtherCase + R"("},
{"kind":"task-history","caseId":")" + kOtherCase + R"("},
{"kind":"case-history"}],"nextCursor":"c2"})";
    seed("/v2/history/query", history);
    const auto sources = [&](const std::string& input) {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->sources(ctx, lease, *protocol::Parse(input));
        });
    };
    auto published = sources(R"({"action":"publish"})");
    ASSERT_TRUE(published) << published.error().code();
    EXPECT_EQ(*protocol::Encode(*published),
              own(std::string(R"({"items":[{"caseId":")") + kCase + R"(","title":"修复构建","summary":"","synthetic":false,"results":[{"id":")" +
                  kResult + R"(","version":2,"summary":"通过","reportedOutcome":"succeeded","verificationRefs":[{"id":")" +
                  kVerification + R"(","version":1}]}]}],"nextCursor":"c2","subjectId":"OWNER"})"));
    auto referenced = sources(R"({"action":"reference","after":"c2"})");
    ASSERT_TRUE(referenced);
    const auto& listed = referenced->find("items")->array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].find("title")->string(), "当前工作");
    EXPECT_TRUE(listed[1].find("results")->array().empty());
    const auto bodies = requests("/v2/history/query");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(*protocol::Encode(bodies[0]), own(R"({"after":null,"limit":7,"subjectId":"OWNER"})"));
    EXPECT_EQ(bodies[1].find("after")->string(), "c2");

    auto view = leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return work_->work(ctx, lease, *protocol::Parse(std::string(R"({"caseId":")") + kCase + R"("})"));
    });
    ASSERT_TRUE(view);
    EXPECT_EQ(view->find("title")->string(), "修复构建");
    EXPECT_EQ(view->find("summary")->string(), "构建失败");
    EXPECT_EQ(view->find("subjectId")->string(), identity_.subject);

    const auto application = [&](std::string_view result) {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->originalApplication(
                ctx, lease,
                *protocol::Parse(std::string(R"({"caseId":")") + kCase + R"(","capsuleId":")" + kCapsule +
                                 R"(","versionId":")" + kVersion + R"(","resultRef":)" + std::string(result) + "}"));
        });
    };
    auto found = application(std::string(R"({"id":")") + kResult + R"(","version":2})");
    ASSERT_TRUE(found) << found.error().code();
    EXPECT_EQ(found->find("eventId")->string(), kPriorUse);
    clearLog();
    auto missing = application(std::string(R"({"id":")") + kResult + R"(","version":1})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "capsule_work_current_result_required");
    // Another identity's application, one not current and one of another origin version are passed over.
    seed("/v2/capsules/uses/query",
         uses(priorRecord(), R"("subjectId":"XQID3AAAAAAAAAAAAAAAAAAAAAAAAAAA",)"));
    for (const std::string& answer :
         {uses(priorRecord(), R"("subjectId":"XQID3AAAAAAAAAAAAAAAAAAAAAAAAAAA",)"),
          replaced(uses(priorRecord()), R"("sourceStatus":"current")", R"("sourceStatus":"withdrawn")"),
          replaced(uses(priorRecord()), R"(,"version":1},"note")", R"(,"version":2},"note")")}) {
        seed("/v2/capsules/uses/query", answer);
        auto passed = application(std::string(R"({"id":")") + kResult + R"(","version":2})");
        ASSERT_FALSE(passed);
        EXPECT_EQ(passed.error().code(), "capsule_application_required");
    }
    for (const Value& sentBody : requests("/v2/capsules/uses/query"))
        EXPECT_EQ(*protocol::Encode(sentBody), std::string(R"({"capsuleId":")") + kCapsule + R"(","caseId":")" + kCase +
                                                   R"(","limit":20,"versionId":")" + kVersion + R"("})");
}

TEST_F(CapsuleWork, SaveKeepsThePayloadAndAnAcknowledgedRecord) {
    auto preview = prepare(referenceInput());
    ASSERT_TRUE(preview);
    const std::string handle = preview->find("handle")->string();
    const Value record = *leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return work_->load(ctx, lease, handle, false);
    });
    const auto save = [&](const Value& changed) {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) { return work_->save(ctx, lease, changed); });
    };
    const std::string original = *stored(handle);
    for (const char* member : {"payloadJson", "payloadHash"}) {
        Value changed = record;
        changed.object().insert_or_assign(member, Value("{}"));
        auto refused = save(changed);
        ASSERT_FALSE(refused) << member;
        EXPECT_EQ(refused.error().code(), "capsule_work_original_changed");
        EXPECT_EQ(*stored(handle), original);
    }
    Value acknowledged = record;
    acknowledged.object().insert_or_assign("state", Value("acknowledged"));
    acknowledged.object().insert_or_assign("receipt", Value(Object{{"state", Value("acknowledged")}}));
    ASSERT_TRUE(save(acknowledged));
    const std::string settled = *stored(handle);
    Value unknown = record;
    unknown.object().insert_or_assign("state", Value("unknown"));
    EXPECT_TRUE(save(unknown));
    EXPECT_EQ(*stored(handle), settled);
    EXPECT_NE(settled.find(R"("receipt":{"state":"acknowledged"})"), std::string::npos) << settled;
}

TEST_F(CapsuleWork, IndexKeepsTheLatestSixtyFourHandles) {
    // A stored index that is no array counts as empty.
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return lease.updateAny(ctx, key("index"), [](std::optional<Value>) -> Result<Value> {
            return Value(Object{{"not", Value("a list")}});
        });
    }));
    std::vector<std::string> handles;
    for (int i = 0; i < 65; ++i) {
        auto preview = prepare(referenceInput());
        ASSERT_TRUE(preview) << i;
        handles.push_back(preview->find("handle")->string());
    }
    EXPECT_EQ(index(), std::vector<std::string>(handles.begin() + 1, handles.end()));
    auto oldest = leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return work_->load(ctx, lease, handles.front(), false);
    });
    ASSERT_TRUE(oldest);
    // A handle listed again keeps its first place.
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return work_->remember(ctx, lease, handles[5]);
    }));
    EXPECT_EQ(index(), std::vector<std::string>(handles.begin() + 1, handles.end()));
}

TEST_F(CapsuleWork, LoadAfterTheConnectionChanged) {
    auto preview = prepare(referenceInput());
    ASSERT_TRUE(preview);
    const std::string handle = preview->find("handle")->string();
    const auto load = [&](std::string_view which, bool readOnly) {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->load(ctx, lease, which, readOnly);
        });
    };
    ASSERT_TRUE(load(handle, false));
    runtime_->connection().Disconnect();
    EXPECT_TRUE(load(handle, true));
    auto changed = load(handle, false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "capsule_work_identity_changed");

    auto absent = load("00000000-0000-4000-8000-000000000000", true);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code(), "capsule_work_unavailable");
    // A record of another subject is not this person's.
    ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
        return lease.updateAny(ctx, key("foreign"), [](std::optional<Value>) -> Result<Value> {
            return Value(Object{{"handle", Value("foreign")}, {"subjectId", Value(kAuthor)}});
        });
    }));
    auto foreign = load("foreign", true);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code(), "capsule_work_unavailable");
}

TEST_F(CapsuleWork, ASelectionChangedDuringAReadFailsThePreparation) {
    const std::string earlierIndex = key("index");
    double_->fault("POST", "/v2/capsules/read", R"("pass":true,"delay":1.0)");
    // The selection is rewritten while the double holds the method read.
    std::thread rewrite([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (requests("/v2/capsules/read").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        identity_ = double_->seed(dir_.path());
    });
    auto refused = prepare(referenceInput());
    rewrite.join();
    ASSERT_FALSE(refused);
    EXPECT_FALSE(std::filesystem::exists(connectionRecordPath(dir_.path(), earlierIndex)));
}

TEST_F(CapsuleWork, ClosedComponentRefusesEverything) {
    auto handle = work_->begin(ctx_);
    ASSERT_TRUE(handle);
    work_->Close();
    for (const auto& failure :
         {work_->begin(ctx_).error(), work_->check(ctx_, handle->lease).error(),
          work_->read(ctx_, handle->lease, "/v2/capsules/read", Value(Object{})).error(),
          work_->prepare(handle->operation.context(), handle->lease, *protocol::Parse(referenceInput())).error()})
        EXPECT_EQ(failure.code(), "native_runtime_closed");
}

TEST(CapsuleWorkOwner, IsTheCompactArrayOfTheLease) {
    nativeIdentityLease lease;
    lease.scope.Endpoint = "E";
    lease.scope.Owner = "O";
    lease.connection.bindingID = "B";
    lease.connection.generation = 3;
    EXPECT_EQ(capsuleWorkOwner(lease), R"(["E","O","B",3])");
    EXPECT_EQ(capsuleWorkKey(lease, "index"), "native-capsule-work:E:O:index");
}

}  // namespace
}  // namespace nimbra::native
