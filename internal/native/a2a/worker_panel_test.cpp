// Panel objects as tool results: where the exact preview goes for a host that
// shows the component and for one that does not, with the caller's object
// left as it was.
#include <gtest/gtest.h>

#include "native/a2a/worker_panel.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

Value panelWith(const char* preview) {
    const std::string text = std::string(R"({"kind":"nimbra-a2a-panel","associations":[])") +
                             (preview ? std::string(R"(,"preview":)") + preview : std::string()) + "}";
    return *protocol::DecodeOrdered(text);
}

TEST(WorkerPanelResult, TheExactPreviewMovesToMetaOnlyForAComponentHost) {
    struct Case {
        const char* name;
        const char* preview;  // the preview member's JSON, or none
        bool componentOnly;
        bool moved;
    };
    const Case cases[] = {
        {"component, object preview", R"({"handle":"h","exact":{"payload":{"text":"secret"}}})", true, true},
        {"plain host", R"({"handle":"h","exact":{"payload":{"text":"secret"}}})", false, false},
        {"component, no preview", nullptr, true, false},
        {"component, text preview", R"("just text")", true, false},
        {"component, list preview", R"([1,2])", true, false},
        {"component, null preview", "null", true, false},
    };
    for (const auto& c : cases) {
        const Value data = panelWith(c.preview);
        const std::string before = *protocol::Encode(data);
        const mcp::CallToolResult result = workerPanelResult(data, c.componentOnly);
        EXPECT_FALSE(result.isError) << c.name;
        EXPECT_EQ(*protocol::Encode(data), before) << c.name << ": the caller's object changed";
        ASSERT_EQ(result.content.size(), 1u) << c.name;
        ASSERT_TRUE(result.structuredContent) << c.name;
        EXPECT_EQ(result.content[0].text, *protocol::Encode(*result.structuredContent)) << c.name;
        if (!c.moved) {
            EXPECT_FALSE(result.meta) << c.name;
            EXPECT_EQ(*protocol::Encode(*result.structuredContent), before) << c.name;
            continue;
        }
        const Value& shown = *result.structuredContent->find("preview");
        EXPECT_EQ(shown.find("exact"), nullptr) << c.name;
        EXPECT_EQ(*shown.find("exactContentInComponent"), Value(true)) << c.name;
        EXPECT_EQ(result.content[0].text.find("secret"), std::string::npos) << c.name;
        ASSERT_TRUE(result.meta) << c.name;
        const Value& exact = *result.meta->find("nimbraWorker")->find("preview");
        EXPECT_EQ(*protocol::Encode(exact), *protocol::Encode(*data.find("preview"))) << c.name;
        EXPECT_EQ(result.meta->object().size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace nimbra::native
