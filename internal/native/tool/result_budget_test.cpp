// What each host's model reads of a result, and pages shortened to each
// host's budget exactly as a shorter limit reads them.
#include "native/tool/result_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/tool/mcp.h"
#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {
namespace {

using mcp::KnownClient;
using protocol::Value;

const KnownClient kClients[] = {KnownClient::Unknown, KnownClient::ClaudeCode, KnownClient::Codex,
                                KnownClient::OpenCode, KnownClient::CopilotCli, KnownClient::Hermes};

std::string name(KnownClient client) {
    return client == KnownClient::Unknown ? std::string("unknown") : std::string(mcp::KnownClientHost(client));
}

// A paged reader over elements of the given text sizes: a limit of 0 reads its
// default of 100; the page names where the next one starts, as the history's do.
struct Reader {
    std::vector<std::size_t> sizes;
    std::vector<int64_t> limits;  // every limit it was asked for

    Result<Value> operator()(int64_t limit) {
        limits.push_back(limit);
        std::size_t n = limit == 0 ? 100 : static_cast<std::size_t>(limit);
        protocol::Array items;
        for (std::size_t i = 0; i < n && i < sizes.size(); ++i)
            items.push_back(Value(protocol::Object{{"id", Value("o-" + std::to_string(i))},
                                                   {"text", Value(std::string(sizes[i] / 3, 'x') + "观察内容")}}));
        Value next = n < sizes.size() ? Value(static_cast<int64_t>(n)) : Value();
        return Value(protocol::Object{{"observations", Value(std::move(items))}, {"nextAfter", std::move(next)},
                                      {"work", Value(protocol::Object{{"title", Value("修复解析器")}})}});
    }
};

std::size_t held(const Value& page) { return page.find("observations")->array().size(); }

// What each host hands its model of a presented result, as each was measured
// (the readers of the registration tests and of the byte measurement).
std::string texts(const mcp::CallToolResult& r, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < r.content.size(); ++i) out += (i ? std::string(separator) : "") + r.content[i].text;
    return out;
}

// The length of a text as a JavaScript string counts it (UTF-16 units).
std::size_t utf16Length(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) units += protocol::decodeUtf8(text, at) > 0xFFFF ? 2 : 1;
    return units;
}

std::size_t readByHost(KnownClient client, const mcp::CallToolResult& r) {
    std::string json = r.structuredContent ? *protocol::Encode(*r.structuredContent) : "";
    switch (client) {
        // Claude Code counts what its model reads in UTF-16 units.
        case KnownClient::ClaudeCode: return utf16Length(json);
        case KnownClient::Codex: return ("Wall time: 0.0050 seconds\nOutput:\n" + json).size();
        case KnownClient::CopilotCli: return (texts(r, "") + "\n\n" + json).size();
        default: return texts(r, "\n\n").size();
    }
}

TEST(ResultBudget, EachHostIsCountedOnWhatItsModelReads) {
    Value value = *protocol::Parse(R"({"title":"修复解析器","n":[1,2],"s":"a\"b\n😀"})");
    for (KnownClient client : kClients) {
        SCOPED_TRACE(name(client));
        auto presented = presentNativeToolResult(*toolResult(value), client);
        // The answer's value and the result presented from it count alike.
        EXPECT_EQ(modelReadBytes(client, value), modelReadBytes(client, presented));
        if (client == KnownClient::Hermes) {
            // Python's json.dumps of {"result": the lines, "structuredContent": …}.
            EXPECT_EQ(modelReadBytes(client, value),
                      std::string_view(R"({"result": "\u6807\u9898\uff1a\u4fee\u590d\u89e3\u6790\u5668", )"
                                       R"("structuredContent": {"n": [1, 2], "s": "a\"b\n\ud83d\ude00", )"
                                       R"("title": "\u4fee\u590d\u89e3\u6790\u5668"}})")
                          .size());
        } else {
            EXPECT_EQ(modelReadBytes(client, value), readByHost(client, presented));
        }
    }
    // An array answer is read as the object the presentation makes of it.
    Value list = *protocol::Parse(R"([{"title":"甲"},{"title":"乙"}])");
    for (KnownClient client : kClients)
        EXPECT_EQ(modelReadBytes(client, list), modelReadBytes(client, presentNativeToolResult(*toolResult(list), client)))
            << name(client);
}

