// The person-choice gate through a real MCP session: form elicitation, the
// input-request round trip, the review page fallback, and the gate's refusals.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/testing/review_page.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using test::TempDir;

constexpr const char* kSettings = "nimbra_local_settings_save";
constexpr const char* kInitialize = "nimbra_native_initialize";
constexpr const char* kForm = R"({"elicitation":{}})";
constexpr const char* kModern = "2026-07-28";

Value json(std::string_view text) {
    return protocol::Parse(text).value();
}

// The structured content of a result, or null.
Value content(const Value& result) {
    const Value* sc = result.find("structuredContent");
    return sc ? *sc : Value();
}

std::string errorOf(const Value& result) {
    const Value* sc = result.find("structuredContent");
    const std::string* code = sc ? sc->findString("error") : nullptr;
    return code ? *code : std::string();
}

Value answer(std::string_view action, const char* contentJson = nullptr) {
    Object a{{"action", std::string(action)}};
    if (contentJson) a["content"] = json(contentJson);
    return Value(std::move(a));
}

Value accept() {
    return answer("accept", R"({"confirm":true})");
}

Object repeat(const std::string& token, const Value& choice) {
    return Object{{"requestState", token}, {"inputResponses", Object{{"choice", choice}}}};
}

class Gate : public ::testing::Test {
protected:
    Gate() : server_(mcp::Implementation{.name = "test", .version = "1"}) {
        test::writeFile(tmp_ / "nimbra-id.json", R"({"id":"XQID-OWNER"})");
        store_ = NewStore(tmp_.path(), "https://service.example").value();
        tools_ = newToolRuntime(*store_).value();
        tools_->now = [this] { return std::chrono::system_clock::time_point() + std::chrono::seconds(clock_.load()); };
        for (const char* name : {kSettings, kInitialize, "nimbra_local_work_delete"}) registerTool(name);
    }

    void registerTool(std::string name) {
        addNativeTool(
            server_, mcp::Tool{.name = name, .description = "test", .inputSchema = json(R"({"type":"object"})")},
            "native_choice_input_invalid", [this](mcp::CallContext& call, mcp::CallToolRequest& request) {
                Value input = json(*request.arguments);
                {
                    std::lock_guard lock(overrideMu_);
                    if (override_) input = *override_;
                }
                auto runs = runs_;
                auto gate = gate_;
                return tools_->reviewOn(call, request, input, "保存这些设置",
                                        [runs, gate](const Context&, ChoiceScope& scope) -> Result<Value> {
                                            if (gate) gate();
                                            int n = ++*runs;
                                            return Value(Object{{"saved", true}, {"owner", scope.Owner}, {"run", n}});
                                        });
            });
    }

    int runs() const { return runs_->load(); }

    // An action that changes what it was asked on: the input the tool shows
    // next (override_) and the scope (the active device, and an identity where
    // there was none).
    void actionChangesItsOwnScope() {
        gate_ = [this] {
            // Renamed into place as the store writes, so a retry that reads
            // the scope meanwhile sees the old file or the new one.
            auto replace = [](const std::filesystem::path& path, const std::string& text) {
                test::writeFile(path.string() + ".next", text);
                std::filesystem::rename(path.string() + ".next", path);
            };
            {
                std::lock_guard lock(overrideMu_);
                override_ = json(R"({"enabled":true,"seen":"after"})");
            }
            if (!std::filesystem::exists(tmp_ / "nimbra-id.json"))
                replace(tmp_ / "nimbra-id.json", R"({"id":"XQID-OWNER"})");
            replace(connectionRecordPath(tmp_.path(), "native-active:https://service.example"),
                    R"({"subjectId":"XQID-OWNER","deviceId":"dev-2"})");
        };
    }

    TempDir tmp_;
    std::optional<Store> store_;
    std::shared_ptr<toolRuntime> tools_;
    mcp::Server server_;
    std::atomic<int64_t> clock_{1'000'000};
    std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
    std::mutex overrideMu_;          // an action may set override_ while a retry reads it
    std::optional<Value> override_;  // the gate's input instead of the arguments
    std::function<void()> gate_;     // runs inside the action before it counts
};

