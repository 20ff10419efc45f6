// A read whose record is past the client's budget comes in windows, each
// naming its next call in full: every host, long texts of each script, records
// of any shape, pages that move, and models that read the answers literally.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mcp/host_profiles.h"
#include "native/testing/mcp_client.h"
#include "native/testing/window_reader.h"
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

Value parsed(std::string_view text) {
    return *protocol::Parse(text);
}

std::string hostName(const mcp::HostProfile& row) {
    return std::string(row.names[0].empty() ? "an unknown client" : row.names[0]);
}

class Windows : public ::testing::Test {
protected:
    Windows() : server_(mcp::Implementation{.name = "test", .version = "1"}) {
        // A room's history in pages: the page after a message holds the next
        // one; each message's text is texts_[its place].
        mcp::Tool history{
            .name = "history",
            .description = "test",
            .inputSchema = *protocol::Parse(
                R"({"type":"object","properties":{"room":{"type":"string"},"limit":{"type":"integer"},"after":{"type":"string"}},"additionalProperties":false})"),
            .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
        };
        addNativeTool(server_, std::move(history), "native_remote_input_invalid",
                      [this](mcp::CallContext&, mcp::CallToolRequest& r) {
                          seen_.push_back(*r.arguments);
                          const Value arguments = *protocol::Parse(*r.arguments);
                          const std::string* after = arguments.findString("after");
                          std::size_t at = after != nullptr ? std::stoul(after->substr(2)) + 1 : 0;
                          protocol::OrderedObject message;
                          message.set("id", "m-" + std::to_string(at));
                          message.set("senderId", "XQID-1001");
                          message.set("text", at < texts_.size() ? texts_[at] : std::string("end"));
                          message.set("revision", static_cast<int64_t>(revision_));
                          message.set("createdAt", "2026-12-29T10:00:00Z");
                          protocol::OrderedObject page;
                          page.set("roomId", "r-1");
                          page.set("messages", Value(protocol::Array{Value(std::move(message))}));
                          if (!cursor_.empty())
                              page.set(cursor_, at + 1 < texts_.size() ? Value("m-" + std::to_string(at)) : Value());
                          return toolResult(Value(std::move(page)));
                      });
        // A record of any shape: record_ itself.
        mcp::Tool read{.name = "read",
                       .description = "test",
                       .inputSchema = *protocol::Parse(R"({"type":"object","properties":{"id":{"type":"string"}}})"),
                       .annotations = mcp::ToolAnnotations{.readOnlyHint = true}};
        addNativeTool(server_, std::move(read), "native_remote_input_invalid",
                      [this](mcp::CallContext&, mcp::CallToolRequest& r) {
                          seen_.push_back(*r.arguments);
                          return toolResult(record_);
                      });
        // A write echoes the same; it takes no window argument.
        mcp::Tool send{.name = "send",
                       .description = "test",
                       .inputSchema = *protocol::Parse(R"({"type":"object","additionalProperties":false})")};
        addNativeTool(server_, std::move(send), "native_remote_input_invalid",
                      [this](mcp::CallContext&, mcp::CallToolRequest&) {
                          return toolResult(Value(protocol::Object{{"id", Value("m-1")}, {"text", Value(texts_.at(0))}}));
                      });
    }

    // A careful model's read of one call: each nextCall as named, every
    // answer within the client's budget.
    testing::WholeRead readWhole(testing::TestClient& client, mcp::KnownClient known, const Value& first) {
        return testing::ReadWhole(
            [&](const Value& call) {
                mcp::CallToolResult result = resultOf(client.request("tools/call", *protocol::Encode(call)));
                EXPECT_LE(modelReadBytes(known, result), resultBudget(known)) << result.content.front().text.substr(0, 300);
                return result;
            },
            first);
    }

    mcp::Server server_;
    std::vector<std::string> texts_;
    int revision_ = 1;
    Value record_;
    // The member by which a page leads on ("" for none).
    std::string cursor_ = "nextAfter";
    std::vector<std::string> seen_;
};