TEST(ResultBudget, EveryHostHasABudgetBelowItsCutAndAnyOtherClientTheCarefulOne) {
    struct Case {
        KnownClient client;
        std::size_t cut;  // what the host was measured to cut or move away
    };
    const Case cases[] = {{KnownClient::Codex, 12000},     {KnownClient::CopilotCli, 20480},
                          {KnownClient::OpenCode, 51200},  {KnownClient::Hermes, 50000},
                          {KnownClient::ClaudeCode, 50000}, {KnownClient::Unknown, 12000}};
    for (const Case& c : cases) {
        EXPECT_LT(resultBudget(c.client), c.cut) << name(c.client);
        EXPECT_GE(resultBudget(c.client), kCarefulResultBudget) << name(c.client);
    }
    EXPECT_EQ(resultBudget(KnownClient::Unknown), kCarefulResultBudget);
    // A client value without a measured cut of its own gets the careful budget.
    EXPECT_EQ(resultBudget(static_cast<KnownClient>(99)), kCarefulResultBudget);
}

TEST(ResultBudget, APageOverTheBudgetIsTheLongestShorterPageThatFits) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        std::size_t wantHeld;  // 0: as many as fit, checked against the next longer page
    };
    const Case cases[] = {
        {"a page within every budget", std::vector<std::size_t>(10, 100), 10},
        {"a long page of even elements", std::vector<std::size_t>(160, 600), 0},
        {"elements growing along the page", [] {
             std::vector<std::size_t> v;
             for (std::size_t i = 0; i < 100; ++i) v.push_back(50 + i * 40);
             return v;
         }(), 0},
        {"one element over every budget still makes a page", {200000, 10, 10}, 1},
        {"the last element alone over every budget", {10, 10, 200000}, 2},
    };
    for (KnownClient client : kClients) {
        for (const Case& c : cases) {
            SCOPED_TRACE(name(client) + ": " + c.name);
            Reader reader{c.sizes, {}};
            auto page = readWithinBudget(client, "observations", std::ref(reader));
            ASSERT_TRUE(page);
            std::size_t n = held(*page);
            if (c.wantHeld != 0) {
                EXPECT_EQ(n, c.wantHeld);
            }
            EXPECT_LE(reader.limits.size(), 3u);
            if (n > 1 || c.wantHeld == 0) {
                EXPECT_LE(modelReadBytes(client, *page), resultBudget(client));
                // Exactly the page of that limit, and one more element would not
                // fit (but for the few digits by which the cursor's own text may
                // differ between the pages the shortening saw).
                Reader again{c.sizes, {}};
                EXPECT_EQ(*again(static_cast<int64_t>(n)), *page);
                if (n < c.sizes.size() && n < 100) {
                    EXPECT_GT(modelReadBytes(client, *again(static_cast<int64_t>(n + 1))) + 4, resultBudget(client));
                }
            }
            // Every element is still reached: the page says where to continue.
            if (n < c.sizes.size()) {
                EXPECT_EQ(page->find("nextAfter")->number().text, std::to_string(n));
            }
        }
    }
}