TEST_F(Gate, FormElicitationAsksWithTheConfirmSchemaAndRunsOnceOnYes) {
    testing::TestClient client(server_, "2025-06-18", kForm);
    Value asked;
    client.onRequest([&](const std::string& method, const Value& params) {
        EXPECT_EQ(method, "elicitation/create");
        asked = params;
        return Value(Object{{"result", accept()}});
    });
    Value result = client.call(kSettings, R"({"enabled":true})");
    EXPECT_EQ(content(result), json(R"({"saved":true,"owner":"XQID-OWNER","run":1})"));
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(*asked.findString("mode"), "form");
    EXPECT_EQ(*asked.findString("message"), "保存这些设置\n启用：是");
    EXPECT_EQ(*asked.find("requestedSchema"),
              json(R"({"type":"object","properties":{"confirm":{"type":"boolean","title":"允许这里显示的内容与范围"}},)"
                   R"("additionalProperties":false,"required":["confirm"]})"));
}

TEST_F(Gate, FormElicitationAnswers) {
    struct Case {
        const char* name;
        Value response;  // the client's response members
        const char* state;
        const char* error;
    } cases[] = {
        {"decline", Object{{"result", answer("decline")}}, "declined", nullptr},
        {"cancel", Object{{"result", answer("cancel")}}, "canceled", nullptr},
        {"accept false", Object{{"result", answer("accept", R"({"confirm":false})")}}, "declined", nullptr},
        {"accept text", Object{{"result", answer("accept", R"({"confirm":"true"})")}}, nullptr,
         "native_choice_response_invalid"},
        {"accept without confirm", Object{{"result", answer("accept", "{}")}}, nullptr,
         "native_choice_response_invalid"},
        {"other action", Object{{"result", answer("later")}}, nullptr, "native_choice_response_invalid"},
        {"empty answer", Object{{"result", Value()}}, nullptr, "native_choice_unavailable"},
    };
    for (const auto& c : cases) {
        testing::TestClient client(server_, "2025-06-18", kForm);
        client.onRequest([&](const std::string&, const Value&) { return c.response; });
        Value result = client.call(kSettings, R"({"enabled":true})");
        if (c.state) {
            EXPECT_EQ(content(result), json(std::string(R"({"state":")") + c.state + R"(","sideEffect":false})"))
                << c.name;
            EXPECT_FALSE(result.find("isError")) << c.name;
        } else {
            EXPECT_EQ(errorOf(result), c.error) << c.name;
        }
    }
    EXPECT_EQ(runs(), 0);
}

TEST_F(Gate, FailedFormElicitationFallsBackToTheReviewPage) {
    testing::TestClient client(server_, "2025-06-18", kForm);  // answers "method not found"
    Value result = client.call(kSettings, R"({"enabled":true})");
    Value page = content(result);
    EXPECT_EQ(*page.findString("state"), "user-choice-needs-browser");
    EXPECT_EQ(*page.findString("reason"), "host-form-elicitation-unavailable");
    EXPECT_TRUE(RE2::FullMatch(*page.findString("url"),
                               R"(http://127\.0\.0\.1:\d+/review/[0-9a-f]{48}\?token=[A-Za-z0-9_-]{43})"));
    EXPECT_EQ(runs(), 0);
}

TEST_F(Gate, HostsWithoutFormElicitationGetThePageAndAllowOnItRunsTheAction) {
    for (const char* caps : {R"({"elicitation":{"url":{}}})", "{}", R"({"roots":{}})"}) {
        testing::TestClient client(server_, "2025-06-18", caps);
        client.onRequest([](const std::string& method, const Value&) -> Value {
            ADD_FAILURE() << "unexpected request " << method;
            return Value();
        });
        Value page = content(client.call(kSettings, R"({"enabled":true})"));
        EXPECT_EQ(*page.findString("state"), "user-choice-needs-browser") << caps;
    }

    // Allow on the page, then the same call gets the action's result.
    testing::TestClient client(server_, "2025-06-18", R"({"elicitation":{"url":{}}})");
    Value page = content(client.call(kSettings, R"({"enabled":true})"));
    EXPECT_EQ(testing::pressOnReviewPage(*page.findString("url")), 303);
    Value done;
    for (int i = 0; i < 500; ++i) {
        done = content(client.call(kSettings, R"({"enabled":true})"));
        if (done.find("saved")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(done, json(R"({"saved":true,"owner":"XQID-OWNER","run":1})"));
    EXPECT_EQ(content(client.call(kSettings, R"({"enabled":true})")), done);
    EXPECT_EQ(runs(), 1);
}

TEST_F(Gate, RoundTripAsksThenRunsOnceAndReplaysTheSameResult) {
    testing::TestClient client(server_, kModern, kForm);
    Value first = client.call(kSettings, R"({"enabled":true})");
    EXPECT_EQ(*first.findString("resultType"), "input_required");
    EXPECT_FALSE(first.find("content"));
    std::string token = *first.findString("requestState");
    EXPECT_TRUE(RE2::FullMatch(
        token, R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.[A-Za-z0-9_-]{43})"))
        << token;
    const Value* choice = first.find("inputRequests")->find("choice");
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(*choice->findString("method"), "elicitation/create");
    EXPECT_EQ(*choice->find("params")->findString("message"), "保存这些设置\n启用：是");
    EXPECT_EQ(
        *choice->find("params")->find("requestedSchema")->find("properties")->find("confirm")->findString("title"),
        "允许这里显示的内容与范围");
    EXPECT_EQ(runs(), 0);

    // A text "true" is no answer; the question stays open.
    Value text =
        client.call(kSettings, R"({"enabled":true})", repeat(token, answer("accept", R"({"confirm":"true"})")));
    EXPECT_EQ(errorOf(text), "native_choice_response_invalid");
    Value missing = client.call(kSettings, R"({"enabled":true})", Object{{"requestState", token}});
    EXPECT_EQ(errorOf(missing), "native_choice_response_invalid");

    Value done = client.call(kSettings, R"({"enabled":true})", repeat(token, accept()));
    EXPECT_EQ(content(done), json(R"({"saved":true,"owner":"XQID-OWNER","run":1})"));
    EXPECT_EQ(*done.findString("resultType"), "complete");
    Value again = client.call(kSettings, R"({"enabled":true})", repeat(token, accept()));
    EXPECT_EQ(again, done);
    EXPECT_EQ(runs(), 1);
}

TEST_F(Gate, ARetryOfAnAllowedPageAnswersItsOutcomeThoughTheActionChangedItsKey) {
    actionChangesItsOwnScope();
    for (const char* tool : {kSettings, kInitialize}) {
        std::filesystem::remove(connectionRecordPath(tmp_.path(), "native-active:https://service.example"));
        if (tool == std::string(kInitialize)) std::filesystem::remove(tmp_ / "nimbra-id.json");
        override_.reset();
        const int before = runs();
        testing::TestClient client(server_, "2025-06-18", "{}");
        const char* args = R"({"enabled":true})";
        Value page = content(client.call(tool, args));
        ASSERT_EQ(*page.findString("state"), "user-choice-needs-browser") << tool;
        EXPECT_EQ(*page.find("retryOriginalOperation"), Value(true));
        EXPECT_EQ(testing::pressOnReviewPage(*page.findString("url")), 303);
        Value done = testing::retryUntilDecided([&] { return content(client.call(tool, args)); });
        ASSERT_TRUE(done.find("run")) << tool << " " << protocol::Encode(done).value();
        EXPECT_EQ(*done.find("run"), Value(before + 1)) << tool;
        // The shown input and the scope are no longer what the person saw; the
        // same call still answers what was recorded.
        EXPECT_EQ(content(client.call(tool, args)), done) << tool;
        EXPECT_EQ(runs(), before + 1) << tool;
        // Another call is another choice.
        Value other = content(client.call(tool, R"({"enabled":false})"));
        EXPECT_EQ(*other.findString("state"), "user-choice-needs-browser") << tool;
        EXPECT_EQ(runs(), before + 1) << tool;
    }
}

TEST_F(Gate, ARoundTripReplaysItsOutcomeThoughTheActionChangedItsKey) {
    actionChangesItsOwnScope();
    for (const char* tool : {kSettings, kInitialize}) {
        std::filesystem::remove(connectionRecordPath(tmp_.path(), "native-active:https://service.example"));
        if (tool == std::string(kInitialize)) std::filesystem::remove(tmp_ / "nimbra-id.json");
        override_.reset();
        const int before = runs();
        testing::TestClient client(server_, kModern, kForm);
        const char* args = R"({"enabled":true})";
        std::string token = *client.call(tool, args).findString("requestState");
        Value done = client.call(tool, args, repeat(token, accept()));
        ASSERT_TRUE(content(done).find("run")) << tool;
        EXPECT_EQ(*content(done).find("run"), Value(before + 1)) << tool;
        EXPECT_EQ(client.call(tool, args, repeat(token, accept())), done) << tool;
        EXPECT_EQ(runs(), before + 1) << tool;
        Value changed = client.call(tool, R"({"enabled":false})", repeat(token, accept()));
        EXPECT_EQ(errorOf(changed), "native_choice_changed_or_expired") << tool;
        clock_ += 301;
        // The next round trip sweeps the outcome.
        std::string late = *client.call(tool, args).findString("requestState");
        EXPECT_EQ(errorOf(client.call(tool, args, repeat(token, accept()))), "native_choice_changed_or_expired")
            << tool;
        EXPECT_NE(late, token);
        EXPECT_EQ(runs(), before + 1) << tool;
    }
}

TEST(ChoiceCallKey, NamesTheToolItsArgumentsAndTheProfile) {
    const ChoiceScope owner{.Owner = "XQID-A", .Endpoint = "https://a.example", .DeviceID = "d1", .Revision = 1};
    auto key = [](std::string name, const char* args, const ChoiceScope& scope) {
        return choiceCallKey(mcp::CallToolRequest{.name = std::move(name), .arguments = std::string(args)}, scope);
    };
    const std::string base = key(kSettings, R"({"a":1,"b":[true]})", owner);
    ASSERT_EQ(base.size(), 64u);
    ChoiceScope moved = owner;
    moved.DeviceID = "d2";
    moved.Revision = 7;
    EXPECT_EQ(key(kSettings, R"( {"b":[true], "a":1.0} )", moved), base) << "canonical arguments, device and revision";
    EXPECT_NE(key(kSettings, R"({"a":2,"b":[true]})", owner), base);
    EXPECT_NE(key(kInitialize, R"({"a":1,"b":[true]})", owner), base);
    ChoiceScope other = owner;
    other.Owner = "XQID-B";
    EXPECT_NE(key(kSettings, R"({"a":1,"b":[true]})", other), base);
    other = owner;
    other.Endpoint = "https://b.example";
    EXPECT_NE(key(kSettings, R"({"a":1,"b":[true]})", other), base);
    // A tool that creates the identity is the same call before and after it.
    ChoiceScope none = owner;
    none.Owner.clear();
    EXPECT_EQ(key(kInitialize, "{}", none), key(kInitialize, "{}", owner));
    EXPECT_EQ(key(kSettings, "{}", none).size(), 64u);
}

TEST_F(Gate, RoundTripRefusesChangedOrForeignTokens) {
    testing::TestClient client(server_, kModern, kForm);
    auto ask = [&](const char* args = R"({"enabled":true})") {
        return *client.call(kSettings, args).findString("requestState");
    };
    auto expectChanged = [&](const std::string& token, const char* args, const char* why) {
        Value result = client.call(kSettings, args, repeat(token, accept()));
        EXPECT_EQ(errorOf(result), "native_choice_changed_or_expired") << why;
    };
    const char* args = R"({"enabled":true})";

    std::string token = ask();
    std::string tampered = token;
    tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
    expectChanged(tampered, args, "last character changed");
    expectChanged(token + ".x", args, "third part");
    expectChanged("not-a-token", args, "no dot");
    auto other = newToolRuntime(*store_).value();
    expectChanged(other->token(token.substr(0, token.find('.'))), args, "another tool server's key");
    expectChanged(token, R"({"enabled":false})", "another input");
    expectChanged(token, R"({"enabled":true,"nimbraId":"XQID-OWNER"})", "another input text");

    // The binding changed after the question.
    test::writeFile(connectionRecordPath(tmp_.path(), "native-active:https://service.example"),
                    R"({"subjectId":"XQID-OWNER","deviceId":"dev-2"})");
    expectChanged(token, args, "active device changed");
    std::filesystem::remove(connectionRecordPath(tmp_.path(), "native-active:https://service.example"));

    // A cancel forgets the question.
    std::string canceled = ask();
    Value cancel = client.call(kSettings, args, repeat(canceled, answer("cancel")));
    EXPECT_EQ(content(cancel), json(R"({"state":"canceled","sideEffect":false})"));
    expectChanged(canceled, args, "after cancel");

    // Five minutes later the question is swept.
    std::string late = ask();
    clock_ += 301;
    expectChanged(late, args, "expired");

    // The first question expired with it.
    expectChanged(token, args, "first question expired");
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(pendingInteractions(tools_.get()), 0);
}

TEST_F(Gate, RoundTripReportsARunningChoice) {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
    gate_ = [&] {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    testing::TestClient first(server_, kModern, kForm);
    testing::TestClient second(server_, kModern, kForm);
    const char* args = R"({"enabled":true})";
    std::string token = *first.call(kSettings, args).findString("requestState");

    auto running = std::async(std::launch::async, [&] { return first.call(kSettings, args, repeat(token, accept())); });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return started; });
    }
    EXPECT_EQ(errorOf(second.call(kSettings, args, repeat(token, accept()))), "native_choice_in_progress");
    EXPECT_EQ(pendingInteractions(tools_.get()), 1);
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    Value done = running.get();
    EXPECT_EQ(content(done), json(R"({"saved":true,"owner":"XQID-OWNER","run":1})"));
    EXPECT_EQ(second.call(kSettings, args, repeat(token, accept())), done);
    EXPECT_EQ(pendingInteractions(tools_.get()), 0);
}

TEST_F(Gate, RefusesBeforeAskingForIdentityAndInput) {
    testing::TestClient client(server_, "2025-06-18", kForm);
    client.onRequest([](const std::string&, const Value&) {
        ADD_FAILURE() << "asked although the gate should refuse";
        return Value(Object{{"result", accept()}});
    });
    EXPECT_EQ(errorOf(client.call(kSettings, R"({"nimbraId":7})")), "native_choice_input_invalid");
    EXPECT_EQ(errorOf(client.call(kSettings, R"({"nimbraId":"XQID-OTHER"})")), "local_identity_mismatch");
    override_ = Value(protocol::Array{Value(1)});
    EXPECT_EQ(errorOf(client.call(kSettings, "{}")), "native_choice_input_invalid");
    override_.reset();

    std::filesystem::remove(tmp_ / "nimbra-id.json");
    EXPECT_EQ(errorOf(client.call("nimbra_local_work_delete", "{}")), "local_identity_required");
    test::writeFile(tmp_ / ".nimbra-reset.json", "{}");
    EXPECT_EQ(errorOf(client.call(kSettings, "{}")), "local_work_identity_recovery_required");
    EXPECT_EQ(runs(), 0);
}

TEST_F(Gate, IdentityCreatingToolsAndEmptyOrNullIdentityPass) {
    std::filesystem::remove(tmp_ / "nimbra-id.json");
    testing::TestClient client(server_, "2025-06-18", kForm);
    client.onRequest([](const std::string&, const Value&) { return Value(Object{{"result", accept()}}); });
    EXPECT_EQ(content(client.call(kInitialize, R"({"nimbraId":""})")), json(R"({"saved":true,"owner":"","run":1})"));
    test::writeFile(tmp_ / "nimbra-id.json", R"({"id":"XQID-OWNER"})");
    EXPECT_EQ(*content(client.call(kSettings, R"({"nimbraId":null})")).findString("owner"), "XQID-OWNER");
    override_ = Value();  // a null input has no identity to compare
    EXPECT_EQ(*content(client.call(kSettings, "{}")).findString("owner"), "XQID-OWNER");
}

TEST(ChoiceToken, VerifiesOnlyItsOwnMacInConstantForm) {
    TempDir tmp;
    auto tools = newToolRuntime(NewStore(tmp.path(), "").value()).value();
    ASSERT_EQ(tools->key.size(), 32u);
    const std::string nonce = "123e4567-e89b-42d3-a456-426614174000";
    const std::string token = tools->token(nonce);
    EXPECT_EQ(token.substr(0, nonce.size() + 1), nonce + ".");
    EXPECT_EQ(tools->verify(token), std::pair(nonce, true));
    EXPECT_EQ(tools->verify(token + "x"), std::pair(nonce, false));
    EXPECT_EQ(tools->verify(nonce + "." + token.substr(nonce.size() + 2)), std::pair(nonce, false));
    EXPECT_EQ(tools->verify("a.b.c"), std::pair(std::string(), false));
    EXPECT_EQ(tools->verify(""), std::pair(std::string(), false));
}

}  // namespace
}  // namespace nimbra::native