TEST_F(Windows, EveryHostReadsALongRecordWholeWindowByWindowWithinItsBudgetFromOneRead) {
    const struct {
        const char* name;
        std::string text;
    } texts[] = {{"16,000 Chinese characters", chinese(16000)},
                 {"12,000 mixed characters", mixed(12000)},
                 {"60,000 ASCII characters", std::string(60000, 'a')}};
    for (const auto& row : mcp::kHostProfiles) {
        for (const auto& t : texts) {
            SCOPED_TRACE(hostName(row) + ", " + t.name);
            texts_ = {t.text};
            seen_.clear();
            testing::TestClient client(server_, "2025-11-25", capabilitiesOf(row), clientInfoOf(row));
            auto read = readWhole(client, row.client, parsed(R"({"name":"history","arguments":{"room":"r-1"}})"));
            ASSERT_EQ(read.refused, "");
            const Value& message = read.record.find("messages")->array().at(0);
            EXPECT_EQ(*message.findString("text"), t.text);
            EXPECT_EQ(*message.findString("id"), "m-0");
            EXPECT_EQ(*message.findString("createdAt"), "2026-12-29T10:00:00Z");
            // Every window of the page came from the one read.
            EXPECT_EQ(seen_.size(), 1u);
            for (const auto& arguments : seen_) EXPECT_EQ(arguments.find("textWindow"), std::string::npos) << arguments;
            if (read.answers.size() > 1) {
                // Every window names its next call in full: the tool and every
                // argument with the continuation.
                const Value first = *protocol::Decoded(*read.answers.front().structuredContent);
                const Value& next = *first.find("nextCall");
                EXPECT_EQ(*next.findString("name"), "history");
                EXPECT_EQ(*next.find("arguments")->findString("room"), "r-1");
                EXPECT_NE(first.findString("shortened")->find(*protocol::Encode(*next.find("arguments"))), std::string::npos);
            }
        }
    }
}

// Records past the budget by their shape, not by one long text: each read
// whole in windows by every host, from one read.
TEST_F(Windows, ARecordOfAnyShapeReadsWholeInWindowsForEveryHost) {
    auto comments = [](int count, std::size_t length) {
        protocol::Array out;
        for (int i = 0; i < count; ++i) {
            protocol::OrderedObject comment;
            comment.set("commentId", "c-" + std::to_string(i));
            comment.set("authorId", "XQID-" + std::to_string(1000 + i));
            comment.set("body", chinese(length + static_cast<std::size_t>(i)).substr(static_cast<std::size_t>(i) * 3));
            out.push_back(Value(std::move(comment)));
        }
        return Value(std::move(out));
    };
    protocol::Array lines;
    for (int i = 0; i < 100; ++i) lines.push_back(Value("line " + std::to_string(i) + ": " + mixed(90)));
    Value deep = Value("bottom");
    for (int i = 0; i < 50; ++i) deep = Value(protocol::Object{{"level", Value(i)}, {"inner", std::move(deep)}, {"note", Value(mixed(150))}});
    protocol::Object toolUse;
    for (int i = 0; i < 140; ++i) toolUse.emplace("arg" + std::to_string(i), Value(std::string(70, static_cast<char>('a' + i % 26))));
    const struct {
        const char* name;
        Value record;
    } shapes[] = {
        {"a task of 40 comments of 150 characters",
         Value(protocol::Object{{"taskId", Value("t-1")}, {"state", Value("open")}, {"revision", Value(7)},
                                {"comments", comments(40, 150)}})},
        {"a task of 120 comments of 60 characters",
         Value(protocol::Object{{"taskId", Value("t-2")}, {"revision", Value(2)}, {"comments", comments(120, 60)}})},
        {"an observation whose details hold 100 short lines",
         Value(protocol::Object{{"observationId", Value("o-1")},
                                {"details", Value(protocol::Object{{"lines", Value(std::move(lines))}})}})},
        {"deep values", Value(protocol::Object{{"id", Value("d-1")}, {"tree", std::move(deep)}})},
        {"a tool use whose details are 11,000 bytes of short values",
         Value(protocol::Object{{"kind", Value("tool_use")}, {"details", Value(std::move(toolUse))}})},
    };
    for (const auto& shape : shapes) {
        record_ = shape.record;
        ASSERT_GT(modelReadBytes(mcp::KnownClient::Unknown, Value(record_)), resultBudget(mcp::KnownClient::Unknown))
            << shape.name << " fits";
        for (const auto& row : mcp::kHostProfiles) {
            SCOPED_TRACE(hostName(row) + ", " + shape.name);
            seen_.clear();
            testing::TestClient client(server_, "2025-11-25", capabilitiesOf(row), clientInfoOf(row));
            auto read = readWhole(client, row.client, parsed(R"({"name":"read","arguments":{"id":"x"}})"));
            ASSERT_EQ(read.refused, "");
            EXPECT_EQ(testing::Canonical(read.record), testing::Canonical(record_));
            EXPECT_EQ(seen_.size(), 1u);
        }
    }
}

