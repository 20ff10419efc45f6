// Test support for capsule work: one case with results in several versions,
// origins of both kinds and a verification record, a method and its version,
// source permissions, an original application and a configuration, each
// seeded on the service double, and the component under a fresh lease.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "capsules/query.h"
#include "identityformat/sign.h"
#include "native/remote/remote_double_fixture.h"
#include "native/store/native_record.h"
#include "native/work/capsule_work.h"
#include "native/work/work_contract.h"
#include "native/work/work_values.h"

namespace nimbra::native::testing {

using protocol::Object;
using protocol::Value;

constexpr const char* kCase = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kOtherCase = "1a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kResult = "2b000000-0000-4000-8000-000000000001";
constexpr const char* kResult2 = "2b000000-0000-4000-8000-000000000002";
constexpr const char* kAttempt = "3c000000-0000-4000-8000-000000000001";
constexpr const char* kIntervention = "3c000000-0000-4000-8000-000000000002";
constexpr const char* kConfiguration = "4d000000-0000-4000-8000-000000000001";
constexpr const char* kVerification = "5e000000-0000-4000-8000-000000000001";
constexpr const char* kCapsule = "6f000000-0000-4000-8000-000000000001";
constexpr const char* kOwnCapsule = "6f000000-0000-4000-8000-000000000003";
constexpr const char* kVersion = "6f000000-0000-4000-8000-000000000002";
constexpr const char* kPriorUse = "7a000000-0000-4000-8000-000000000001";
constexpr const char* kTask = "8b000000-0000-4000-8000-000000000001";
constexpr const char* kParticipation = "8b000000-0000-4000-8000-000000000002";
constexpr const char* kAuthor = "XQID2AAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline int64_t unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

inline std::string permissionId(int n) {
    char out[40];
    std::snprintf(out, sizeof out, "9c000000-0000-4000-8000-%012d", n);
    return out;
}

inline std::string cursor(int n) {
    char out[40];
    std::snprintf(out, sizeof out, "9d000000-0000-4000-8000-%012d", n);
    return out;
}

inline constexpr const char* kMethod = R"({"title":" 构建缓存修复 ","problemPattern":"增量构建偶发失败","environment":{"name":"Linux","version":"6.8"},
"solutionStrategy":"清理过期缓存后重建","tools":["cmake"],"skills":[],"mcpRefs":[],"verificationMethod":"连续三次构建通过",
"limitations":["只适用于本地构建"],"capabilityId":"build/cache","applicableScope":"C++ 项目","license":"CC-BY-4.0"})";

class CapsuleWorkFixture : public RemoteFamilyFixture {
protected:
    explicit CapsuleWorkFixture(registration family = [](mcp::Server&, std::shared_ptr<toolRuntime>,
                                                         std::shared_ptr<Runtime>) {},
                                RemoteFamilyOptions options = {})
        : RemoteFamilyFixture(std::move(family),
                              {"/v2/cases", "/v2/capsules", "/v2/configurations", "/v2/verification-records",
                               "/v2/history", "/v1/consents"},
                              std::move(options)) {}

    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (!ready()) return;
        work_ = std::make_shared<NativeCapsuleWork>(runtime_);
        seedDefaults();
    }

    // Texts with OWNER standing for the seeded identity.
    std::string own(std::string text) const { return replaced(std::move(text), "OWNER", identity_.subject); }

    void seed(const std::string& path, const std::string& json, const std::string& match = "") {
        std::string request = R"({"method":"POST","path":")" + path + R"(","json":)" + own(json);
        if (!match.empty()) request += R"(,"match":)" + match;
        double_->control("/control/answer", request + "}");
    }

    // The case fixture: result R1 in three versions (the last superseded),
    // R2 from an intervention citing a configuration, one attempt with its
    // environment, one verification record of R1 version 2.
    std::string caseView(std::string_view extra = R"("synthetic":false,)") const {
        return std::string("{") + std::string(extra) + R"("caseId":")" + kCase +
               R"(","events":[{"kind":"note"},{"kind":"case-created","title":"修复构建","summary":"构建失败"}],
"results":[
 {"id":")" + kResult + R"(","version":1,"provenance":"native-v2","reportedOutcome":"partial","actorId":"OWNER","origin":{"kind":"attempt","id":")" + kAttempt + R"(","version":1}},
 {"id":")" + kResult + R"(","version":2,"provenance":"native-v2","reportedOutcome":"succeeded","actorId":"OWNER","taskId":")" + kTask + R"(","origin":{"kind":"attempt","id":")" + kAttempt + R"(","version":1}},
 {"id":")" + kResult + R"(","version":3,"supersededInVisibleHistory":true,"provenance":"native-v2","reportedOutcome":"failed","actorId":"OWNER","origin":{"kind":"attempt","id":")" + kAttempt + R"(","version":1}},
 {"id":")" + kResult2 + R"(","version":1,"provenance":"native-v2","reportedOutcome":"partial","actorId":"OWNER","participationId":")" + kParticipation + R"(","origin":{"kind":"intervention","id":")" + kIntervention + R"(","version":1}}],
