// What keeping an answer to a host's budget costs: a remote list's page that
// fits, a room of 60 long messages read to its end by a model that follows
// the cursor with its first limit (pages, and the service's reads of them),
// and one window of a message of 16,000 Chinese characters.
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/host_profiles.h"
#include "native/remote/remote_pages.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {
namespace {

using protocol::Value;

std::string chinese(std::size_t count) {
    const std::string phrase = "我们在周三的构建里又看到了同样的超时，";  // 19 characters
    std::string out;
    while (protocol::CodePointCount(out) + 19 <= count) out += phrase;
    while (protocol::CodePointCount(out) < count) out += "长";
    return out;
}

// A room of count messages of 300 to 800 characters, read as the service
// pages it: at most limit after the cursor, the last sequence as next.
struct Room {
    std::size_t count;
    std::size_t reads = 0;
    std::vector<std::string> texts;

    explicit Room(std::size_t n) : count(n) {
        for (std::size_t i = 0; i < n; ++i) texts.push_back(chinese(300 + (i * 97) % 500));
    }
    Result<Value> operator()(const Value& input) {
        ++reads;
        std::size_t limit = 50, start = 0;
        if (const Value* l = input.find("limit")) limit = std::stoul(l->number().text);
        if (const std::string* after = input.findString("after")) start = std::stoul(*after);
        protocol::Array messages;
        for (std::size_t i = start; i < count && messages.size() < limit; ++i) {
            protocol::OrderedObject m;
            m.set("sequence", std::to_string(i + 1));
            m.set("messageId", "7f3a2c1e-0b4d-4e5f-8a9b-" + std::to_string(100000000000 + i));
            m.set("text", texts[i]);
            m.set("createdAt", "2026-12-29T10:00:00Z");
            messages.emplace_back(std::move(m));
        }
        protocol::OrderedObject page;
        const bool more = start + messages.size() < count;
        const std::string last = messages.empty() ? "" : std::to_string(start + messages.size());
        page.set("messages", Value(std::move(messages)));
        page.set("next", more ? Value(last) : Value());
        return Value(std::move(page));
    }
};

const remotePaging kPaging{.after = true, .defaultLimit = 50};

void BM_RemotePageThatFits(benchmark::State& state) {
    Room room(10);
    room.texts.assign(10, "构建通过了。");
    std::size_t reads = 0, pages = 0;
    for (auto _ : state) {
        std::optional<int64_t> kept;
        room.reads = 0;
        auto page = remoteReadWithinBudget(
            mcp::KnownClient::ClaudeCode, kept, kPaging, Value(protocol::Object{}),
            [&](const Value& in) { return room(in); }, [](const Value&) { return true; });
        auto encoded = protocol::Encode(*page);
        benchmark::DoNotOptimize(encoded);
        reads += room.reads;
        ++pages;
    }
    state.counters["readsPerPage"] = static_cast<double>(reads) / static_cast<double>(pages);
}
BENCHMARK(BM_RemotePageThatFits)->Unit(benchmark::kMicrosecond);

// The room read to its end, each page kept to the host's budget, the kept
// limit carried from page to page as a session carries it (second argument
// 1), or forgotten after each page as before a session kept it (0).
void BM_RemoteRoomShortenedPages(benchmark::State& state) {
    const auto client = static_cast<mcp::KnownClient>(state.range(0));
    const bool carried = state.range(1) != 0;
    Room room(60);
    std::size_t reads = 0, pages = 0;
    for (auto _ : state) {
        std::optional<int64_t> kept;
        room.reads = 0;
        Value input(protocol::Object{{"limit", Value(50)}});
        for (;;) {
            auto page = remoteReadWithinBudget(
                client, kept, kPaging, input, [&](const Value& in) { return room(in); },
                [](const Value& in) { return in.findString("after") != nullptr; });
            ++pages;
            if (!carried) kept.reset();
            const Value* next = page->find("next");
            if (next == nullptr || next->isNull()) break;
            input = Value(protocol::Object{{"limit", Value(50)}, {"after", *next}});
        }
        reads += room.reads;
    }
    state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
    state.counters["readsPerPage"] = static_cast<double>(reads) / static_cast<double>(pages);
}
BENCHMARK(BM_RemoteRoomShortenedPages)
    ->Args({static_cast<int>(mcp::KnownClient::Codex), 1})
    ->Args({static_cast<int>(mcp::KnownClient::Codex), 0})
    ->Args({static_cast<int>(mcp::KnownClient::Unknown), 1})
    ->Args({static_cast<int>(mcp::KnownClient::ClaudeCode), 1})
    ->Unit(benchmark::kMillisecond);

// One window of a page whose one message holds 16,000 characters: the first,
// and one from the middle.
void BM_LongMessageWindow(benchmark::State& state) {
    const auto client = static_cast<mcp::KnownClient>(state.range(0));
    const std::size_t offset = static_cast<std::size_t>(state.range(1));
    Room room(1);
    room.texts = {chinese(16000)};
    const Value page = *room(Value(protocol::Object{}));
    const mcp::Tool tool{.name = "nimbra_chat_history", .annotations = mcp::ToolAnnotations{.readOnlyHint = true}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto kept = keptToBudget(tool, presentNativeToolResult(*toolResult(page), client), client,
                                 BudgetCall{.textOffset = offset});
        bytes = modelReadBytes(client, kept);
        benchmark::DoNotOptimize(kept);
    }
    state.counters["modelReadBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LongMessageWindow)
    ->Args({static_cast<int>(mcp::KnownClient::Codex), 0})
    ->Args({static_cast<int>(mcp::KnownClient::Codex), 8000})
    ->Args({static_cast<int>(mcp::KnownClient::Hermes), 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbra::native

BENCHMARK_MAIN();
