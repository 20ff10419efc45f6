// The continuation tool against the service double: a link with every kind
// of material, the reasons an item is unavailable, the failures of the whole
// read, expiry by the connection's clock and the failure texts.
#include <atomic>
#include <functional>

#include "identityformat/sign.h"
#include "native/remote/remote_double_fixture.h"
#include "native/work/work_continuation.h"
#include "native/work/work_continuation_link.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kCase = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kRoom = "1b2c3d4e-5f60-4172-a384-95a6b7c8d9e0";
constexpr const char* kCapsule = "2c3d4e5f-6071-4283-b495-a6b7c8d9e0f1";
constexpr const char* kVersion = "3d4e5f60-7182-4394-85a6-b7c8d9e0f1a2";
constexpr const char* kContext = "4e5f6071-8293-44a5-96b7-c8d9e0f1a2b3";
constexpr const char* kProject = "5f607182-93a4-45b6-a7c8-d9e0f1a2b3c4";
constexpr const char* kPost = "60718293-a4b5-46c7-b8d9-e0f1a2b3c4d5";
constexpr const char* kPerson = "XQID1BBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The connection's clock in Unix seconds; 0 for the system clock.
std::atomic<int64_t> gNow{0};

testing::RemoteFamilyOptions clockOptions() {
    testing::RemoteFamilyOptions options;
    options.now = [] {
        const int64_t now = gNow.load();
        return now == 0 ? std::chrono::system_clock::now()
                        : std::chrono::system_clock::time_point(std::chrono::seconds(now));
    };
    return options;
}

Value ref(const char* kind, const char* id, const char* version = nullptr) {
    Object out{{"kind", Value(kind)}, {"id", Value(id)}};
    if (version) out.insert_or_assign("versionId", Value(version));
    return Value(std::move(out));
}

class WorkContinuation : public testing::RemoteFamilyFixture {
protected:
    WorkContinuation() : RemoteFamilyFixture(registerWorkContinuationTools,
                              {"/v2/tasks", "/v2/cases", "/v2/chat", "/v2/capsules", "/v2/context", "/v1/history",
                               "/v2/projects", "/v2/community"},
                              clockOptions()) {}
    void TearDown() override {
        gNow = 0;
        RemoteFamilyFixture::TearDown();
    }

    std::string link(const Value& object, const std::vector<Value>& materials = {}, std::string website = "",
                     std::string endpoint = "", std::string subject = "") {
        Object request{
            {"version", Value(1)},
            {"endpoint", Value(endpoint.empty() ? double_->endpoint() : endpoint)},
            {"subjectId", Value(subject.empty() ? identity_.subject : subject)},
            {"object", object},
            {"purpose", Value(" 整理下一步 ")},
            {"selectedMaterials", Value(protocol::Array(materials.begin(), materials.end()))},
            {"returnTo", Value("/app/tasks")},
        };
        return (website.empty() ? "https://www.service.test" : website) + continuationPath(object) +
               "#nimbra-work=" + identityformat::Base64URL(*protocol::Encode(Value(std::move(request))));
    }
    void seed(const char* method, const std::string& path, const std::string& answer) {
        double_->control("/control/answer", R"({"method":")" + std::string(method) + R"(","path":")" + path +
                                                R"(","json":)" + answer + "}");
    }
    Value call(const std::string& text) {
        const std::string arguments = *protocol::Encode(Value(Object{{"link", Value(text)}}));
        return client_->call("nimbra_work_continue", arguments.c_str());
    }
    static std::string text(const Value& result) { return result.find("content")->array()[0].find("text")->string(); }
    static const Value& content(const Value& result) { return *result.find("structuredContent"); }

    // A task with a case; answers of the case's results by default.
    void seedTask(std::string caseId = kCase, std::string caseAnswer = "") {
        seed("GET", std::string("/v2/tasks/") + kTask,
             std::string(R"({"taskId":")") + kTask + R"(","caseId":")" + caseId +
                 R"(","request":{"title":"修复构建","summary":"构建失败","workContext":{"goal":"恢复发布"}},)"
                 R"("participations":[{"participationId":"p","deliveries":[{"summary":"补丁已合入","acceptance":)"
                 R"({"eventId":"e"}},{"summary":"测试已补充"},{"summary":" "}]}]})");
        seed("POST", "/v2/cases/" + caseId + "/read",
             caseAnswer.empty() ? std::string(R"({"caseId":")") + caseId +
                                      R"(","version":2,"results":[{"id":"r1","reportedOutcome":"succeeded",)"
                                      R"("summary":"构建恢复"},{"id":"r2","reportedOutcome":"partial","summary":"一半",)"
                                      R"("limitations":"只在 Linux"},{"id":"r3","reportedOutcome":"odd","summary":"其他"}],)"
                                      R"("coverage":{"complete":true,"extra":1}})"
                                : caseAnswer);
    }
};