"attempts":[{"id":")" + kAttempt + R"(","version":1,"actorId":"OWNER","environment":{"name":"Linux","version":"6.1"}}],
"interventions":[{"id":")" + kIntervention + R"(","version":1,"actorId":"OWNER","sourceRefs":[{"kind":"configuration","id":")" + kConfiguration + R"(","version":1}]}],
"verificationRecords":[{"id":")" + kVerification + R"(","version":1,"type":"verification","record":{"target":{"type":"result","id":")" + kResult + R"(","version":2}}}]})";
    }
    std::string method(std::string_view author = kAuthor, std::string_view allowed = "true",
                       std::string_view sourceCase = kOtherCase) const {
        return std::string(R"({"capsuleId":")") + kCapsule + R"(","authorId":")" + std::string(author) +
               R"(","newApplicationAllowed":)" + std::string(allowed) +
               R"(,"version":{"schemaVersion":2,"environment":{"name":"Linux","version":"6.8"},"sourceResolution":{"caseId":")" +
               std::string(sourceCase) + R"("}}})";
    }
    std::string permission(int n, std::string_view extra = "", std::string_view source = "") const {
        const std::string cited = source.empty() ? std::string(R"({"kind":"attempt","id":")") + kAttempt +
                                                       R"(","version":1,"caseId":")" + kCase + R"("})"
                                                 : std::string(source);
        return R"({"permissionId":")" + permissionId(n) + R"(","sourceStatus":"current",)" + std::string(extra) +
               R"("payload":{"license":"CC-BY-4.0","allowPublic":true,"sources":[)" + cited + "]}}";
    }
    std::string uses(std::string_view record, std::string_view extra = "") const {
        return std::string(R"({"items":[{"subjectId":"OWNER","kind":"apply","sourceStatus":"current","eventId":")") +
               kPriorUse + R"(",)" + std::string(extra) + R"("record":)" + std::string(record) + "}]}";
    }
    std::string priorRecord() const {
        return std::string(R"({"resultRef":{"id":")") + kResult + R"(","version":2},"originRef":{"kind":"attempt","id":")" +
               kAttempt + R"(","version":1},"note":"原来的说明","adoptedParts":["原来采用的步骤"]})";
    }

    void seedDefaults() {
        double_->control("/control/faults/clear", "{}");
        seed(std::string("/v2/cases/") + kCase + "/read", caseView());
        seed("/v2/capsules/read", method());
        seed("/v2/capsules/read", method("OWNER"), std::string(R"({"capsuleId":")") + kOwnCapsule + R"("})");
        seed("/v2/capsules/versions", R"({"management":{"revision":7,"publishedVersionCount":2}})");
        seed("/v2/capsules/permissions/query", R"({"items":[)" + permission(1) + "]}");
        seed("/v2/capsules/preview", R"({"readyForPublicPublication":true})");
        seed("/v2/capsules/uses/query", uses(priorRecord()));
        seed("/v2/configurations/read",
             R"({"contentAvailable":true,"record":{"conditions":{"environment":{"name":"Ubuntu","version":"22.04"}}}})");
        seed("/v2/verification-records/read", std::string(R"({"record":{"target":{"type":"result","id":")") + kResult +
                                                  R"(","version":2}}})");
    }

    // One operation of the component under a fresh lease.
    template <class F>
    auto leased(F&& step) {
        auto handle = work_->begin(ctx_);
        EXPECT_TRUE(handle) << (handle ? "" : handle.error().text());
        using R = decltype(step(handle->operation.context(), handle->lease));
        if (!handle) return R(std::unexpected(handle.error()));
        return step(handle->operation.context(), handle->lease);
    }
    Result<Value> prepare(const std::string& input) {
        auto normalized = workPurposeNormalize("nimbra_capsule_work_prepare", *protocol::Parse(own(input)));
        if (!normalized) return std::unexpected(normalized.error());
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->prepare(ctx, lease, *normalized);
        });
    }
    std::string key(std::string_view handle) const {
        return "native-capsule-work:" + double_->endpoint() + ":" + identity_.subject + ":" + std::string(handle);
    }
    std::optional<std::string> stored(std::string_view handle) const {
        std::ifstream in(connectionRecordPath(dir_.path(), key(handle)));
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> index() const {
        std::vector<std::string> out;
        if (auto text = stored("index")) {
            const Value listed = *protocol::Parse(*text);
            for (const Value& entry : listed.array()) out.push_back(entry.string());
        }
        return out;
    }
    std::set<std::string> records() const {
        std::set<std::string> out;
        const auto folder = std::filesystem::path(dir_.path()) / "native-v2" / "records";
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            out.insert(entry.path().filename().string() + "=" + text.str());
        }
        return out;
    }
    std::vector<Value> requests(std::string_view path) {
        std::vector<Value> out;
        for (const Value& entry : sent())
            if (entry.find("path")->string() == path) out.push_back(*protocol::Parse(body(entry)));
        return out;
    }
    static std::string checkedIn(const std::string& name) {
        std::ifstream in(std::string(NIMBRA_SOURCE_DIR) + "/internal/native/work/testdata/" + name);
        std::stringstream text;
        text << in.rdbuf();
        std::string out = text.str();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    Context ctx_ = Context::background();
    std::shared_ptr<NativeCapsuleWork> work_;
};

inline std::string publishInput(std::string_view extra = "") {
    return std::string(R"({"action":"publish","caseId":")") + kCase + R"(","resultRef":{"id":")" + kResult +
           R"(","version":2},)" + std::string(extra) + R"("method":)" + kMethod + "}";
}

inline std::string useInput(std::string_view action, std::string_view result, std::string_view extra) {
    return std::string(R"({"action":")") + std::string(action) + R"(","caseId":")" + kCase +
           R"(","resultRef":{"id":")" + std::string(result) + R"(","version":)" +
           (result == kResult ? "2" : "1") + R"(},"capsuleId":")" + kCapsule + R"(","versionId":")" + kVersion +
           R"(")" + std::string(extra) + "}";
}

inline std::string referenceInput() {
    return std::string(R"({"action":"reference","caseId":")") + kCase + R"(","capsuleId":")" + kCapsule +
           R"(","versionId":")" + kVersion + R"(","taskId":")" + kTask + R"(","note":" 参考了这个方法 "})";
}

}  // namespace nimbra::native::testing
