// The MCP server layer over the in-memory stream: the whole tools/list of a
// server with 400 tools, and one trivial tools/call, each a full round trip
// from the request line written to the answer line read.
#include <benchmark/benchmark.h>

#include <string>

#include "mcp/server.h"
#include "protocol/json.h"

namespace {

using nimbra::mcp::CallContext;
using nimbra::mcp::CallToolRequest;
using nimbra::mcp::CallToolResult;
using nimbra::mcp::Content;
using nimbra::protocol::Raw;
using nimbra::protocol::Value;

// A client end of a pipe with a live session on the other end.
class Rig {
public:
    explicit Rig(int toolCount) : server_({"nimbra-bench", std::nullopt, "0.0.0"}) {
        for (int i = 0; i < toolCount; ++i) {
            // About the size of a real tool: a paragraph of description and a
            // handful of bounded members.
            std::string name = "nimbra_bench_tool_" + std::to_string(i);
            auto added = server_.addTool(
                {.name = name,
                 .description = "Reads the selected work of the current identity without connecting or running a "
                                "model. Use the exact identifiers returned by earlier calls; omit them to use the "
                                "current selection.",
                 .inputSchema = Value(Raw{
                     R"({"type":"object","properties":{"nimbraId":{"type":"string","minLength":1,"maxLength":512,)"
                     R"("description":"Optional Nimbra identity ID; omit to use the current selection."},)"
                     R"("host":{"type":"string","minLength":1,"maxLength":512},"workId":{"type":"string","minLength":1,"maxLength":512},)"
                     R"("limit":{"type":"integer","minimum":1,"maximum":100,"default":20},)"
                     R"("after":{"type":"string","pattern":"^[0-9]+$"}},"additionalProperties":false})"}),
                 .annotations = nimbra::mcp::ToolAnnotations{.readOnlyHint = true, .openWorldHint = false}},
                [](CallContext&, CallToolRequest& request) -> nimbra::Result<CallToolResult> {
                    CallToolResult r;
                    r.content.push_back(Content{.text = request.arguments.value_or("{}")});
                    return r;
                });
            if (!added) std::abort();
        }
        auto [client, end] = nimbra::mcp::memoryPipe();
        client_ = std::move(client);
        end_ = std::move(end);
        session_ = server_.connect(*end_);
        lines_ = std::make_unique<nimbra::mcp::LineReader>(*client_);
        roundTrip(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
        (void)client_->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    }

    ~Rig() {
        session_.reset();
        client_->close();
    }

    std::size_t roundTrip(std::string line) {
        line.push_back('\n');
        if (!client_->write(line)) std::abort();
        auto answer = lines_->next();
        if (!answer || answer->kind != nimbra::mcp::LineReader::Line::Kind::Text) std::abort();
        return answer->text.size();
    }

private:
    nimbra::mcp::Server server_;
    std::unique_ptr<nimbra::mcp::MemoryStream> client_;
    std::unique_ptr<nimbra::mcp::MemoryStream> end_;
    std::unique_ptr<nimbra::mcp::Session> session_;
    std::unique_ptr<nimbra::mcp::LineReader> lines_;
};

void BM_ToolsList400(benchmark::State& state) {
    Rig rig(400);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = rig.roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ToolsList400)->Unit(benchmark::kMicrosecond);

void BM_TrivialCall(benchmark::State& state) {
    Rig rig(400);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.roundTrip(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nimbra_bench_tool_7","arguments":{"limit":5}}})"));
}
BENCHMARK(BM_TrivialCall)->Unit(benchmark::kMicrosecond);

void BM_TrivialCallModern(benchmark::State& state) {
    Rig rig(400);
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.roundTrip(
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nimbra_bench_tool_7","arguments":{"limit":5},)"
            R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}}}})"));
}
BENCHMARK(BM_TrivialCallModern)->Unit(benchmark::kMicrosecond);

// The floor under the others: a request answered on the reader thread.
void BM_Ping(benchmark::State& state) {
    Rig rig(1);
    for (auto _ : state) benchmark::DoNotOptimize(rig.roundTrip(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"));
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
