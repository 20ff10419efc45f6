// A help fixture: the help tools on a full runtime over the service double,
// a seeded identity, and direct access to the help records and the lease.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/help/help_store.h"
#include "native/help/help_tools.h"
#include "native/remote/remote_double_fixture.h"
#include "native/store/native_record.h"
#include "protocol/ordered.h"

namespace nimbra::native::testing {

class HelpFixture : public RemoteFamilyFixture {
protected:
    HelpFixture() : RemoteFamilyFixture(registerNativeHelpTools, {"/v2/help"}) {}
    explicit HelpFixture(RemoteFamilyOptions options)
        : RemoteFamilyFixture(registerNativeHelpTools, {"/v2/help"}, std::move(options)) {}

    static protocol::Value decoded(std::string_view json) { return *jstext::DecodeJSON(json); }
    static std::string encoded(const protocol::Value& value) { return *jstext::EncodeJSON(value); }

    NativeHelp& help() { return *runtime_->help(); }
    // One help tool in process: its value, or its error's code.
    Result<protocol::Value> run(std::string_view tool, std::string_view json) {
        return helpCall(help(), ctx_, tool, decoded(json));
    }
    template <class T>
    static std::string code(const Result<T>& answer) {
        return answer ? "" : std::string(answer.error().code());
    }
    // A new session; its id.
    std::string started(std::string_view localTaskRef = "task-1") {
        auto session = run("nimbra_help_start", R"({"localTaskRef":")" + std::string(localTaskRef) + R"("})");
        EXPECT_TRUE(session) << code(session);
        return session ? *session->findString("id") : std::string();
    }
    helpLease lease() { return *beginQuery(help(), ctx_, false); }

    // The folder of the seeded identity's help records.
    std::string folder() const {
        const std::string pair = *protocol::EncodeJS(protocol::Value(
            protocol::Array{protocol::Value(double_->endpoint()), protocol::Value(identity_.subject)}));
        return dir_.path() + "/help-v2/" + identityformat::Digest(pair);
    }
    std::string sessionFile(std::string_view id) const { return folder() + "/" + std::string(id) + ".json"; }
    static std::string read(const std::string& path) {
        auto bytes = readFileLimited(path, 1 << 24);
        return bytes && *bytes ? **bytes : std::string();
    }
    static void write(const std::string& path, std::string_view bytes) { ASSERT_TRUE(writeFileAtomic(path, bytes)); }

    // Raises the revision of the endpoint's selection record, as another
    // process does when the person reconnects.
    void moveSelection() {
        const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint());
        protocol::Value record;
        ASSERT_TRUE(*readJSON(path, record));
        protocol::Value* value = record.find("value") ? record.find("value") : &record;
        const int64_t revision = std::stoll(value->find("revision")->number().text);
        value->object().insert_or_assign("revision", protocol::Value(static_cast<long long>(revision + 1)));
        ASSERT_TRUE(writeJSON(path, record));
    }

    // An identity number and a UUID text of a small number.
    static std::string subject(int n) {
        std::string tail = std::to_string(n);
        return "XQID" + std::string(28 - tail.size(), '0') + tail;
    }
    static std::string uuid(int n) {
        char text[37];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
        return text;
    }
    std::string endpoint() const { return double_->endpoint(); }

    // The answer of every later read of path whose body holds match.
    void seed(std::string_view path, std::string_view body, std::string_view match = "") const {
        std::string request = R"({"path":")" + std::string(path) + R"(","body":)" + encoded(protocol::Value(std::string(body)));
        if (!match.empty()) request += R"(,"match":)" + std::string(match);
        double_->control("/control/answer", request + "}");
    }
    // A second-version search item of type (default capsule) at a version,
    // and a page of such items.
    std::string searchV2Item(std::string_view id, std::string_view version, std::string_view type = "capsule") const {
        return R"({"type":")" + std::string(type) + R"(","id":")" + std::string(id) + R"(","ref":{"id":")" + std::string(id) +
               R"(","version":")" + std::string(version) + R"("},"sourceVersion":")" + std::string(version) +
               R"(","capabilityVerified":false,"source":{"sourceKind":"capsule","id":")" + std::string(id) +
               R"(","version":")" + std::string(version) + R"("},"record":{"authorId":")" + subject(1) +
               R"(","title":"x"}})";
    }
    std::string searchV2Page(const std::string& items, std::string_view type = "capsule") const {
        return R"({"schemaVersion":2,"capabilityVerified":false,"type":")" + std::string(type) + R"(","checkedAt":1700000000,)"
               R"("nextCursor":null,"endpoint":")" +
               endpoint() + R"(","items":[)" + items + "]}";
    }

    static constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    Context ctx_ = Context::background();
};

}  // namespace nimbra::native::testing
