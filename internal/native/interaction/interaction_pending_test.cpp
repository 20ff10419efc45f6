// Counting open person interactions: round-trip choices, review pages and the
// counters of stateful families; a busy lock counts as one.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

TEST(PendingInteractions, CountsWaitingAndRunningChoicesOnly) {
    TempDir tmp;
    auto tools = newToolRuntime(NewStore(tmp.path(), "").value()).value();
    const auto now = std::chrono::system_clock::time_point() + 1'000'000s;
    tools->now = [now] { return now; };
    EXPECT_EQ(pendingInteractions(tools.get()), 0);

    struct Case {
        const char* name;
        choiceRecord record;
        int64_t count;
    } cases[] = {
        {"waiting", {.Expires = now + 1s}, 1},
        {"waiting and expired", {.Expires = now - 1s}, 0},
        {"expiring exactly now", {.Expires = now}, 0},
        {"running past its expiry", {.Expires = now - 1h, .Running = true}, 1},
        {"finished", {.Expires = now + 1s, .Result = mcp::CallToolResult{}}, 0},
    };
    for (const auto& c : cases) {
        tools->choices = {{"n", c.record}};
        EXPECT_EQ(tools->pendingChoices(), c.count) << c.name;
    }

    tools->choices = {{"a", {.Expires = now + 1s}}, {"b", {.Expires = now + 1s}}, {"c", {.Expires = now - 1s}}};
    EXPECT_EQ(pendingInteractions(tools.get()), 2);
    {
        // Busy: one, however many records there are; and the count does not wait.
        std::lock_guard lock(tools->mu);
        auto count = std::async(std::launch::async, [&] { return tools->pendingChoices(); });
        EXPECT_EQ(count.get(), 1);
    }
}

TEST(PendingInteractions, AddsThePageAndEveryFamilyCounter) {
    TempDir tmp;
    test::writeFile(tmp / "nimbra-id.json", R"({"id":"XQID-OWNER"})");
    auto tools = newToolRuntime(NewStore(tmp.path(), "").value()).value();
    tools->pending.push_back([] { return int64_t{2}; });
    tools->pending.push_back([] { return int64_t{0}; });
    EXPECT_EQ(pendingInteractions(tools.get()), 2);

    BrowserChoiceInput input{.Name = "nimbra_local_settings_save",
                             .Input = protocol::Value(protocol::Object{}),
                             .Message = "保存设置",
                             .Scope = choiceScope(Context::background(), tools->store).value()};
    auto page = tools->browser->Review(
        Context::background(),
        [](const Context&, ChoiceScope&) -> Result<protocol::Value> { return protocol::Value(); }, input);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(pendingInteractions(tools.get()), 3);
    ASSERT_TRUE(tools->browser->Close().has_value());
    EXPECT_EQ(pendingInteractions(tools.get()), 2);
    EXPECT_EQ(pendingInteractions(nullptr), 0);
}

}  // namespace
}  // namespace nimbra::native