// Three pages, each one long message. The careful model follows every named
// call and reads each message once; the literal one keeps the arguments it
// had (the continuation too) and sets the cursor: it is refused with the
// call that reads the next page from its start, never shown that page from
// the old window's place.
TEST_F(Windows, AModelThatKeepsItsArgumentsOntoTheNextPageIsRefusedWithTheRightCall) {
    texts_ = {chinese(16000), mixed(12000), chinese(9000).substr(300)};
    for (const auto& row : mcp::kHostProfiles) {
        SCOPED_TRACE(hostName(row));
        testing::TestClient client(server_, "2025-11-25", capabilitiesOf(row), clientInfoOf(row));
        // The careful model.
        std::vector<std::string> read;
        Value call = parsed(R"({"name":"history","arguments":{"room":"r-1"}})");
        for (int page = 0; page < 3; ++page) {
            auto whole = readWhole(client, row.client, call);
            ASSERT_EQ(whole.refused, "");
            read.push_back(*whole.record.find("messages")->array().at(0).findString("text"));
            if (page < 2) {
                // A page whole in one answer leads on by its cursor as any page.
                if (whole.answers.size() == 1 && whole.next.isNull())
                    whole.next = parsed(R"({"name":"history","arguments":{"room":"r-1","after":")" +
                                        *whole.record.findString("nextAfter") + "\"}}");
                ASSERT_TRUE(whole.next.isAnyObject()) << "the last window names the next page";
                EXPECT_EQ(whole.next.find("arguments")->find("textWindow"), nullptr);
                call = whole.next;
            } else {
                EXPECT_TRUE(whole.next.isNull());
            }
        }
        EXPECT_EQ(read, texts_);

        // The literal model: the first window's arguments kept, its cursor set.
        mcp::CallToolResult first = resultOf(client.request("tools/call", R"({"name":"history","arguments":{"room":"r-1"}})"));
        const Value answer = *protocol::Decoded(*first.structuredContent);
        if (answer.find("nextCall") == nullptr || answer.find("nextCall")->isNull()) continue;  // whole at once
        Value kept = parsed(*protocol::Encode(*answer.find("nextCall")->find("arguments")));
        kept.object().insert_or_assign("after", *answer.find("nextAfter"));
        mcp::CallToolResult refused = resultOf(client.request(
            "tools/call", R"({"name":"history","arguments":)" + *protocol::Encode(kept) + "}"));
        ASSERT_TRUE(refused.isError);
        EXPECT_LE(modelReadBytes(row.client, refused), resultBudget(row.client));
        const Value why = *protocol::Decoded(*refused.structuredContent);
        EXPECT_EQ(*why.findString("error"), "native_text_window_mismatch");
        const Value& right = *why.find("nextCall");
        EXPECT_EQ(testing::Canonical(*right.find("arguments")),
                  testing::Canonical(parsed(R"({"room":"r-1","after":"m-0"})")));
        auto second = readWhole(client, row.client, right);
        ASSERT_EQ(second.refused, "");
        EXPECT_EQ(*second.record.find("messages")->array().at(0).findString("text"), texts_[1]);
    }
}

