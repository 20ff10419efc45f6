// A read whose single record is past the client's budget comes in windows:
// every host, long texts of each script, followed by textOffset to the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/host_profiles.h"
#include "native/testing/mcp_client.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {
namespace {

using protocol::Value;

// A text of count characters of one script, each one different from its
// neighbours so that a window that skips or repeats one shows.
std::string chinese(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = 0x4E00 + static_cast<char32_t>((i * 7) % 0x5000);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}
// Words, Chinese, emoji past the basic plane and a combining mark.
std::string mixed(std::size_t count) {
    const std::string parts[] = {"step ", "解析器", "\xF0\x9F\x98\x80", "e\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "ok; "};
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; n < count; ++i) {
        const std::string& part = parts[i % std::size(parts)];
        out += part;
        n += protocol::CodePointCount(part);
    }
    return out;
}

// The initialize of a client of each row of the table.
std::string clientInfoOf(const mcp::HostProfile& row) {
    return R"({"name":")" + std::string(row.names[0].empty() ? "some-agent" : row.names[0]) + R"(","version":"1"})";
}
std::string capabilitiesOf(const mcp::HostProfile& row) {
    return row.samplingWithTools ? R"({"sampling":{"tools":{}}})" : "{}";
}

mcp::CallToolResult resultOf(const Value& message) {
    return *protocol::Decode<mcp::CallToolResult>(*protocol::Encode(*message.find("result")));
}

class Windows : public ::testing::Test {
protected:
    Windows() : server_(mcp::Implementation{.name = "test", .version = "1"}) {
        // A room's history: one message whose text is text_, the page's cursor.
        mcp::Tool history{
            .name = "history",
            .description = "test",
            .inputSchema = *protocol::Parse(
                R"({"type":"object","properties":{"room":{"type":"string"},"limit":{"type":"integer"}},"additionalProperties":false})"),
            .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
        };
        addNativeTool(server_, std::move(history), "native_remote_input_invalid",
                      [this](mcp::CallContext&, mcp::CallToolRequest& r) {
                          seen_.push_back(*r.arguments);
                          protocol::OrderedObject message;
                          message.set("id", "m-7f3a2c1e");
                          message.set("senderId", "XQID-1001");
                          message.set("text", text_);
                          message.set("createdAt", "2026-12-29T10:00:00Z");
                          protocol::OrderedObject page;
                          page.set("roomId", "r-1");
                          page.set("messages", Value(protocol::Array{Value(std::move(message))}));
                          if (!cursor_.empty()) page.set(cursor_, "m-7f3a2c1e");
                          return toolResult(Value(std::move(page)));
                      });
        // A write echoes the same; it takes no textOffset.
        mcp::Tool send{.name = "send",
                       .description = "test",
                       .inputSchema = *protocol::Parse(R"({"type":"object","additionalProperties":false})")};
        addNativeTool(server_, std::move(send), "native_remote_input_invalid",
                      [this](mcp::CallContext&, mcp::CallToolRequest&) {
                          return toolResult(Value(protocol::Object{{"id", Value("m-1")}, {"text", Value(text_)}}));
                      });
    }
    mcp::Server server_;
    std::string text_;
    // The member by which the page leads on ("" for none).
    std::string cursor_ = "nextAfter";
    std::vector<std::string> seen_;
};

TEST_F(Windows, EveryHostReadsALongRecordWholeWindowByWindowWithinItsBudget) {
    const struct {
        const char* name;
        std::string text;
    } texts[] = {{"16,000 Chinese characters", chinese(16000)},
                 {"12,000 mixed characters", mixed(12000)},
                 {"60,000 ASCII characters", std::string(60000, 'a')}};
    for (const auto& row : mcp::kHostProfiles) {
        for (const auto& t : texts) {
            SCOPED_TRACE(std::string(row.names[0].empty() ? "unknown" : row.names[0]) + ", " + t.name);
            text_ = t.text;
            testing::TestClient client(server_, "2025-11-25", capabilitiesOf(row), clientInfoOf(row));
            std::string rebuilt;
            std::size_t offset = 0;
            std::size_t windows = 0;
            for (;; ++windows) {
                ASSERT_LT(windows, 200u) << "no end of the windows";
                std::string arguments =
                    offset == 0 ? R"({"room":"r-1"})" : R"({"room":"r-1","textOffset":)" + std::to_string(offset) + "}";
                Value message = client.request(
                    "tools/call", R"({"name":"history","arguments":)" + arguments + "}");
                mcp::CallToolResult result = resultOf(message);
                ASSERT_FALSE(result.isError) << *protocol::Encode(message);
                EXPECT_LE(modelReadBytes(row.client, result), resultBudget(row.client));
                const Value answer = *protocol::Decoded(*result.structuredContent);
                const Value& shown = answer.find("messages")->array().at(0);
                EXPECT_EQ(*shown.findString("id"), "m-7f3a2c1e");
                EXPECT_EQ(*shown.findString("createdAt"), "2026-12-29T10:00:00Z");
                EXPECT_EQ(*answer.findString("nextAfter"), "m-7f3a2c1e");
                const Value* next = answer.find("nextTextOffset");
                if (next == nullptr) {
                    // Whole in one answer: no window at all.
                    EXPECT_EQ(offset, 0u);
                    rebuilt = *shown.findString("text");
                    break;
                }
                EXPECT_EQ(*answer.find("textOffset"), Value(static_cast<int64_t>(offset)));
                std::string piece = *shown.findString("text");
                const std::string& sentence = *answer.findString("shortened");
                if (next->isNull()) {
                    EXPECT_NE(sentence.find("nextAfter"), std::string::npos) << sentence;
                    rebuilt += piece;
                    break;
                }
                EXPECT_NE(sentence.find("textOffset " + next->number().text), std::string::npos) << sentence;
                ASSERT_TRUE(piece.ends_with("…"));
                piece.resize(piece.size() - std::string_view("…").size());
                rebuilt += piece;
                std::size_t to = std::stoull(next->number().text);
                ASSERT_GT(to, offset);
                EXPECT_EQ(to - offset, protocol::CodePointCount(piece));
                offset = to;
            }
            EXPECT_EQ(rebuilt, t.text);
            // The local argument never reached the tool.
            for (const auto& arguments : seen_) EXPECT_EQ(arguments.find("textOffset"), std::string::npos) << arguments;
            seen_.clear();
        }
    }
}

TEST_F(Windows, AnOffsetThatIsNoWindowIsRefusedWithItsCode) {
    text_ = chinese(16000);
    testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    const struct {
        const char* offset;
        const char* code;
    } cases[] = {
        {"-1", "native_remote_input_invalid"},
        {"-3e3", "native_remote_input_invalid"},
        {"1.5", "native_remote_input_invalid"},
        {"2999.5", "native_remote_input_invalid"},
        {"3e-3", "native_remote_input_invalid"},
        {R"("10")", "native_remote_input_invalid"},
        {"null", "native_remote_input_invalid"},
        {"true", "native_remote_input_invalid"},
        {"9007199254740992", "native_remote_input_invalid"},
        {"1e16", "native_remote_input_invalid"},
        {"1e400", "native_remote_input_invalid"},
        {"16000", "native_text_offset_out_of_range"},  // past the last character
        {"900000", "native_text_offset_out_of_range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        Value message = client.request("tools/call", std::string(R"({"name":"history","arguments":{"room":"r-1","textOffset":)") +
                                                         c.offset + "}}");
        mcp::CallToolResult result = resultOf(message);
        ASSERT_TRUE(result.isError);
        EXPECT_EQ(*result.structuredContent->findString("error"), c.code);
        // The refusal of the argument itself names it.
        if (std::string_view(c.code) == "native_remote_input_invalid") {
            EXPECT_NE(result.content.front().text.find(R"("/textOffset")"), std::string::npos)
                << result.content.front().text;
        }
    }
    // The last character itself is a window: one character, to the end.
    Value message = client.request("tools/call", R"({"name":"history","arguments":{"room":"r-1","textOffset":15999}})");
    mcp::CallToolResult last = resultOf(message);
    ASSERT_FALSE(last.isError);
    const Value answer = *protocol::Decoded(*last.structuredContent);
    EXPECT_EQ(*answer.find("messages")->array().at(0).findString("text"), chinese(16000).substr(15999 * 3));
    EXPECT_TRUE(answer.find("nextTextOffset")->isNull());
}

TEST_F(Windows, AnOffsetIsReadByItsValueAndItsNameWhateverEscapesSpellIt) {
    text_ = chinese(16000);
    testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    auto windowAt = [&](const std::string& arguments) {
        Value message = client.request("tools/call", R"({"name":"history","arguments":)" + arguments + "}");
        mcp::CallToolResult result = resultOf(message);
        EXPECT_FALSE(result.isError) << arguments << ": " << *protocol::Encode(message);
        return result.structuredContent ? *protocol::Decoded(*result.structuredContent) : Value();
    };
    const Value plain = windowAt(R"({"room":"r-1","textOffset":3000})");
    ASSERT_EQ(*plain.find("textOffset"), Value(3000));
    for (const std::string spelt : {R"({"room":"r-1","textOffset":3e3})", R"({"room":"r-1","textOffset":3000.0})",
                                    R"({"room":"r-1","textOffset":30000E-1})", R"({"room":"r-1","text\u004Fffset":3000})",
                                    R"({"\u0074extOffset":3.0e3,"room":"r-1"})"}) {
        SCOPED_TRACE(spelt);
        seen_.clear();
        EXPECT_EQ(windowAt(spelt), plain);
        // The tool saw its own arguments only.
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_.front(), R"({"room":"r-1"})");
    }
    // The tool's own members reach it as they were written, an unpaired
    // surrogate never mended into another text on the way.
    seen_.clear();
    windowAt(R"({"room":"r-\ud800","textOffset":3000,"limit":5})");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_.front(), R"({"room":"r-\ud800","limit":5})");
}

// Every window of a page that leads on says once, at the end, which of its
// members leads on, whichever way the page reads; a page that leads nowhere
// names none.
TEST_F(Windows, EveryWindowSaysOnceWhichCursorLeadsOn) {
    text_ = chinese(16000);
    for (const std::string cursor : {"nextAfter", "next", "nextCursor", "previous", ""}) {
        SCOPED_TRACE(cursor.empty() ? "no cursor" : cursor);
        cursor_ = cursor;
        testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
        std::size_t windows = 0;
        for (std::string offset = "0";; ++windows) {
            ASSERT_LT(windows, 200u);
            Value message = client.request(
                "tools/call", R"({"name":"history","arguments":{"room":"r-1","textOffset":)" + offset + "}}");
            const Value answer = *protocol::Decoded(*resultOf(message).structuredContent);
            const std::string& sentence = *answer.findString("shortened");
            const std::size_t named = sentence.find("沿结果中的 " + cursor + " 继续读取下一页");
            if (cursor.empty()) {
                EXPECT_EQ(sentence.find("下一页"), std::string::npos) << sentence;
            } else {
                EXPECT_NE(named, std::string::npos) << sentence;
            }
            // No clause said twice: one "after" at most, the way on last.
            std::size_t afters = 0;
            for (std::size_t at = sentence.find("之后"); at != std::string::npos; at = sentence.find("之后", at + 1))
                ++afters;
            EXPECT_EQ(afters, cursor.empty() ? 0u : 1u) << sentence;
            if (!cursor.empty()) {
                EXPECT_TRUE(sentence.ends_with("继续读取下一页。")) << sentence;
            }
            const Value* next = answer.find("nextTextOffset");
            ASSERT_NE(next, nullptr);
            if (next->isNull()) break;
            offset = next->number().text;
        }
        EXPECT_GT(windows, 1u);
    }
}

TEST(HostLines, AHostThatCountsLinesGetsTheReadableLinesCutBeforeItsCutAndTheJSONWhole) {
    // A list of many short records: few bytes, many readable lines.
    protocol::Array items;
    for (int i = 0; i < 1200; ++i) items.push_back(Value(protocol::Object{{"title", Value("t" + std::to_string(i))}}));
    const Value value(protocol::Object{{"items", Value(std::move(items))}});
    const mcp::Tool tool{.name = "list", .annotations = mcp::ToolAnnotations{.readOnlyHint = true}};
    const mcp::KnownClient client = mcp::KnownClient::OpenCode;
    auto presented = presentNativeToolResult(*toolResult(value), client);
    ASSERT_GT(modelReadLines(client, presented), mcp::ProfileOf(client).lineBudget) << "the fixture is within the lines";
    ASSERT_LE(modelReadBytes(client, presented), resultBudget(client))
        << "the fixture is past the bytes: " << modelReadBytes(client, presented) << " bytes, "
        << modelReadLines(client, presented) << " lines; " << presented.content.front().text.substr(0, 200);
    auto kept = keptToBudget(tool, presented, client);
    EXPECT_FALSE(kept.isError);
    EXPECT_LE(modelReadLines(client, kept), mcp::ProfileOf(client).lineBudget);
    EXPECT_TRUE(kept.content.front().text.ends_with("……（其余内容见结果的 JSON）"));
    // The JSON copy, the model's whole record, stays as it was.
    EXPECT_EQ(kept.content.back().text, presented.content.back().text);
    // A host that counts no lines gets it as it was.
    auto codex = presentNativeToolResult(*toolResult(value), mcp::KnownClient::Codex);
    EXPECT_EQ(modelReadLines(mcp::KnownClient::Codex, codex), 0u);
}

TEST_F(Windows, OnlyReadsTakeTheOffsetAndAWriteStaysASuccess) {
    text_ = chinese(16000);
    testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    Value listed = client.listTools();
    for (const auto& tool : listed.find("tools")->array()) {
        const Value* properties = tool.find("inputSchema")->find("properties");
        const Value* offset = properties != nullptr ? properties->find("textOffset") : nullptr;
        EXPECT_EQ(offset != nullptr, *tool.findString("name") == "history") << *tool.findString("name");
    }
    mcp::CallToolResult sent = resultOf(client.request("tools/call", R"({"name":"send","arguments":{}})"));
    EXPECT_FALSE(sent.isError);
    EXPECT_EQ(*sent.structuredContent->findString("id"), "m-1");
    // A write given the offset refuses it as any unknown argument.
    EXPECT_TRUE(resultOf(client.request("tools/call", R"({"name":"send","arguments":{"textOffset":3}})")).isError);
}

}  // namespace
}  // namespace nimbra::native
