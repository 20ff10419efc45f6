// The reading bookmark tool against the service double: changes, values that
// already hold, lost answers settled by the journal, stale revisions, answers
// naming another bookmark, concurrent calls and the per-key lock.
#include "native/remote/remote_bookmark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "identityformat/sign.h"
#include "native/remote/remote_double_fixture.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kPost = "0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b";
constexpr const char* kPostUpper = "0B4F5F6A-2C1D-4E8F-9A7B-3C2D1E0F9A8B";

Value json(const std::string& text) {
    return *protocol::Parse(text);
}

// The result's state, or the whole result when it has none.
std::string stateOf(const Value& result) {
    const std::string* state = result.findString("state");
    return state ? *state : *protocol::Encode(result);
}

std::string post(const char* id, bool saved) {
    return std::string(R"({"reference":{"kind":"forum-post","postId":")") + id + R"("},"saved":)" +
           (saved ? "true" : "false") + "}";
}

TEST(BookmarkForms, ReferenceKeyOrderedCommandAndSchemas) {
    auto capsule = bookmarkReference(json(R"({"versionId":"b","kind":"capsule","capsuleId":"a"})"));
    EXPECT_EQ(capsule.key, "capsule:a:b");
    EXPECT_EQ(*protocol::EncodeJSValue(capsule.ordered), R"({"kind":"capsule","capsuleId":"a","versionId":"b"})");
    EXPECT_NE(bookmarkReference(json(std::string(R"({"kind":"forum-post","postId":")") + kPost + "\"}")).key,
              bookmarkReference(json(std::string(R"({"kind":"forum-post","postId":")") + kPostUpper + "\"}")).key);

    const std::string reference = std::string(R"({"kind":"forum-post","postId":")") + kPost + "\"}";
    auto command = bookmarkCommand(json(R"({"saved":true,"expectedRevision":7,"reference":)" + reference +
                                        R"(,"operationId":"123e4567-e89b-42d3-a456-426614174000"})"));
    ASSERT_TRUE(command);
    const std::string text = R"({"operationId":"123e4567-e89b-42d3-a456-426614174000","reference":)" + reference +
                             R"(,"saved":true,"expectedRevision":7})";
    EXPECT_EQ(*protocol::EncodeJSValue(command->ordered), text);
    EXPECT_EQ(command->payloadHash, identityformat::Digest(text));
    auto again = bookmarkCommand(json(*protocol::Encode(command->ordered)));
    ASSERT_TRUE(again) << "a stored command is the same command";
    EXPECT_EQ(again->payloadHash, command->payloadHash);
    const Value receipt = json(
        R"({"state":"acknowledged","operationId":"123e4567-e89b-42d3-a456-426614174000","payloadHash":")" +
        command->payloadHash + R"(","bookmark":{"reference":)" + reference +
        R"(,"saved":true,"revision":1,"id":"c0a8b5a2-7d8e-4f5b-9c3d-2e1f0a9b8c7d","savedAt":"2026-12-18T01:02:03Z"}})");
    EXPECT_TRUE(bookmarkValidate("receipt", receipt));
    auto tooHigh = bookmarkCommand(json(R"({"saved":true,"expectedRevision":2147483647,"reference":)" + reference +
                                        R"(,"operationId":"123e4567-e89b-42d3-a456-426614174000"})"));
    ASSERT_FALSE(tooHigh);
    EXPECT_EQ(tooHigh.error().code(), "reading_bookmark_local_record_invalid");

    const struct {
        std::string savedAt;
        bool ok;
    } dates[] = {{"2024-02-29T10:00:00Z", true},     {"2023-02-29T10:00:00Z", false},
                 {"2000-02-29T23:59:59.125Z", true}, {"1900-02-29T00:00:00Z", false},
                 {"2024-04-31T00:00:00Z", false},    {"2024-04-30T00:00:00+01:00", false}};
    for (const auto& [savedAt, ok] : dates) {
        const Value state =
            json(R"({"reference":)" + reference + R"(,"saved":true,"revision":1,"savedAt":")" + savedAt + "\"}");
        EXPECT_EQ(bookmarkValidate("state", state).has_value(), ok) << savedAt;
    }
    EXPECT_TRUE(bookmarkClientError(fault::New("x", 409)));
    EXPECT_FALSE(bookmarkClientError(fault::New("x", 503)));
    EXPECT_FALSE(bookmarkClientError(fault::Error::plain("no status")));
}