// A page that changes between two windows (a message edited, a newer one in
// its place): the windows go on over the page they began, kept in the
// session; once the kept page is gone (another session), a read that gives
// another page is refused with its own code and the call from the start,
// and the same page goes on.
TEST_F(Windows, APageThatChangesBetweenWindowsIsNeverSplicedIntoTheOldWindows) {
    const mcp::HostProfile& codex = *std::find_if(std::begin(mcp::kHostProfiles), std::end(mcp::kHostProfiles),
                                                  [](const auto& row) { return row.client == mcp::KnownClient::Codex; });
    const std::string before = chinese(16000);
    const std::string after = "新消息" + mixed(15000);
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "an edited message" : "a newer message");
        texts_ = {before};
        revision_ = 1;
        seen_.clear();
        testing::TestClient client(server_, "2025-11-25", "{}", clientInfoOf(codex));
        mcp::CallToolResult first = resultOf(client.request("tools/call", R"({"name":"history","arguments":{"room":"r-1"}})"));
        const Value next = *protocol::Decoded(*first.structuredContent)->find("nextCall");
        ASSERT_NE(next.find("arguments")->find("textWindow"), nullptr);
        // The page changes at the service.
        if (edited) {
            texts_ = {before.substr(0, 3 * 8000) + "（已编辑）" + before.substr(3 * 8000)};
            revision_ = 2;
        } else {
            texts_ = {after};
        }
        // The same session goes on over the page it began, without a read.
        auto rest = readWhole(client, codex.client, next);
        ASSERT_EQ(rest.refused, "");
        EXPECT_EQ(seen_.size(), 1u);
        const std::string firstPiece = *protocol::Decoded(*first.structuredContent)->find("messages")->array().at(0).findString("text");
        EXPECT_EQ(firstPiece.substr(0, firstPiece.size() - std::string_view("…").size()) +
                      *rest.record.find("messages")->array().at(0).findString("text"),
                  before);
        // Another session holds no kept page: the read gives the new page, refused.
        testing::TestClient other(server_, "2025-11-25", "{}", clientInfoOf(codex));
        mcp::CallToolResult stale = resultOf(other.request("tools/call", *protocol::Encode(next)));
        ASSERT_TRUE(stale.isError);
        const Value why = *protocol::Decoded(*stale.structuredContent);
        EXPECT_EQ(*why.findString("error"), "native_text_window_stale");
        EXPECT_NE(stale.content.front().text.find("从头重新读取"), std::string::npos);
        auto fresh = readWhole(other, codex.client, *why.find("nextCall"));
        ASSERT_EQ(fresh.refused, "");
        EXPECT_EQ(*fresh.record.find("messages")->array().at(0).findString("text"), texts_[0]);
        // The unchanged page goes on in a third session, read once again.
        texts_ = {before};
        revision_ = 1;
        testing::TestClient third(server_, "2025-11-25", "{}", clientInfoOf(codex));
        auto again = readWhole(third, codex.client, next);
        ASSERT_EQ(again.refused, "");
    }
}

