// Host files of generated JSONC shapes around a servers object, for round
// trips through an edit and its undoing: comments in every gap, trailing
// commas, CRLF, one-line objects, a missing final line feed.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace nimbra::testing {

// What may stand between two tokens; a line comment always ends its line.
inline const std::vector<std::string> kJsoncGaps = {
    "", " ", "\n", "\n  ", "\n    ", " // c\n", " // c\n  ", "/* c */", " /* c */ ", "\n  /* c */\n  ",
    "\n\n", " \t", "// c\n", "/* a\n b */",
};
inline const std::vector<std::string> kJsoncLineGaps = {"", " ", "/* c */", " /* c */ "};
inline const std::vector<std::string> kJsoncEmptyGaps = {"", " ", "/* c */", "// c\n", "\n  ", " // c\n  ", "\n  /* c */\n  "};
inline const std::vector<std::string> kJsoncBreakGaps = {"\n", "\n  ", " // c\n  ", "\n  /* c */\n  ", "/* a\n b */"};
// What ends a multi-line object: its closing brace on a line of its own.
inline const std::vector<std::string> kJsoncClosingGaps = {"\n", "\n  ", " // c\n", "/* c */\n", "\n  // c\n  ", "\n\n"};

// One host file around a servers object holding zero, one or two entries.
// An object either stands on one line or breaks the line after its opening
// brace and closes on a line of its own. Other shapes read alike once a
// member is inserted, and the removal gives back the likelier one: "{\n"a":
// 1}" comes back as "{\n"a": 1\n}", "{"a": 1\n}" as "{"a": 1}" (unless a
// line comment ends the line), an empty "{\n}" as "{}".
inline std::string jsoncShape(std::mt19937& random, const std::string& servers = "servers") {
    auto pick = [&](const std::vector<std::string>& options) {
        return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random)];
    };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    auto object = [&](const std::vector<std::string>& members, bool oneLine) {
        auto gap = [&] { return oneLine ? pick(kJsoncLineGaps) : pick(kJsoncGaps); };
        // Empty, "{}" and "{\n}" read alike after an insert; the first is given back.
        if (members.empty()) return "{" + pick(oneLine ? kJsoncLineGaps : kJsoncEmptyGaps) + "}";
        std::string text = "{" + (oneLine ? pick(kJsoncLineGaps) : pick(kJsoncBreakGaps));
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) text += "," + gap();
            text += members[i] + gap();
        }
        if (!members.empty() && chance(30)) text += "," + gap();
        if (!oneLine) text += pick(kJsoncClosingGaps);
        return text + "}";
    };
    const std::vector<std::string> values = {R"({"url": "https://x"})", "[1, 2]", R"("s//t")"};
    std::vector<std::string> entries;
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 2)(random); i < n; ++i)
        entries.push_back("\"e" + std::to_string(i) + "\"" + pick({"", " "}) + ":" + pick({"", " "}) + values[i]);
    const bool oneLine = chance(25);
    std::vector<std::string> top;
    if (chance(50)) top.push_back("\"other\": 1");
    top.push_back("\"" + servers + "\":" + pick({"", " "}) + object(entries, oneLine || chance(30)));
    if (chance(50)) top.push_back("\"last\": {\"k\": true}");
    std::string text = pick({"", "// head\n", "/* head */ "}) + object(top, oneLine);
    if (!oneLine) text += pick({"", "\n", " // tail\n", "\n\n", " // tail"});
    if (!oneLine && chance(30)) {
        std::string crlf;
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        text = crlf;
    }
    return text;
}

}  // namespace nimbra::testing