TEST(ResultBudget, APageThatGetsNoShorterEndsTheShortening) {
    // Readers that give more than the limit they were asked for: one that
    // ignores it, one that always adds a few.
    struct Case {
        const char* name;
        std::function<std::size_t(int64_t)> count;
    };
    const Case cases[] = {
        {"ignores the limit", [](int64_t) { return std::size_t{40}; }},
        {"adds five", [](int64_t limit) { return static_cast<std::size_t>(limit == 0 ? 40 : limit + 5); }},
    };
    for (const Case& c : cases) {
        int reads = 0;
        auto page = readWithinBudget(KnownClient::Codex, "observations", [&](int64_t limit) -> Result<Value> {
            if (++reads > 50) return std::unexpected(fault::Error("runaway", 500));
            protocol::Array items(c.count(limit), Value(protocol::Object{{"text", Value(std::string(1000, 'y'))}}));
            return Value(protocol::Object{{"observations", Value(std::move(items))}});
        });
        ASSERT_TRUE(page) << c.name;
        EXPECT_LE(reads, 3) << c.name;
    }
}

TEST(ResultBudget, ReadFailuresPassThrough) {
    int calls = 0;
    auto page = readWithinBudget(KnownClient::Unknown, "observations", [&](int64_t) -> Result<Value> {
        if (++calls == 2) return std::unexpected(fault::Error("local_storage_busy", 409));
        protocol::Array items(50, Value(protocol::Object{{"text", Value(std::string(1000, 'y'))}}));
        return Value(protocol::Object{{"observations", Value(std::move(items))}});
    });
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().code(), "local_storage_busy");
}

TEST(ResultBudget, AnAnswerOfMembersInTheirOwnOrderIsCountedAsThePresentationReadsIt) {
    // A work list's page as the store answers it (members in the order it
    // sets them), its readable lines as the presentation makes them: of the
    // JSON read back, members in name order.
    protocol::Array items;
    for (int i = 0; i < 20; ++i)
        items.push_back(*protocol::Parse(
            R"({"workId":"a429d1a4-63e9-403f-b54b-a19dfecf1e)" + std::to_string(10 + i) +
                R"(","host":"claude-code","sessionId":"s-)" + std::to_string(i) +
                R"(","title":"修复解析器的边界情况","summary":"","outcome":"unknown","summaryRevision":0,"lastSequence":)" +
                std::to_string(136 - i) +
                R"(,"exclusions":[],"processing":{"state":"pending","code":null},"pending":true,)"
                R"("environmentVersion":{"id":"d560dcbd-f7c0-498e-8482-34c050ef5231","version":1},"localOnly":true})",
            protocol::ParseOptions{.ordered = true}));
    protocol::OrderedObject page;
    page.set("nimbraId", "XQID1001MB1E47M8G004B8VHK7ENG7D1");
    page.set("items", Value(std::move(items)));
    page.set("nextAfter", "116");
    const Value value(std::move(page));
    for (KnownClient client : kClients)
        EXPECT_EQ(modelReadBytes(client, value), modelReadBytes(client, presentNativeToolResult(*toolResult(value), client)))
            << name(client);
}

TEST(ResultBudget, CountsTheReadableLinesBesideTheJSONWhereTheModelReadsThem) {
    Value value(protocol::Object{{"title", Value("修复解析器")}});
    const std::string line = "标题：修复解析器", json = R"({"title":"修复解析器"})";
    // The line, a blank line, then the JSON copy.
    EXPECT_EQ(modelReadBytes(KnownClient::Unknown, value), line.size() + 2 + json.size());
    EXPECT_EQ(modelReadBytes(KnownClient::OpenCode, value), line.size() + 2 + json.size());
    // The structured content alone, in UTF-16 units.
    EXPECT_EQ(modelReadBytes(KnownClient::ClaudeCode, value), utf16Length(json));
    EXPECT_EQ(utf16Length(json), 17u);
    // Pre-encoded parts are read as their JSON reads.
    Value raw(protocol::Object{{"work", Value(protocol::Raw{R"({"title":"修复解析器"})"})}});
    Value plain(protocol::Object{{"work", value}});
    for (KnownClient client : kClients)
        EXPECT_EQ(modelReadBytes(client, raw), modelReadBytes(client, plain)) << name(client);
}

}  // namespace
}  // namespace nimbra::native
