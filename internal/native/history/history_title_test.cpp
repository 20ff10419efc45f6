// Work titles from prompts: folding and cutting on word boundaries.
#include "native/history/history_title.h"

#include <gtest/gtest.h>

#include "protocol/json.h"

namespace nimbra::native {
namespace {

std::string repeated(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(PromptTitle, FoldsWhiteSpaceAndCutsOnAWordBoundary) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        const char* name;
        std::string prompt;
        std::size_t units;
        std::string want;
    };
    const Case cases[] = {
        {"short text unchanged", "Fix the build", 180, "Fix the build"},
        {"white space folded and trimmed", "  Fix\n\tthe\u3000 build \r\n", 180, "Fix the build"},
        {"blank", " \n\t ", 180, ""},
        {"exactly the limit is not cut", "abcdef", 6, "abcdef"},
        {"cut between words, the ellipsis within the limit", "Fix the build now", 12, "Fix the…"},
        {"no space left dangling", "Fix   the     build", 10, "Fix the…"},
        {"ideographs without spaces are cut between words", "修复构建失败的问题", 6, "修复构建…"},
        {"mixed scripts", "把 README 改成中文版本", 10, "把 README…"},
        {"a first word longer than the limit is cut inside it", std::string(300, 'a'), 180,
         std::string(179, 'a') + "…"},
        {"never inside a character", repeated(emoji, 100), 180, repeated(emoji, 89) + "…"},
        {"a long word after a short one is left whole out", "Fix " + std::string(200, 'x'), 180, "Fix…"},
    };
    for (const auto& c : cases) {
        const std::string got = promptTitle(c.prompt, c.units);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LE(protocol::TextLength(got), c.units) << c.name;
    }
}

TEST(PromptTitle, ALongPromptKeepsWholeWordsWithinTheTitleLimit) {
    std::string prompt;
    for (int i = 0; prompt.size() < 1000; ++i) prompt += "word" + std::to_string(i) + " ";
    const std::string got = promptTitle(prompt, 180);
    ASSERT_LE(protocol::TextLength(got), 180u);
    ASSERT_GT(protocol::TextLength(got), 160u);  // not cut short
    const std::string kept = got.substr(0, got.size() - std::string("…").size());
    EXPECT_EQ(prompt.rfind(kept + " ", 0), 0u) << got;  // a prefix that ends at a word's end
}

}  // namespace
}  // namespace nimbra::native