TEST(BookmarkLock, OneOwnerPerKeyAndAWaiterThatGivesUpLeavesNothing) {
    NativeBookmarkSetter setter(nullptr);
    auto owner = setter.lock(Context::background(), "k");
    ASSERT_TRUE(owner);
    Context waiting = Context::background().child();
    auto waiter = std::async(std::launch::async, [&] { return setter.lock(waiting, "k"); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    waiting.cancel();
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(setter.queued(), 1u);
    auto other = setter.lock(Context::background(), "other");
    ASSERT_TRUE(other);
    EXPECT_EQ(setter.queued(), 2u);
    (*other)();
    auto next = std::async(std::launch::async, [&] { return setter.lock(Context::background(), "k"); });
    (*owner)();
    auto taken = next.get();
    ASSERT_TRUE(taken);
    (*taken)();
    EXPECT_EQ(setter.queued(), 0u);
}

class Bookmark : public testing::RemoteFamilyFixture {
protected:
    Bookmark() : RemoteFamilyFixture(registerNativeBookmarkTool, {"/v2/reading-bookmarks/"}, {.timeout = 10s}) {}

    Value call(const std::string& arguments) {
        Value result = client_->call("nimbra_bookmark_set", arguments.c_str());
        Value out = *result.find("structuredContent");
        if (result.find("isError")) out = Value(Object{{"isError", true}, {"result", out}});
        return out;
    }
    // The bookmark requests the double received: "status", "command" or "receipt" each.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (path.starts_with("/v2/reading-bookmarks/")) out.push_back(path.substr(22));
        }
        return out;
    }
    std::vector<std::string> commandBodies() {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == "/v2/reading-bookmarks/command")
                out.push_back(*identityformat::DecodeBase64URL(entry.find("bodyBase64url")->string()));
        return out;
    }
    // The journal entry of a forum post, or null.
    Value journal(const char* id) {
        const std::string key =
            "native-bookmark:" + double_->endpoint() + ":" + identity_.subject + ":forum-post:" + id;
        std::ifstream in(connectionRecordPath(dir_.path(), key));
        if (!in) return Value();
        std::stringstream text;
        text << in.rdbuf();
        return json(text.str());
    }
    static std::string encode(const Value& value) { return *protocol::Encode(value); }
};

TEST_F(Bookmark, SavesOnceAndAnswersAValueThatHolds) {
    Value held = call(post(kPost, false));
    EXPECT_EQ(stateOf(held), "acknowledged") << encode(held);
    EXPECT_FALSE(held.find("reconciled"));
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_FALSE(std::filesystem::exists(connectionRecordPath(
        dir_.path(), "native-bookmark:" + double_->endpoint() + ":" + identity_.subject + ":forum-post:" + kPost)));

    Value saved = call(post(kPost, true));
    EXPECT_EQ(stateOf(saved), "acknowledged") << encode(saved);
    ASSERT_TRUE(saved.find("reconciled"));
    EXPECT_FALSE(saved.find("reconciled")->asBool());
    EXPECT_TRUE(saved.find("bookmark")->find("saved")->asBool());
    EXPECT_EQ(saved.find("bookmark")->find("revision")->number().text, "1");
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "status", "command", "status"}));
    EXPECT_TRUE(journal(kPost).isNull());
}

TEST_F(Bookmark, LostCommandAnswers) {
    // Applied, answer lost: the immediate receipt says acknowledged.
    double_->fault("POST", "/v2/reading-bookmarks/command", R"("apply":true,"drop":true,"times":1)");
    Value applied = call(post(kPost, true));
    EXPECT_EQ(stateOf(applied), "acknowledged") << encode(applied);
    EXPECT_FALSE(applied.find("reconciled")->asBool());
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "command", "receipt", "status"}));

    // Never applied: the failure stands and the entry stays; the next call
    // asks the receipt, then sends the very same command again.
    double_->control("/control/log/clear", "{}");
    double_->fault("POST", "/v2/reading-bookmarks/command",
                   R"("status":503,"json":{"error":"service_unavailable"},"times":1)");
    Value lost = call(post(kPost, false));
    ASSERT_TRUE(lost.find("isError")) << encode(lost);
    EXPECT_EQ(encode(*lost.find("result")), R"({"error":"service_unavailable"})");
    EXPECT_FALSE(journal(kPost).isNull());
    Value settled = call(post(kPost, false));
    EXPECT_EQ(stateOf(settled), "acknowledged") << encode(settled);
    EXPECT_TRUE(settled.find("reconciled")->asBool());
    EXPECT_FALSE(settled.find("bookmark")->find("saved")->asBool());
    EXPECT_EQ(calls(), (std::vector<std::string>{"status", "command", "receipt", "receipt", "command", "status"}));
    auto bodies = commandBodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_TRUE(journal(kPost).isNull());
}

