// The ids the answer reader finds on the lines the answer writers frame.
#include "mcp/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbra::mcp::wire {
namespace {

using Ids = std::vector<std::string>;

TEST(AnswerIds, ReadsTheIdsOfEveryAnswerTheWritersFrameInPiecesOfAnySize) {
    const ErrorBody failed{kInternalError, "native_service_paused", std::nullopt};
    const std::string big = R"({"content":[{"type":"text","text":")" + std::string(70000, 'x') + R"("}]})";
    // Strings whose brackets, braces, quotes and escapes belong to no message.
    const std::string tricky = R"({"text":"]}[{\"id\":1,\"result\":{}}\\","n":[{"a":"}"}]})";
    struct Case {
        std::string name;
        std::string line;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"number", responseLine("7", "{}"), {"7"}},
        {"string", responseLine(R"("a")", "{}"), {R"("a")"}},
        {"escaped", errorLine(R"("q\"\\x\u0041")", failed), {R"("q\"\\x\u0041")"}},
        {"a long answer", responseLine("-1.5e3", big), {"-1.5e3"}},
        {"an id past the start kept", responseLine('"' + std::string(5000, 'i') + '"', "{}"), {}},
        {"null", errorLine("null", failed), {"null"}},
        {"a batch",
         batchLine({responseLine("8", big), errorLine(R"("c")", failed), responseLine(R"("\"]")", tricky),
                    responseLine("9", "{}")}),
         {"8", R"("c")", R"("\"]")", "9"}},
        {"a request of the server", R"({"jsonrpc":"2.0","id":3,"method":"roots/list"})", {}},
        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":4}})", {}},
        {"a result that names an answer", responseLine("5", tricky), {"5"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answerIds(c.line), c.ids) << c.name;
        {
            // An id counts once its whole line went by.
            AnswerIds reader;
            Ids ids;
            reader.feed(c.line, ids);
            EXPECT_TRUE(ids.empty()) << c.name;
        }
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            // The line twice, in pieces that cross the line feed between them.
            const std::string stream = c.line + "\n" + c.line + "\n";
            AnswerIds reader;
            Ids ids;
            for (std::size_t at = 0; at < stream.size(); at += piece)
                reader.feed(std::string_view(stream).substr(at, piece), ids);
            Ids twice = c.ids;
            twice.insert(twice.end(), c.ids.begin(), c.ids.end());
            EXPECT_EQ(ids, twice) << c.name << " in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace nimbra::mcp::wire