// A continuation that is not the one given for these arguments (altered,
// made up, of another call, the old offset argument) is refused with the call
// that reads from the start; one that is not text is invalid input.
TEST_F(Windows, AContinuationNotGivenForTheseArgumentsIsRefusedWithTheCallFromTheStart) {
    texts_ = {chinese(16000)};
    testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    mcp::CallToolResult first = resultOf(client.request("tools/call", R"({"name":"history","arguments":{"room":"r-1"}})"));
    const std::string token = *protocol::Decoded(*first.structuredContent)->find("nextCall")->find("arguments")->findString("textWindow");
    std::string altered = token;
    altered[1] = altered[1] == '9' ? '8' : static_cast<char>(altered[1] + 1);
    const struct {
        const char* name;
        std::string arguments;
        const char* code;
    } cases[] = {
        {"made up", R"({"room":"r-1","textWindow":"t100"})", "native_text_window_mismatch"},
        {"empty", R"({"room":"r-1","textWindow":""})", "native_text_window_mismatch"},
        {"its offset altered", R"({"room":"r-1","textWindow":")" + altered + R"("})", "native_text_window_mismatch"},
        {"of another room", R"({"room":"r-2","textWindow":")" + token + R"("})", "native_text_window_mismatch"},
        {"the old offset argument", R"({"room":"r-1","textOffset":5000})", "native_text_window_mismatch"},
        {"the old offset written with an escape", R"({"room":"r-1","text\u004Fffset":5000})", "native_text_window_mismatch"},
        {"the old offset holding no number", R"({"room":"r-1","textOffset":"10"})", "native_text_window_mismatch"},
        {"the old offset negative", R"({"room":"r-1","textOffset":-3e3})", "native_text_window_mismatch"},
        {"the old offset beside the right continuation",
         R"({"room":"r-1","textOffset":0,"textWindow":")" + token + R"("})", "native_text_window_mismatch"},
        {"not text", R"({"room":"r-1","textWindow":5000})", "native_remote_input_invalid"},
        {"not text, its name written with an escape", R"({"room":"r-1","text\u0057indow":null})",
         "native_remote_input_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mcp::CallToolResult result =
            resultOf(client.request("tools/call", R"({"name":"history","arguments":)" + c.arguments + "}"));
        ASSERT_TRUE(result.isError);
        const Value why = *protocol::Decoded(*result.structuredContent);
        EXPECT_EQ(*why.findString("error"), c.code);
        if (std::string_view(c.code) == "native_remote_input_invalid") {
            // The refusal of the argument itself names it.
            EXPECT_NE(result.content.front().text.find(R"("/textWindow")"), std::string::npos)
                << result.content.front().text;
            continue;
        }
        const Value& restart = *why.find("nextCall");
        EXPECT_EQ(*restart.findString("name"), "history");
        EXPECT_EQ(restart.find("arguments")->find("textWindow"), nullptr);
        EXPECT_EQ(restart.find("arguments")->find("textOffset"), nullptr);
        EXPECT_NE(result.content.front().text.find("从头读取请调用 history"), std::string::npos) << result.content.front().text;
    }
}

// Refused for its size is only an answer no window can carry: one whose
// call alone (its arguments, named again in every window) is past the budget.
TEST(WindowsRefused, OnlyAnAnswerWhoseCallAloneIsPastTheBudgetIsTooLarge) {
    const mcp::Tool tool{.name = "read", .annotations = mcp::ToolAnnotations{.readOnlyHint = true}};
    const mcp::KnownClient client = mcp::KnownClient::Codex;
    const Value record(protocol::Object{{"id", Value("r-1")}, {"body", Value(chinese(16000))}});
    const Value small(protocol::Object{{"id", Value("r-1")}});
    const Value huge(protocol::Object{{"id", Value("r-1")}, {"query", Value(std::string(12000, 'q'))}});
    auto kept = [&](const Value& arguments) {
        return keptToBudget(tool, presentNativeToolResult(*toolResult(record), client), client,
                            BudgetCall{.wholeReader = "read_pages", .arguments = &arguments});
    };
    mcp::CallToolResult windowed = kept(small);
    EXPECT_FALSE(windowed.isError);
    EXPECT_NE(protocol::Decoded(*windowed.structuredContent)->find("nextCall"), nullptr);
    mcp::CallToolResult refused = kept(huge);
    ASSERT_TRUE(refused.isError);
    EXPECT_LE(modelReadBytes(client, refused), resultBudget(client));
    const Value why = *protocol::Decoded(*refused.structuredContent);
    EXPECT_EQ(*why.findString("error"), "native_result_too_large");
    EXPECT_EQ(*why.findString("readWith"), "read_pages");
    // Its advice names no argument the tool may not have.
    EXPECT_EQ(why.findString("message")->find("limit"), std::string::npos);
}

TEST_F(Windows, AContinuationIsTakenByItsNameWhateverEscapesSpellItAndTheRestReachesTheToolAsWritten) {
    texts_ = {chinese(16000)};
    auto answerOf = [&](const std::string& arguments) {
        // A session of its own: the page is read again, not taken from the kept one.
        testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
        Value message = client.request("tools/call", R"({"name":"history","arguments":)" + arguments + "}");
        mcp::CallToolResult result = resultOf(message);
        EXPECT_FALSE(result.isError) << arguments << ": " << *protocol::Encode(message);
        return result.structuredContent ? *protocol::Decoded(*result.structuredContent) : Value();
    };
    auto tokenOf = [](const Value& answer) {
        const Value* next = answer.find("nextCall");
        const std::string* token = next != nullptr ? next->find("arguments")->findString("textWindow") : nullptr;
        return token != nullptr ? *token : std::string();
    };
    const std::string token = tokenOf(answerOf(R"({"room":"r-1"})"));
    ASSERT_FALSE(token.empty());
    const Value plain = answerOf(R"({"room":"r-1","textWindow":")" + token + R"("})");
    ASSERT_NE(tokenOf(plain), token);
    for (const std::string& spelt : {R"({"room":"r-1","text\u0057indow":")" + token + R"("})",
                                    R"({"\u0074ext\u0057\u0069ndow":")" + token + R"(","room":"r-1"})"}) {
        SCOPED_TRACE(spelt);
        seen_.clear();
        EXPECT_EQ(answerOf(spelt), plain);
        // The tool saw its own arguments only.
        ASSERT_EQ(seen_.size(), 1u);
        EXPECT_EQ(seen_.front(), R"({"room":"r-1"})");
    }
    // The tool's own members reach it as they were written, an unpaired
    // surrogate never mended into another text on the way.
    const std::string odd = tokenOf(answerOf(R"({"room":"r-\ud800","limit":5})"));
    ASSERT_FALSE(odd.empty());
    seen_.clear();
    answerOf(R"({"room":"r-\ud800","textWindow":")" + odd + R"(","limit":5})");
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_.front(), R"({"room":"r-\ud800","limit":5})");
}