TEST_F(Bookmark, PendingEntryForTheOtherValueIsSettledFirst) {
    double_->fault("POST", "/v2/reading-bookmarks/command",
                   R"("status":503,"json":{"error":"service_unavailable"},"times":1)");
    ASSERT_TRUE(call(post(kPost, true)).find("isError"));
    double_->control("/control/log/clear", "{}");
    Value removed = call(post(kPost, false));
    EXPECT_EQ(stateOf(removed), "acknowledged") << encode(removed);
    EXPECT_FALSE(removed.find("reconciled")->asBool());
    EXPECT_FALSE(removed.find("bookmark")->find("saved")->asBool());
    EXPECT_EQ(removed.find("bookmark")->find("revision")->number().text, "2");
    // receipt, re-send, read; then the new status and command.
    EXPECT_EQ(calls(), (std::vector<std::string>{"receipt", "command", "status", "status", "command", "status"}));
}

TEST_F(Bookmark, RefusalsAndMismatches) {
    // A stale revision: the service refuses and the tool answers "changed".
    double_->fault("POST", "/v2/reading-bookmarks/status", R"("through":true,"mutate":{"revision":5},"times":1)");
    Value changed = call(post(kPost, true));
    EXPECT_EQ(encode(changed), R"({"bookmark":{"reference":{"kind":"forum-post","postId":")" + std::string(kPost) +
                                   R"("},"revision":0,"saved":false},"state":"changed"})");
    EXPECT_TRUE(journal(kPost).isNull());

    // A revision beyond the command's range: nothing journalled or sent.
    double_->control("/control/log/clear", "{}");
    double_->fault("POST", "/v2/reading-bookmarks/status",
                   R"("through":true,"mutate":{"revision":2147483647},"times":1)");
    Value tooHigh = call(post(kPost, true));
    EXPECT_EQ(encode(tooHigh), R"({"isError":true,"result":{"error":"reading_bookmark_local_record_invalid"}})");
    EXPECT_EQ(calls(), std::vector<std::string>{"status"});
    EXPECT_TRUE(journal(kPost).isNull());

    // The service names the post in another letter case.
    double_->fault("POST", "/v2/reading-bookmarks/status",
                   std::string(R"("through":true,"times":1,"mutate":{"reference":{"kind":"forum-post","postId":")") +
                       kPostUpper + "\"}}");
    Value other = call(post(kPost, true));
    EXPECT_EQ(encode(other), R"({"isError":true,"result":{"error":"reading_bookmark_reference_mismatch"}})");

    // Upper and lower case name two bookmarks, each with its own entry.
    double_->fault("POST", "/v2/reading-bookmarks/command",
                   R"("status":503,"json":{"error":"service_unavailable"},"times":1)");
    ASSERT_TRUE(call(post(kPostUpper, true)).find("isError"));
    EXPECT_TRUE(journal(kPost).isNull());
    EXPECT_FALSE(journal(kPostUpper).isNull());

    Value refused = call(R"({"reference":{"kind":"forum-post","postId":"x"},"saved":true})");
    EXPECT_EQ(encode(refused), R"({"isError":true,"result":{"error":"native_bookmark_input_invalid"}})");
}

TEST_F(Bookmark, TwoCallsForOneBookmarkRunOneAfterTheOther) {
    NativeBookmarkSetter setter(runtime_);
    double_->fault("POST", "/v2/reading-bookmarks/status", R"("pass":true,"delay":0.3,"times":1)");
    auto change = [&] { return setter.Change(Context::background(), json(post(kPost, true))); };
    auto first = std::async(std::launch::async, change);
    auto second = std::async(std::launch::async, change);
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(stateOf(*a), "acknowledged");
    EXPECT_EQ(stateOf(*b), "acknowledged");
    // One sent the command; the other found the bookmark saved and sent nothing.
    EXPECT_EQ(commandBodies().size(), 1u);
    EXPECT_NE(a->find("reconciled") != nullptr, b->find("reconciled") != nullptr);
    EXPECT_EQ(setter.queued(), 0u);
}

}  // namespace
}  // namespace nimbra::native
