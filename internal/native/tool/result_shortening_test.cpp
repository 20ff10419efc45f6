// Records fitted to each client's budget by windows over their long texts.
#include "native/tool/result_shortening.h"

#include <gtest/gtest.h>

#include <string>

#include "native/tool/result_budget.h"

namespace nimbra::native {
namespace {

using mcp::KnownClient;
using protocol::Value;

const KnownClient kClients[] = {KnownClient::Unknown, KnownClient::ClaudeCode, KnownClient::Codex,
                                KnownClient::OpenCode, KnownClient::CopilotCli, KnownClient::Hermes};

std::string mixed(std::size_t repeats) {
    std::string out;
    for (std::size_t i = 0; i < repeats; ++i) out += "𝄞段落 line " + std::to_string(i) + "\n";
    return out;
}

TEST(ResultShortening, WindowsFromEachOffsetReadEveryTextWholeAndKeepTheShortValues) {
    const std::string body = mixed(3000), note = mixed(500);
    Value record(protocol::Object{{"id", Value("7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b")},
                                  {"revision", Value(7)},
                                  {"state", Value("pending")},
                                  {"body", Value(body)},
                                  {"note", Value(note)}});
    for (KnownClient client : kClients) {
        SCOPED_TRACE(static_cast<int>(client));
        std::string readBody, readNote;
        std::optional<std::size_t> offset = 0;
        int windows = 0;
        while (offset && ++windows < 500) {
            auto shown = shortenedForClient(client, record, *offset);
            ASSERT_TRUE(shown);
            EXPECT_LE(modelReadBytes(client, shown->value), resultBudget(client));
            EXPECT_EQ(*shown->value.findString("id"), "7f3a2c1e-0b4d-4e5f-8a9b-0c1d2e3f4a5b");
            EXPECT_EQ(*shown->value.find("revision"), Value(7));
            EXPECT_EQ(*shown->value.findString("state"), "pending");
            for (auto [name, read] : {std::pair{"body", &readBody}, std::pair{"note", &readNote}}) {
                std::string piece = *shown->value.findString(name);
                if (piece.ends_with("…")) piece.resize(piece.size() - std::string("…").size());
                *read += piece;
            }
            offset = shown->nextOffset;
            if (offset) {
                EXPECT_TRUE(shown->cut);
            }
        }
        EXPECT_EQ(readBody, body);
        EXPECT_EQ(readNote, note);
        EXPECT_GT(windows, 1);
    }
}

TEST(ResultShortening, AValueWithinTheBudgetComesBackAsItIs) {
    Value record(protocol::Object{{"id", Value("w-1")}, {"title", Value(mixed(20))}});
    auto shown = shortenedForClient(KnownClient::Codex, record);
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->cut);
    EXPECT_EQ(shown->value, record);
    EXPECT_FALSE(shown->nextOffset);
}

TEST(ResultShortening, ManyElementsAreCutOnlyWhenAskedAndOneAlwaysStays) {
    protocol::Array items;
    for (int i = 0; i < 5000; ++i) items.push_back(Value(protocol::Object{{"id", Value("i-" + std::to_string(i))}}));
    Value list(protocol::Object{{"items", Value(std::move(items))}});
    EXPECT_FALSE(shortenedForClient(KnownClient::Unknown, list, 0, 0, false));
    auto fewer = shortenedForClient(KnownClient::Unknown, list, 0, 0, true);
    ASSERT_TRUE(fewer);
    EXPECT_TRUE(fewer->cut);
    const auto& kept = fewer->value.find("items")->array();
    EXPECT_GE(kept.size(), 1u);
    EXPECT_LT(kept.size(), 5000u);
    EXPECT_EQ(*kept.front().findString("id"), "i-0");
    EXPECT_LE(modelReadBytes(KnownClient::Unknown, fewer->value), resultBudget(KnownClient::Unknown));
}

}  // namespace
}  // namespace nimbra::native