TEST_F(WorkContinuation, ReadsTheLinkedTaskAndEveryMaterialOnce) {
    seedTask();
    double_->control("/control/chat/room", std::string(R"({"roomId":")") + kRoom +
                                               R"(","title":"发布讨论","answer":{"kind":"group","messages":["不读"]}})");
    seed("POST", "/v2/capsules/read",
         std::string(R"({"capsuleId":")") + kCapsule + R"(","versionId":")" + kVersion +
             R"(","version":{"id":")" + kVersion +
             R"(","payload":{"title":"构建修复法","version":2,"problemPattern":"构建失败"}},)"
             R"("sourceReading":{"case":{"status":"available","title":"原工作","ref":{"id":"c"}},)"
             R"("result":{"status":"available","reportedOutcome":"succeeded","summary":"有效"}}})");
    seed("GET", std::string("/v2/context/") + kContext,
         std::string(R"({"metadata":{"grantId":")") + kContext +
             R"("},"contextAccessGranted":true,"materials":[{"label":"日志","content":"第 3 行报错"}]})");
    double_->control("/control/state", std::string(R"({"profiles":{")") + kPerson + R"(":{"json":{"subjectId":")" +
                                           kPerson + R"(","selfDeclared":{"displayName":"安","about":"做构建"}}}}})");
    seed("GET", std::string("/v2/projects/") + kProject,
         std::string(R"({"projectId":")") + kProject + R"(","document":{"title":"发布","summary":"每周发布"}})");
    seed("GET", std::string("/v2/community/posts/") + kPost + "/versions/" + kVersion,
         std::string(R"({"locator":{"postId":")") + kPost + R"(","versionId":")" + kVersion +
             R"("},"availability":"available","payload":{"title":"经验","body":"先看日志"}})");
    clearLog();
    const Value result = call(link(ref("task", kTask), {ref("room", kRoom), ref("capsule", kCapsule, kVersion),
                                                        ref("context", kContext), ref("person", kPerson),
                                                        ref("project", kProject), ref("post", kPost, kVersion),
                                                        ref("task", kTask)}));
    ASSERT_FALSE(result.find("isError")) << structured(result);
    const Value& out = content(result);
    ASSERT_EQ(out.find("sources")->array().size(), 7u) << structured(result);
    std::vector<std::string> paths;
    for (const Value& entry : sent()) paths.push_back(entry.find("method")->string() + " " + entry.find("path")->string());
    EXPECT_EQ(paths, (std::vector<std::string>{
                         std::string("GET /v2/tasks/") + kTask, std::string("POST /v2/cases/") + kCase + "/read",
                         std::string("POST /v2/chat/rooms/") + kRoom + "/read", "POST /v2/capsules/read",
                         std::string("GET /v2/context/") + kContext, "POST /v1/history/query",
                         std::string("GET /v2/projects/") + kProject,
                         std::string("GET /v2/community/posts/") + kPost + "/versions/" + kVersion}));
    for (const Value& entry : sent()) {
        const std::string& path = entry.find("path")->string();
        std::string expected;
        if (path == "/v1/history/query") expected = std::string(R"({"limit":1,"subjectId":")") + kPerson + "\"}";
        if (path == "/v2/capsules/read")
            expected = std::string(R"({"capsuleId":")") + kCapsule + R"(","versionId":")" + kVersion + "\"}";
        if (path.starts_with("/v2/cases/")) expected = std::string(R"({"taskId":")") + kTask + "\"}";
        if (path.starts_with("/v2/chat/")) expected = "{}";
        if (!expected.empty()) {
            EXPECT_EQ(body(entry), expected) << path;
        }
    }
    const std::string website = "https://www.service.test";
    EXPECT_EQ(text(result),
              "接着当前事情\n整理下一步\n\n"
              "当前内容：修复构建\n需要的帮助\n构建失败\n\n目标\n恢复发布\n\n已有工作结果 · 报告完成\n构建恢复\n\n"
              "已有工作结果 · 部分完成\n一半\n只在 Linux\n\n已有工作结果 · 原作者的结果说明\n其他\n\n"
              "已经接收的交付说明\n补丁已合入\n\n已经提交的交付说明\n测试已补充\n"
              "只使用这次服务返回的当前正文；这是阅读，不代表已参与或已完成。\n来源：" + website + "/app/tasks/" + kTask +
              "\n\n所选资料：发布讨论\n已定位这段对话。请只按当前问题和已有对话授权取得所需消息；这次链接没有选择完整历史或附件。\n来源：" +
              website + "/app/rooms/" + kRoom +
              "\n\n所选资料：构建修复法\n适用问题\n构建失败\n\n方法来自的工作\n原工作\n\n原工作结果 · 报告完成\n有效\n"
              "方法第 2 版\n阅读或下载不表示这次已成功复用。\n来源：" + website + "/app/capsules/" + kCapsule + "/versions/" + kVersion +
              "\n\n所选资料：本次选定的工作材料\n日志\n第 3 行报错\n材料只按现有许可读取，不附带执行或再次分享授权。"
              "\n\n所选资料：安\n做构建\n来源：" + website + "/app/people/" + kPerson +
              "\n\n所选资料：发布\n每周发布\n来源：" + website + "/app/projects/" + kProject +
              "\n\n所选资料：经验\n先看日志\n来源：" + website + "/app/community/posts/" + kPost + "/versions/" + kVersion +
              "\n\n继续处理：围绕上面的目的整理可用内容与下一步；尚未取得的材料和结果保持未知。\n\n回到原页面继续：\n" +
              website + "/app/tasks");
    EXPECT_EQ(out.find("kind")->string(), "nimbra-work-continuation");
    EXPECT_EQ(out.find("subjectId")->string(), identity_.subject);
    EXPECT_EQ(*protocol::Encode(*out.find("availableActions")),
              R"([{"kind":"return-to-page","label":"回到原页面继续","url":"https://www.service.test/app/tasks"}])");
    const Value& task = out.find("sources")->array()[0];
    EXPECT_EQ(task.find("role")->string(), "current");
    EXPECT_EQ(*protocol::Encode(*task.find("data")->find("workResults")),
              std::string(R"({"caseId":")") + kCase +
                  R"(","coverage":{"complete":true},"resolution":null,"results":[{"id":"r1","reportedOutcome":"succeeded",)"
                  R"("summary":"构建恢复"},{"id":"r2","limitations":"只在 Linux","reportedOutcome":"partial","summary":"一半"},)"
                  R"({"id":"r3","reportedOutcome":"odd","summary":"其他"}],"scopeVersion":null,"state":"current","version":2})");
    EXPECT_TRUE(out.find("sources")->array()[3].find("url")->isNull());
    EXPECT_EQ(*protocol::Encode(*out.find("sources")->array()[1].find("data")),
              std::string(R"({"kind":"group","members":[],"roomId":")") + kRoom + R"(","title":"发布讨论"})");
    for (const char* flag : {"permissionExpanded", "businessMutation", "modelStarted", "reuseOutcomeRecorded"})
        EXPECT_FALSE(out.find(flag)->asBool()) << flag;
}

TEST_F(WorkContinuation, AnUnreadableMaterialBecomesAnItemWithItsReason) {
    seedTask();
    const std::string project = std::string("/v2/projects/") + kProject;
    const struct {
        const char* fault;
        const char* reason;
    } cases[] = {
        {R"("status":403,"json":{"error":"forbidden"})", "not-permitted"},
        {R"("status":404,"json":{"error":"project_not_found"})", "source-unavailable"},
        {R"("status":410,"json":{"error":"gone"})", "source-expired"},
        {R"("status":500,"json":{"error":"oops"})", "temporarily-unavailable"},
        {R"("apply":true,"drop":true)", "temporarily-unavailable"},
        {R"("status":200,"json":{"projectId":"other"})", nullptr},
    };
    for (const auto& c : cases) {
        double_->fault("GET", project, std::string(c.fault) + R"(,"times":1)");
        const Value result = call(link(ref("task", kTask), {ref("project", kProject)}));
        if (c.reason == nullptr) {
            ASSERT_TRUE(result.find("isError"));
            EXPECT_EQ(content(result).find("error")->string(), "work_continuation_source_mismatch");
            continue;
        }
        ASSERT_FALSE(result.find("isError")) << structured(result);
        const Value& item = content(result).find("sources")->array()[1];
        EXPECT_EQ(item.find("state")->string(), "unavailable") << c.fault;
        EXPECT_EQ(item.find("reason")->string(), c.reason) << c.fault;
        EXPECT_EQ(item.find("url")->string(), std::string("https://www.service.test/app/projects/") + kProject);
        EXPECT_NE(text(result).find("所选资料：" + std::string(c.reason == std::string("not-permitted")
                                                                   ? "当前身份不能读取这份资料。"
                                                               : c.reason == std::string("source-unavailable")
                                                                   ? "这份资料目前不可读。"
                                                               : c.reason == std::string("source-expired")
                                                                   ? "这份资料的可读期限已结束。"
                                                                   : "暂时无法核对这份资料，连接恢复后可以继续。")),
                  std::string::npos)
            << text(result);
    }
}

TEST_F(WorkContinuation, AChangedConnectionEndsTheWholeRead) {
    seedTask();
    const std::string project = std::string("/v2/projects/") + kProject;
    double_->fault("GET", project, R"("status":409,"json":{"error":"binding_revoked"},"times":1)");
    Value result = call(link(ref("task", kTask), {ref("project", kProject)}));
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(structured(result),
              R"({"bodyDisclosed":false,"businessMutation":false,"error":"work_continuation_connection_changed",)"
              R"("permissionExpanded":false})");
    EXPECT_EQ(text(result), "暂时无法接回这份内容。原页面和选择保留，恢复当前连接后可以继续同一链接。");

    for (const char* fault : {R"("status":401,"json":{"error":"session_expired"},"times":1)",
                              R"("status":403,"json":{"error":"access_denied"},"times":1)"}) {
        double_->fault("GET", project, fault);
        result = call(link(ref("task", kTask), {ref("project", kProject)}));
        ASSERT_TRUE(result.find("isError")) << fault;
        EXPECT_EQ(content(result).find("error")->string(), "work_continuation_unavailable") << structured(result);
    }
}

TEST_F(WorkContinuation, RefusesLinksOfAnotherServiceIdentityOrConnection) {
    seedTask();
    clearLog();
    const struct {
        std::string link;
        const char* code;
        const char* sentence;
    } cases[] = {
        {link(ref("task", kTask), {}, "https://web.other.test"), "work_continuation_service_mismatch",
         "这个链接不属于当前选定的澄屿服务。请在对应服务继续；没有读取所选正文。"},
        {link(ref("task", kTask), {}, "", "https://other.test"), "work_continuation_service_mismatch",
         "这个链接不属于当前选定的澄屿服务。请在对应服务继续；没有读取所选正文。"},
        {link(ref("task", kTask), {}, "", "", kPerson), "work_continuation_identity_mismatch",
         "当前客户端使用的身份与网页选择不同。请回到原身份继续；没有读取所选正文。"},
        {link(ref("task", kTask)).substr(0, 60), "work_continuation_link_invalid",
         "暂时无法接回这份内容。原页面和选择保留，恢复当前连接后可以继续同一链接。"},
    };
    for (const auto& c : cases) {
        const Value result = call(c.link);
        ASSERT_TRUE(result.find("isError")) << c.code;
        EXPECT_EQ(content(result).find("error")->string(), c.code);
        EXPECT_EQ(text(result), c.sentence);
        EXPECT_EQ(structured(result).find("nimbra-work"), std::string::npos);
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(refusal("nimbra_work_continue", R"({"link":"https://short"})"), "work_continuation_link_invalid");
    EXPECT_EQ(refusal("nimbra_work_continue", R"({"link":"https://www.service.test/app","x":1})"),
              "work_continuation_link_invalid");

    ASSERT_TRUE(runtime_->Disconnect(Context::background()).has_value());
    const Value result = call(link(ref("task", kTask)));
    EXPECT_EQ(content(result).find("error")->string(), "work_continuation_connection_required");
    EXPECT_TRUE(sent().empty());
}

TEST_F(WorkContinuation, WorkResultsAreCheckedAgainstTheirCase) {
    // a case id that is no UUID is never put into a path
    seedTask("../../v2/secret");
    clearLog();
    Value result = call(link(ref("task", kTask)));
    ASSERT_FALSE(result.find("isError")) << structured(result);
    EXPECT_EQ(*protocol::Encode(*content(result).find("sources")->array()[0].find("data")->find("workResults")),
              R"({"reason":"source-unavailable","results":[],"state":"unavailable"})");
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_NE(text(result).find("已有工作结果目前无法核对，保持未知；不能据此判断工作没有结果。"), std::string::npos);

    seedTask(kCase, R"({"caseId":"7b2c3d4e-5f60-4172-a384-95a6b7c8d9e0"})");
    result = call(link(ref("task", kTask)));
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(content(result).find("error")->string(), "work_continuation_source_mismatch");

    seedTask();
    double_->fault("POST", std::string("/v2/cases/") + kCase + "/read", R"("status":404,"json":{"error":"x"},"times":1)");
    result = call(link(ref("task", kTask)));
    ASSERT_FALSE(result.find("isError"));
    EXPECT_EQ(*protocol::Encode(*content(result).find("sources")->array()[0].find("data")->find("workResults")),
              R"({"reason":"source-unavailable","results":[],"state":"unavailable"})");

    seed("GET", std::string("/v2/tasks/") + kTask, std::string(R"({"taskId":")") + kTask + R"(","request":{}})");
    result = call(link(ref("task", kTask)));
    ASSERT_FALSE(result.find("isError"));
    EXPECT_NE(text(result).find("目前没有读到已记录的结果。希望取得的结果仍是目标，不是完成事实。"), std::string::npos);
}

TEST_F(WorkContinuation, SourcesExpireByTheConnectionsClock) {
    // Frozen a little ahead of the double's clock: the envelopes it issues
    // while a loaded machine runs this test must never look to come from
    // the connection's future.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        20;
    gNow = now;
    const std::string at = std::to_string(now);
    seed("GET", std::string("/v2/tasks/") + kTask,
         std::string(R"({"taskId":")") + kTask + R"(","request":{"title":"T"},"textView":{"fields":{"a":{"availableUntil":)" +
             at + "}}}}");
    const auto post = [&](const std::string& until) {
        seed("GET", std::string("/v2/community/posts/") + kPost,
             std::string(R"({"locator":{"postId":")") + kPost +
                 R"("},"availability":"available","payload":{"title":"P","body":"b"},"publishedUntil":)" + until + "}");
        return call(link(ref("task", kTask), {ref("post", kPost)}));
    };
    Value result = post(R"("")");
    ASSERT_FALSE(result.find("isError")) << structured(result);
    EXPECT_EQ(content(result).find("checkedAt")->number().text, at);
    const Value& task = content(result).find("sources")->array()[0];
    EXPECT_EQ(*protocol::Encode(task),
              R"({"availableUntil":)" + at + R"(,"content":null,"data":null,"deadlineReason":"temporarily-unavailable",)" +
                  R"("notes":[],"object":{"id":")" + kTask + R"(","kind":"task"},"reason":"temporarily-unavailable",)" +
                  R"("role":"current","state":"unavailable","title":null,"url":"https://www.service.test/app/tasks/)" +
                  kTask + "\"}");
    EXPECT_EQ(content(result).find("sources")->array()[1].find("reason")->string(), "source-expired");
    result = post(std::to_string(now + 1));
    EXPECT_EQ(content(result).find("sources")->array()[1].find("state")->string(), "available");
    result = post("\"" + at + "\"");
    EXPECT_EQ(content(result).find("sources")->array()[1].find("state")->string(), "unavailable");
}

TEST_F(WorkContinuation, EachFailureIsReportedWithItsOwnSentence) {
    constexpr const char* kOtherIdentity = "当前客户端使用的身份与网页选择不同。请回到原身份继续；没有读取所选正文。";
    constexpr const char* kOtherService = "这个链接不属于当前选定的澄屿服务。请在对应服务继续；没有读取所选正文。";
    constexpr const char* kRetry = "暂时无法接回这份内容。原页面和选择保留，恢复当前连接后可以继续同一链接。";
    const std::string project = std::string("/v2/projects/") + kProject;
    const struct {
        const char* code;
        std::function<void()> arrange;
        std::string link;
        const char* sentence;
    } cases[] = {
        {"work_continuation_identity_mismatch", [] {}, link(ref("task", kTask), {}, "", "", kPerson), kOtherIdentity},
        {"work_continuation_service_mismatch", [] {}, link(ref("task", kTask), {}, "https://web.other.test"),
         kOtherService},
        {"work_continuation_link_invalid", [] {}, link(ref("task", kTask)).substr(0, 60), kRetry},
        {"work_continuation_source_mismatch",
         [&] { seed("GET", std::string("/v2/tasks/") + kTask, R"({"taskId":"other","request":{}})"); },
         link(ref("task", kTask)), kRetry},
        {"work_continuation_connection_changed",
         [&] { double_->fault("GET", project, R"("status":409,"json":{"error":"binding_revoked"},"times":1)"); },
         link(ref("task", kTask), {ref("project", kProject)}), kRetry},
        {"work_continuation_unavailable",
         [&] { double_->fault("GET", project, R"("status":403,"json":{"error":"access_denied"},"times":1)"); },
         link(ref("task", kTask), {ref("project", kProject)}), kRetry},
        {"work_continuation_connection_required",
         [&] { ASSERT_TRUE(runtime_->Disconnect(Context::background()).has_value()); }, link(ref("task", kTask)),
         kRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        seedTask();
        c.arrange();
        const Value result = call(c.link);
        ASSERT_TRUE(result.find("isError")) << structured(result);
        EXPECT_EQ(content(result).find("error")->string(), c.code);
        // The sentence, then the failure record as JSON.
        ASSERT_EQ(result.find("content")->array().size(), 2u);
        EXPECT_EQ(text(result), c.sentence);
        EXPECT_EQ(*protocol::Parse(*result.find("content")->array()[1].findString("text")), content(result));
    }
}

// A result holding one source, shown as the agent reads it: the source's
// block between no purpose and the two closing blocks.
std::string shownAlone(const char* source) {
    const Value result = *protocol::Parse(std::string(R"({"purpose":" ","returnUrl":"https://www.service.test/app","sources":[)") +
                                          source + "]}");
    return WorkContinuationResultText(result);
}

TEST(WorkContinuationText, EachSourceStateReadsExactly) {
    const std::string closing =
        "继续处理：围绕上面的目的整理可用内容与下一步；尚未取得的材料和结果保持未知。\n\n回到原页面继续：\n"
        "https://www.service.test/app";
    const struct {
        const char* name;
        const char* source;
        const char* block;
    } cases[] = {
        {"current and available", R"({"role":"current","state":"available","title":"修复构建","content":"构建失败",
           "notes":["只读",7,"一次"],"url":"https://www.service.test/app/tasks/t"})",
         "当前内容：修复构建\n构建失败\n只读\n一次\n来源：https://www.service.test/app/tasks/t"},
        {"selected and available", R"({"role":"selected","state":"available","title":"经验","content":"先看日志","notes":[],"url":""})",
         "所选资料：经验\n先看日志"},
        {"available without title", R"({"role":"selected","state":"available","title":null,"content":"正文","notes":[]})",
         "所选资料：\n正文"},
        {"available with nothing to show", R"({"role":"selected","state":"available","title":"空","content":" ","notes":["　"],"url":""})",
         ""},
        {"current not permitted", R"({"role":"current","state":"unavailable","reason":"not-permitted"})",
         "当前内容：当前身份不能读取这份资料。"},
        {"selected not permitted", R"({"role":"selected","state":"unavailable","reason":"not-permitted"})",
         "所选资料：当前身份不能读取这份资料。"},
        {"source unavailable", R"({"role":"selected","state":"unavailable","reason":"source-unavailable"})",
         "所选资料：这份资料目前不可读。"},
        {"source expired", R"({"role":"current","state":"unavailable","reason":"source-expired"})",
         "当前内容：这份资料的可读期限已结束。"},
        {"temporarily unavailable", R"({"role":"selected","state":"unavailable","reason":"temporarily-unavailable"})",
         "所选资料：暂时无法核对这份资料，连接恢复后可以继续。"},
        {"a reason without a sentence", R"({"role":"selected","state":"unavailable","reason":"connection-changed"})",
         "所选资料：这份资料目前不可读。"},
        {"no reason", R"({"role":"selected","state":"unavailable"})", "所选资料：这份资料目前不可读。"},
    };
    for (const auto& c : cases) {
        const std::string block(c.block);
        EXPECT_EQ(shownAlone(c.source), block.empty() ? closing : block + "\n\n" + closing) << c.name;
    }
    const Value purposed = *protocol::Parse(R"({"purpose":" 整理下一步 ","sources":[],"returnUrl":7})");
    EXPECT_EQ(WorkContinuationResultText(purposed),
              "接着当前事情\n整理下一步\n\n继续处理：围绕上面的目的整理可用内容与下一步；尚未取得的材料和结果保持未知。"
              "\n\n回到原页面继续：\n");
}

TEST(WorkContinuationText, EachWorkResultsStateReadsExactly) {
    const struct {
        const char* name;
        const char* task;
        const char* work;
        const char* expected;
    } cases[] = {
        {"not recorded", "{}", R"({"state":"not-recorded","results":[]})",
         "目前没有读到已记录的结果。希望取得的结果仍是目标，不是完成事实。"},
        {"current without results", "{}", R"({"state":"current","results":[]})",
         "目前没有读到已记录的结果。希望取得的结果仍是目标，不是完成事实。"},
        {"unavailable", "{}", R"({"state":"unavailable","reason":"source-unavailable","results":[]})",
         "已有工作结果目前无法核对，保持未知；不能据此判断工作没有结果。"},
        {"a submitted and a received delivery",
         R"({"participations":[{"deliveries":[{"summary":"测试已补充","acceptance":null},{"summary":"补丁已合入","acceptance":{"eventId":"e"}}]}]})",
         R"({"state":"not-recorded","results":[]})", "已经提交的交付说明\n测试已补充\n\n已经接收的交付说明\n补丁已合入"},
        {"unavailable beside a delivery", R"({"participations":[{"deliveries":[{"summary":"补丁"}]}]})",
         R"({"state":"unavailable","results":[]})",
         "已经提交的交付说明\n补丁\n\n已有工作结果目前无法核对，保持未知；不能据此判断工作没有结果。"},
        {"succeeded", "{}", R"({"state":"current","results":[{"reportedOutcome":"succeeded","summary":"结论"}]})",
         "已有工作结果 · 报告完成\n结论"},
        {"partial", "{}", R"({"state":"current","results":[{"reportedOutcome":"partial","summary":"结论","limitations":"只在 Linux"}]})",
         "已有工作结果 · 部分完成\n结论\n只在 Linux"},
        {"failed", "{}", R"({"state":"current","results":[{"reportedOutcome":"failed","summary":"结论"}]})",
         "已有工作结果 · 未完成\n结论"},
        {"inconclusive", "{}", R"({"state":"current","results":[{"reportedOutcome":"inconclusive","summary":"结论"}]})",
         "已有工作结果 · 暂不能得出结论\n结论"},
        {"conflicting", "{}", R"({"state":"current","results":[{"reportedOutcome":"conflicting","summary":"结论"}]})",
         "已有工作结果 · 观察有冲突\n结论"},
        {"an unknown outcome", "{}", R"({"state":"current","results":[{"reportedOutcome":"odd","summary":"结论"}]})",
         "已有工作结果 · 原作者的结果说明\n结论"},
        {"no outcome", "{}", R"({"state":"current","results":[{"summary":"结论"}]})",
         "已有工作结果 · 原作者的结果说明\n结论"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(continuationTaskResultsText(*protocol::Parse(c.task), *protocol::Parse(c.work)), c.expected) << c.name;
}

}  // namespace
}  // namespace nimbra::native
