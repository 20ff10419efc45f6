// The work reading tools: reading a maximal continuation link, the local
// cost of nimbra_work_sources over the bare history query and of
// nimbra_work_continue over the ten bare reads it makes, on the same live
// connection to the service double, and the readings and text of nine large
// continuation sources.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/connected_server.h"
#include "identityformat/sign.h"
#include "native/work/work_continuation.h"
#include "native/work/work_continuation_link.h"
#include "native/work/work_continuation_projection.h"

namespace {

using namespace nimbra;
using protocol::Value;

constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// A link of a 14,000-character payload: eight materials, a purpose of 800
// characters, a return path of 2,000 characters, padded with spaces.
std::string maximalLink() {
    std::string materials = "[";
    for (int i = 0; i < 8; ++i) materials += std::string(i ? "," : "") + R"({"kind":"context","id":")" + kTask + "\"}";
    materials += "]";
    std::string request = std::string(R"({"version":1,"endpoint":"https://service.test",)") +
                          R"("subjectId":"XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA","object":{"kind":"task","id":")" + kTask +
                          R"("},"purpose":")" + std::string(800, 'p') + R"(","selectedMaterials":)" + materials +
                          R"(,"returnTo":"/app/)" + std::string(1995, 'r') + "\"}";
    request.resize(10500, ' ');
    return std::string("https://www.service.test/app/tasks/") + kTask + "#nimbra-work=" + identityformat::Base64URL(request);
}

void BM_ReadContinuationLinkMaximal(benchmark::State& state) {
    const std::string link = maximalLink();
    if (!native::readContinuationLink(link)) {
        state.SkipWithError("the link was refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(native::readContinuationLink(link));
}
BENCHMARK(BM_ReadContinuationLinkMaximal)->Unit(benchmark::kMicrosecond);

// Seven cases, each with fifty versions of this identity's attempts.
std::string historyAnswer(const std::string& subject) {
    std::string items = "[";
    for (int c = 0; c < 7; ++c) {
        std::string attempts = "[";
        for (int v = 1; v <= 50; ++v)
            attempts += std::string(v > 1 ? "," : "") + R"({"id":"attempt-)" + std::to_string(c % 3) +
                        R"(","version":)" + std::to_string(v) + R"(,"provenance":"native-v2","actorId":")" + subject +
                        R"(","strategy":"step by step","taskId":null,"scopeVersion":2})";
        attempts += "]";
        items += std::string(c ? "," : "") + R"({"kind":"case-history","caseId":"case-)" + std::to_string(c) +
                 R"(","title":"Review","summary":"Two rounds","scopeVersion":2,"attempts":)" + attempts + "}";
    }
    return R"({"path":"/v2/history/query","json":{"nextCursor":"n","items":)" + items + "]}}";
}

void BM_WorkSourcesOverBareCall(benchmark::State& state) {
    const Value body(protocol::Object{{"subjectId", Value("XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA")}, {"limit", Value(7)}});
    bench::measureCallOverBareSend(state, "nimbra_work_sources", "{}", "/v2/history/query", body,
                                   [](bench::Connected& c) {
                                       c.service.control("/control/answer", historyAnswer(c.seeded.subject));
                                   });
}
BENCHMARK(BM_WorkSourcesOverBareCall)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A task with a case and eight materials of six kinds, each seeded on the
// double: nine source reads and the case read. The bare calls are the same
// ten requests.
constexpr const char* kCase = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kRooms[] = {"1b2c3d4e-5f60-4172-a384-95a6b7c8d9e0", "1b2c3d4e-5f60-4172-a384-95a6b7c8d9e1"};
constexpr const char* kCapsule = "2c3d4e5f-6071-4283-b495-a6b7c8d9e0f1";
constexpr const char* kVersion = "3d4e5f60-7182-4394-85a6-b7c8d9e0f1a2";
constexpr const char* kContext = "4e5f6071-8293-44a5-96b7-c8d9e0f1a2b3";
constexpr const char* kProjects[] = {"5f607182-93a4-45b6-a7c8-d9e0f1a2b3c4", "5f607182-93a4-45b6-a7c8-d9e0f1a2b3c5"};
constexpr const char* kPost = "60718293-a4b5-46c7-b8d9-e0f1a2b3c4d5";
constexpr const char* kPerson = "XQID1BBBBBBBBBBBBBBBBBBBBBBBBBBB";

