// A remote list's page kept to the result budget: which tools page, the page
// a smaller limit reads, and the answers that are never shortened.
#include "native/remote/remote_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/testing/mcp_client.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

Value parsed(std::string_view text) { return *protocol::Parse(text); }

TEST(RemotePaging, ListsAreToolsWithALimitAndACursor) {
    const struct {
        const char* schema;
        bool pages;
        bool before;
    } cases[] = {
        {R"({"properties": {"limit": {"type": "integer"}, "after": {"type": "string"}}})", true, false},
        {R"({"properties": {"limit": {"default": 50}, "after": {"type": "string"}, "before": {}}})", true, true},
        {R"({"properties": {"limit": {"type": "integer"}}})", false, false},
        {R"({"properties": {"after": {"type": "string"}}})", false, false},
        {R"({"properties": {"limit": {"type": "string"}, "after": {"type": "string"}}})", false, false},
        {R"({"type": "object"})", false, false},
    };
    for (const auto& c : cases) {
        auto paging = remotePagingOf(parsed(c.schema));
        EXPECT_EQ(paging.has_value(), c.pages) << c.schema;
        if (paging) {
            EXPECT_EQ(paging->before, c.before) << c.schema;
        }
    }
}

// A service list of count items of about 1,200 bytes each, keyed k1, k2, ...:
// at most limit (default 50) after the cursor `after`, and its cursor member
// naming the page's last key while more follow (or, with cursor empty, none).
struct List {
    int count = 60;
    std::string cursor = "nextAfter";
    bool honoursLimit = true;
    std::vector<Value> asked;

    Result<Value> operator()(const Value& input) {
        asked.push_back(input);
        std::size_t limit = 50;
        if (const Value* l = input.find("limit")) limit = std::stoul(l->number().text);
        int start = 0;
        if (const std::string* after = input.findString("after")) start = std::stoi(after->substr(1));
        Array items;
        for (int i = start + 1; i <= count && (!honoursLimit || items.size() < limit); ++i)
            items.emplace_back(Object{{"id", Value("k" + std::to_string(i))}, {"text", Value(std::string(1200, 'x'))}});
        Object page{{"items", Value(items)}};
        bool more = start + static_cast<int>(items.size()) < count;
        if (!cursor.empty())
            page.insert_or_assign(cursor, more ? Value(*items.back().findString("id")) : Value());
        return Value(std::move(page));
    }
};

Result<Value> readList(List& list, const Value& input, bool accepted = true) {
    std::optional<int64_t> kept;
    return remoteReadWithinBudget(
        mcp::KnownClient::Codex, kept, remotePaging{.after = true}, input, [&](const Value& in) { return list(in); },
        [&](const Value& in) { return accepted && in.findString("after") != nullptr; });
}

TEST(RemotePages, APageThatPassesTheBudgetIsWhatASmallerLimitReads) {
    List list;
    Value page = *readList(list, parsed("{}"));
    std::size_t size = page.find("items")->array().size();
    ASSERT_GT(size, 1u);
    ASSERT_LT(size, 50u);
    EXPECT_LE(modelReadBytes(mcp::KnownClient::Codex, page), resultBudget(mcp::KnownClient::Codex));
    EXPECT_EQ(*page.findString("nextAfter"), "k" + std::to_string(size));
    List again;
    EXPECT_EQ(page, *again(parsed(R"({"limit": )" + std::to_string(size) + "}")));
    // Followed to its end, the cursor reaches every item once.
    std::vector<std::string> seen;
    for (Value at = page;;) {
        for (const Value& item : at.find("items")->array()) seen.push_back(*item.findString("id"));
        const Value* next = at.find("nextAfter");
        if (next->isNull()) break;
        at = *readList(list, Value(Object{{"after", *next}}));
    }
    ASSERT_EQ(seen.size(), 60u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "k" + std::to_string(i + 1));
}

TEST(RemotePages, AModelThatFollowsTheCursorWithItsFirstLimitCostsOneReadMoreInAll) {
    // Items of even size, and of sizes that change along the list: each page
    // costs at most one read more than itself, and a list of even items one
    // read more in all, whatever limit the model keeps asking for.
    for (bool varied : {false, true}) {
        SCOPED_TRACE(varied ? "varied" : "even");
        List list;
        std::optional<int64_t> kept;
        std::vector<std::string> seen;
        std::size_t pages = 0;
        Value input = parsed(R"({"limit": 50})");
        for (;;) {
            std::size_t before = list.asked.size();
            if (varied) list.count = 60;  // the same list; its sizes vary by key below
            Value page = *remoteReadWithinBudget(
                mcp::KnownClient::Codex, kept, remotePaging{.after = true, .defaultLimit = 50}, input,
                [&](const Value& in) -> Result<Value> {
                    Value answer = TRY(list(in));
                    if (varied)
                        for (Value& item : answer.find("items")->array()) {
                            int key = std::stoi(item.findString("id")->substr(1));
                            item.object().insert_or_assign("text", Value(std::string(key > 30 ? 3000 : 600, 'y')));
                        }
                    return answer;
                },
                [](const Value& in) { return in.findString("after") != nullptr; });
            ++pages;
            EXPECT_LE(list.asked.size() - before, 2u) << "page " << pages;
            EXPECT_LE(modelReadBytes(mcp::KnownClient::Codex, page), resultBudget(mcp::KnownClient::Codex));
            for (const Value& item : page.find("items")->array()) seen.push_back(*item.findString("id"));
            const Value* next = page.find("nextAfter");
            if (next->isNull()) break;
            input = Value(Object{{"limit", Value(50)}, {"after", *next}});
        }
        ASSERT_EQ(seen.size(), 60u);
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "k" + std::to_string(i + 1));
        if (!varied) {
            EXPECT_EQ(list.asked.size(), pages + 1);
        }
    }
}

