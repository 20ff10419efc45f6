// Test support for contact work: an opportunity's detail and a contact
// addressed to the seeded identity on the service double, the component
// under a fresh lease, and the records as stored.
#pragma once

#include <fstream>
#include <sstream>

#include "native/remote/remote_double_fixture.h"
#include "native/store/native_record.h"
#include "native/work/capsule_work.h"
#include "native/work/contact_work.h"

namespace nimbra::native::testing {

constexpr const char* kMember = "XQID2AAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kProject = "1c000000-0000-4000-8000-000000000001";
constexpr const char* kStatement = "1c000000-0000-4000-8000-000000000002";
constexpr const char* kContact = "2d000000-0000-4000-8000-000000000001";
constexpr const char* kOpening = "2d000000-0000-4000-8000-000000000002";

inline std::string contactReplaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

inline std::string sendInput(std::string_view extra = "") {
    return std::string(R"({"action":"send","context":{"kind":"project","projectId":")") + kProject +
           R"("},"opportunityRef":{"subjectId":")" + kMember + R"(","projectId":")" + kProject +
           R"(","statementId":")" + kStatement + R"("},"purpose":"reuse","note":" 想聊聊缓存的做法 ")" +
           std::string(extra) + "}";
}

inline std::string answerInput(std::string_view action, std::string_view extra = "") {
    return std::string(R"({"action":")") + std::string(action) + R"(","contactId":")" + kContact + R"(")" +
           std::string(extra) + "}";
}

class ContactWorkFixture : public RemoteFamilyFixture {
protected:
    explicit ContactWorkFixture(registration family = [](mcp::Server&, std::shared_ptr<toolRuntime>,
                                                         std::shared_ptr<Runtime>) {},
                                RemoteFamilyOptions options = {})
        : RemoteFamilyFixture(std::move(family), {"/v2/contacts", "/v2/discovery", "/v1/consents"},
                              std::move(options)) {}

    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (!ready()) return;
        work_ = std::make_shared<NativeContactWork>(runtime_);
        double_->control("/control/answer",
                         std::string(R"({"method":"POST","path":"/v2/discovery/detail","json":{"opportunity":{"subjectId":")") +
                             kMember + R"(","project":{"title":" 缓存修复 "}}}})");
    }

    std::string own(std::string text) const { return contactReplaced(std::move(text), "OWNER", identity_.subject); }

    // A contact between the member and the seeded identity in state "sent":
    // the member opened it unless the owner is the initiator.
    void seedContact(bool ownerInitiated = false, std::string_view opening = R"("contentUnavailable":false,)") {
        const std::string initiator = ownerInitiated ? "OWNER" : kMember;
        const std::string recipient = ownerInitiated ? kMember : "OWNER";
        double_->control("/control/state",
                         own(std::string(R"({"contacts":{"contacts":{")") + kContact + R"(":{"contactId":")" +
                             kContact + R"(","initiatorId":")" + initiator + R"(","recipientId":")" + recipient +
                             R"(","state":"sent","revision":1,"purpose":"reuse","events":[{"kind":"send","operationId":")" +
                             kOpening + R"(","subjectId":")" + initiator + R"(","revision":1,)" + std::string(opening) +
                             R"("roomTitle":"缓存修复","note":"你好"}]}}}})"));
    }

    template <class F>
    auto leased(F&& step) {
        auto handle = work_->begin(ctx_);
        EXPECT_TRUE(handle) << (handle ? "" : handle.error().text());
        using R = decltype(step(handle->operation.context(), handle->lease));
        if (!handle) return R(std::unexpected(handle.error()));
        return step(handle->operation.context(), handle->lease);
    }
    Result<protocol::Value> prepare(const std::string& input) {
        return leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return work_->prepare(ctx, lease, *protocol::Parse(own(input)));
        });
    }
    std::string key(std::string_view handle) const {
        return "native-contact-work:" + double_->endpoint() + ":" + identity_.subject + ":" + std::string(handle);
    }
    std::optional<protocol::Value> stored(std::string_view handle) const {
        std::ifstream in(connectionRecordPath(dir_.path(), key(handle)));
        if (!in) return std::nullopt;
        std::stringstream text;
        text << in.rdbuf();
        return *protocol::Parse(text.str());
    }
    std::string state(std::string_view handle) const {
        auto record = stored(handle);
        return record ? record->find("state")->string() : "";
    }
    // Rewrites one member of a stored record.
    void storeMember(const std::string& handle, const char* name, protocol::Value value) {
        protocol::Value record = *stored(handle);
        record.object().insert_or_assign(name, std::move(value));
        ASSERT_TRUE(leased([&](const Context& ctx, const nativeIdentityLease& lease) {
            return lease.updateAny(ctx, key(handle),
                                   [&](std::optional<protocol::Value>) -> Result<protocol::Value> { return record; });
        }));
    }
    protocol::Value doubleState(const char* name) {
        const protocol::Value all = double_->controlGet("/control/state");
        const protocol::Value* member = all.find(name);
        return member ? *member : protocol::Value(protocol::Object{});
    }
    std::size_t consents() { return doubleState("consents").object().size(); }
    std::vector<std::string> sends() {
        std::vector<std::string> out;
        for (const protocol::Value& entry : sent())
            if (entry.find("path")->string() == "/v2/contacts" && entry.find("method")->string() == "POST")
                out.push_back(body(entry));
        return out;
    }

    Context ctx_ = Context::background();
    std::shared_ptr<NativeContactWork> work_;
};

}  // namespace nimbra::native::testing