Value reference(const char* kind, const std::string& id, const char* version = nullptr) {
    protocol::Object out{{"kind", Value(kind)}, {"id", Value(id)}};
    if (version) out.insert_or_assign("versionId", Value(version));
    return Value(std::move(out));
}

void seedNineSources(bench::Connected& c) {
    const auto answer = [&](const char* method, const std::string& path, const std::string& json) {
        c.service.control("/control/answer",
                          std::string(R"({"method":")") + method + R"(","path":")" + path + R"(","json":)" + json + "}");
    };
    answer("GET", std::string("/v2/tasks/") + kTask,
           std::string(R"({"taskId":")") + kTask + R"(","caseId":")" + kCase +
               R"(","request":{"title":"修复构建","summary":"构建失败","workContext":{"goal":"恢复发布"}},)"
               R"("participations":[{"participationId":"p","deliveries":[{"summary":"补丁已合入","acceptance":)"
               R"({"eventId":"e"}},{"summary":"测试已补充"}]}]})");
    answer("POST", std::string("/v2/cases/") + kCase + "/read",
           std::string(R"({"caseId":")") + kCase +
               R"(","version":2,"results":[{"id":"r1","reportedOutcome":"succeeded","summary":"构建恢复"},)"
               R"({"id":"r2","reportedOutcome":"partial","summary":"一半","limitations":"只在 Linux"}],)"
               R"("coverage":{"complete":true}})");
    for (const char* room : kRooms)
        c.service.control("/control/chat/room", std::string(R"({"roomId":")") + room + R"(","title":"发布讨论"})");
    answer("POST", "/v2/capsules/read",
           std::string(R"({"capsuleId":")") + kCapsule + R"(","versionId":")" + kVersion + R"(","version":{"id":")" +
               kVersion + R"(","payload":{"title":"构建修复法","version":2,"problemPattern":"构建失败"}}})");
    answer("GET", std::string("/v2/context/") + kContext,
           std::string(R"({"metadata":{"grantId":")") + kContext +
               R"("},"contextAccessGranted":true,"materials":[{"label":"日志","content":"第 3 行报错"}]})");
    c.service.control("/control/state", std::string(R"({"profiles":{")") + kPerson + R"(":{"json":{"subjectId":")" +
                                            kPerson + R"(","selfDeclared":{"displayName":"安","about":"做构建"}}}}})");
    for (const char* project : kProjects)
        answer("GET", std::string("/v2/projects/") + project,
               std::string(R"({"projectId":")") + project + R"(","document":{"title":"发布","summary":"每周发布"}})");
    answer("GET", std::string("/v2/community/posts/") + kPost + "/versions/" + kVersion,
           std::string(R"({"locator":{"postId":")") + kPost + R"(","versionId":")" + kVersion +
               R"("},"availability":"available","payload":{"title":"经验","body":"先看日志"}})");
}