// The limit a session keeps is the list's own: a short list of small items
// read after a long list of large ones takes the pages a fresh session takes.
TEST(RemotePages, TheKeptLimitIsPerListNotPerTool) {
    List large;                                      // 60 items of 1,200 bytes
    List small{.count = 45};                         // 45 items, made small below
    mcp::Server server(mcp::Implementation{.name = "test", .version = "1"});
    mcp::Tool tool{.name = "list",
                   .description = "test",
                   .inputSchema = parsed(R"({"type":"object","properties":{"room":{"type":"string"},"limit":{"type":"integer"},"after":{"type":"string"}}})"),
                   .annotations = mcp::ToolAnnotations{.readOnlyHint = true}};
    addNativeTool(server, std::move(tool), "native_remote_input_invalid",
                  [&](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      const Value input = parsed(*request.arguments);
                      const bool big = *input.findString("room") == "large";
                      auto page = remoteReadWithinBudget(
                          call.session, "list", remotePaging{.after = true, .defaultLimit = 50}, input,
                          [&](const Value& in) -> Result<Value> {
                              if (big) return large(in);
                              Value answer = TRY(small(in));
                              for (Value& item : answer.find("items")->array())
                                  item.object().insert_or_assign("text", Value("s"));
                              return answer;
                          },
                          [](const Value& in) { return in.findString("after") != nullptr; });
                      if (!page) return std::unexpected(page.error());
                      return toolResult(*page);
                  },
                  ResultSize::Paged);
    // The pages of one list read to its end, and the service reads they took.
    auto readAll = [&](testing::TestClient& client, const char* room, List& list) {
        std::size_t pages = 0;
        const std::size_t before = list.asked.size();
        std::string after;
        for (;; ++pages) {
            std::string arguments = std::string(R"({"room":")") + room + R"(","limit":50)" +
                                    (after.empty() ? "" : R"(,"after":")" + after + "\"") + "}";
            Value result = client.call("list", arguments.c_str());
            const Value& page = *result.find("structuredContent");
            const Value* next = page.find("nextAfter");
            if (next == nullptr || next->isNull()) return std::pair{pages + 1, list.asked.size() - before};
            after = next->string();
        }
    };
    testing::TestClient fresh(server, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    const auto alone = readAll(fresh, "small", small);
    testing::TestClient session(server, "2025-11-25", "{}", R"({"name":"codex-mcp-client","version":"0.177.3"})");
    const auto long_ = readAll(session, "large", large);
    ASSERT_GT(long_.first, 3u) << "the large list fits in few pages";
    EXPECT_EQ(readAll(session, "small", small), alone);
}

TEST(RemotePages, AKeptLimitNeverSkipsAnItemOfAListWithoutACursor) {
    // A kept limit of 3 from an earlier list; this one hands back no cursor:
    // the asked limit decides.
    List list{.count = 5, .cursor = ""};
    std::optional<int64_t> kept = 3;
    Value page = *remoteReadWithinBudget(
        mcp::KnownClient::Codex, kept, remotePaging{.after = true, .defaultLimit = 50}, parsed("{}"),
        [&](const Value& in) { return list(in); }, [](const Value&) { return true; });
    EXPECT_EQ(page.find("items")->array().size(), 5u);
}

TEST(RemotePages, AnAnswerThatFitsIsReadOnce) {
    List list{.count = 3};
    Value page = *readList(list, parsed("{}"));
    EXPECT_EQ(page.find("items")->array().size(), 3u);
    EXPECT_EQ(list.asked.size(), 1u);
}

TEST(RemotePages, NeverShortensIntoADeadEnd) {
    const struct {
        const char* name;
        List list;
        bool accepted;
    } cases[] = {
        {"no cursor in the answer", List{.cursor = ""}, true},
        {"a cursor the tool does not take", List{}, false},
    };
    for (auto c : cases) {
        Value page = *readList(c.list, parsed("{}"), c.accepted);
        EXPECT_EQ(page.find("items")->array().size(), 50u) << c.name;
    }
}

TEST(RemotePages, FailsAsTheServiceFails) {
    int reads = 0;
    std::optional<int64_t> kept;
    auto failed = remoteReadWithinBudget(
        mcp::KnownClient::Codex, kept, remotePaging{.after = true}, parsed("{}"),
        [&](const Value&) -> Result<Value> {
            ++reads;
            return std::unexpected(fault::Error("request_timeout", 504));
        },
        [](const Value&) { return true; });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "request_timeout");
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace nimbra::native