// A page that leads on says so once, in its last window: the next page's
// call where the tool takes the cursor back, else the member that leads on;
// a page that leads nowhere names none, and no window says a clause twice.
TEST_F(Windows, ThePagesLastWindowSaysOnceHowItLeadsOn) {
    const mcp::HostProfile& codex = *std::find_if(std::begin(mcp::kHostProfiles), std::end(mcp::kHostProfiles),
                                                  [](const auto& row) { return row.client == mcp::KnownClient::Codex; });
    texts_ = {chinese(16000), "end"};
    for (const std::string cursor : {"nextAfter", "next", "nextCursor", "previous", ""}) {
        SCOPED_TRACE(cursor.empty() ? "no cursor" : cursor);
        cursor_ = cursor;
        testing::TestClient client(server_, "2025-11-25", "{}", clientInfoOf(codex));
        auto read = readWhole(client, codex.client, parsed(R"({"name":"history","arguments":{"room":"r-1"}})"));
        ASSERT_EQ(read.refused, "");
        ASSERT_GT(read.answers.size(), 1u);
        for (std::size_t i = 0; i < read.answers.size(); ++i) {
            SCOPED_TRACE("window " + std::to_string(i));
            const Value answer = *protocol::Decoded(*read.answers[i].structuredContent);
            const std::string& sentence = *answer.findString("shortened");
            std::size_t afters = 0;
            for (std::size_t at = sentence.find("之后"); at != std::string::npos; at = sentence.find("之后", at + 1))
                ++afters;
            EXPECT_LE(afters, 1u) << sentence;
            const bool last = i + 1 == read.answers.size();
            if (!last || cursor.empty()) {
                EXPECT_EQ(sentence.find("下一页"), std::string::npos) << sentence;
            } else if (cursor == "previous") {
                // Read onwards, previous leads back: named, no call made of it.
                EXPECT_TRUE(sentence.ends_with("读完这条之后，再沿结果中的 previous 继续读取下一页。")) << sentence;
            } else {
                EXPECT_NE(sentence.find("下一页请原样调用 history"), std::string::npos) << sentence;
                EXPECT_EQ(sentence.find("下一页"), sentence.rfind("下一页")) << sentence;
            }
        }
        if (cursor.empty() || cursor == "previous") {
            EXPECT_TRUE(read.next.isNull());
        } else {
            ASSERT_TRUE(read.next.isAnyObject());
            EXPECT_EQ(testing::Canonical(*read.next.find("arguments")),
                      testing::Canonical(parsed(R"({"room":"r-1","after":"m-0"})")));
        }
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
    texts_ = {chinese(16000)};
    testing::TestClient client(server_, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    Value listed = client.listTools();
    for (const auto& tool : listed.find("tools")->array()) {
        const Value* properties = tool.find("inputSchema")->find("properties");
        const Value* offset = properties != nullptr ? properties->find("textWindow") : nullptr;
        EXPECT_EQ(offset != nullptr, *tool.findString("name") != "send") << *tool.findString("name");
    }
    mcp::CallToolResult sent = resultOf(client.request("tools/call", R"({"name":"send","arguments":{}})"));
    EXPECT_FALSE(sent.isError);
    EXPECT_EQ(*sent.structuredContent->findString("id"), "m-1");
    // A write given a window argument refuses it as any unknown argument.
    EXPECT_TRUE(resultOf(client.request("tools/call", R"({"name":"send","arguments":{"textWindow":"t3"}})")).isError);
}

}  // namespace
}  // namespace nimbra::native