void BM_WorkContinueOverBareCalls(benchmark::State& state) {
    // The link names the identity the double seeds, known only once connected.
    std::string arguments;
    const auto prepare = [&](bench::Connected& c) {
        seedNineSources(c);
        protocol::Array materials{reference("room", kRooms[0]),    reference("room", kRooms[1]),
                                  reference("capsule", kCapsule, kVersion), reference("context", kContext),
                                  reference("person", kPerson),    reference("project", kProjects[0]),
                                  reference("project", kProjects[1]), reference("post", kPost, kVersion)};
        const Value request(protocol::Object{
            {"version", Value(1)}, {"endpoint", Value(c.service.endpoint())}, {"subjectId", Value(c.seeded.subject)},
            {"object", reference("task", kTask)}, {"purpose", Value("整理下一步")},
            {"selectedMaterials", Value(std::move(materials))}, {"returnTo", Value("/app/tasks")}});
        const std::string link = std::string("https://www.service.test/app/tasks/") + kTask +
                                 "#nimbra-work=" + identityformat::Base64URL(*protocol::Encode(request));
        arguments = *protocol::Encode(Value(protocol::Object{{"link", Value(link)}}));
    };
    const Value empty{protocol::Object{}};
    std::vector<bench::BareSend> sends{
        {std::string("/v2/tasks/") + kTask, std::nullopt},
        {std::string("/v2/cases/") + kCase + "/read", Value(protocol::Object{{"taskId", Value(kTask)}})},
        {std::string("/v2/chat/rooms/") + kRooms[0] + "/read", empty},
        {std::string("/v2/chat/rooms/") + kRooms[1] + "/read", empty},
        {"/v2/capsules/read",
         Value(protocol::Object{{"capsuleId", Value(kCapsule)}, {"versionId", Value(kVersion)}})},
        {std::string("/v2/context/") + kContext, std::nullopt},
        {"/v1/history/query", Value(protocol::Object{{"subjectId", Value(kPerson)}, {"limit", Value(1)}})},
        {std::string("/v2/projects/") + kProjects[0], std::nullopt},
        {std::string("/v2/projects/") + kProjects[1], std::nullopt},
        {std::string("/v2/community/posts/") + kPost + "/versions/" + kVersion, std::nullopt},
    };
    // The arguments are made in prepare, after the call below has taken
    // them by reference.
    bench::measureCallOverBareSends(state, "nimbra_work_continue", arguments, sends, prepare);
}
BENCHMARK(BM_WorkContinueOverBareCalls)->Unit(benchmark::kMicrosecond)->Iterations(100);

// Nine project answers of 256 KiB each: their readings, kept data and the
// result text over them.
void BM_ContinuationTextOfNineLargeSources(benchmark::State& state) {
    std::vector<std::pair<Value, Value>> sources;
    for (int i = 0; i < 9; ++i) {
        const std::string id = "5f607182-93a4-45b6-a7c8-d9e0f1a2b3c" + std::to_string(i);
        std::string summary;
        while (summary.size() < 256 * 1024) summary += "每周发布一次，先看日志再修复。 ";
        Value object(protocol::Object{{"kind", Value("project")}, {"id", Value(id)}});
        Value answer(protocol::Object{
            {"projectId", Value(id)},
            {"document", Value(protocol::Object{{"title", Value("发布")}, {"summary", Value(summary)},
                                                {"functions", Value(protocol::Array{Value("build")})}})}});
        sources.emplace_back(std::move(object), std::move(answer));
    }
    for (auto _ : state) {
        protocol::Array items;
        for (const auto& [object, answer] : sources) {
            auto reading = native::sourceContinuationReading(object, answer);
            auto data = native::continuationSourceData(object, answer);
            protocol::Array notes;
            for (const auto& note : (*reading)->notes) notes.emplace_back(note);
            items.emplace_back(protocol::Object{{"role", Value("selected")}, {"state", Value("available")},
                                                {"title", Value((*reading)->title)},
                                                {"content", Value((*reading)->content)}, {"notes", Value(notes)},
                                                {"url", Value("https://www.service.test" + native::continuationPath(object))},
                                                {"data", data ? *data : Value()}});
        }
        const Value result(protocol::Object{{"purpose", Value("整理下一步")}, {"sources", Value(std::move(items))},
                                            {"returnUrl", Value("https://www.service.test/app/tasks")}});
        benchmark::DoNotOptimize(native::WorkContinuationResultText(result));
    }
}
BENCHMARK(BM_ContinuationTextOfNineLargeSources)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
