// Set then remove over a generated corpus of JSONC shapes: comments in every
// gap, trailing commas, CRLF, one-line objects, a missing final line feed.
// The removal must give back the text as it was, byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "native/host/host_configuration_jsonc.h"

namespace nimbra::native {
namespace {

// What may stand between two tokens; a line comment always ends its line.
const std::vector<std::string> kGaps = {
    "", " ", "\n", "\n  ", "\n    ", " // c\n", " // c\n  ", "/* c */", " /* c */ ", "\n  /* c */\n  ",
    "\n\n", " \t", "// c\n", "/* a\n b */",
};
const std::vector<std::string> kLineGaps = {"", " ", "/* c */", " /* c */ "};
const std::vector<std::string> kEmptyGaps = {"", " ", "/* c */", "// c\n", "\n  ", " // c\n  ", "\n  /* c */\n  "};
const std::vector<std::string> kBreakGaps = {"\n", "\n  ", " // c\n  ", "\n  /* c */\n  ", "/* a\n b */"};
// What ends a multi-line object: its closing brace on a line of its own.
const std::vector<std::string> kClosingGaps = {"\n", "\n  ", " // c\n", "/* c */\n", "\n  // c\n  ", "\n\n"};

// One host file around a servers object holding zero, one or two entries.
// An object either stands on one line or breaks the line after its opening
// brace and closes on a line of its own. Other shapes read alike once a
// member is inserted, and the removal gives back the likelier one: "{\n"a":
// 1}" comes back as "{\n"a": 1\n}", "{"a": 1\n}" as "{"a": 1}" (unless a
// line comment ends the line), an empty "{\n}" as "{}".
std::string makeShape(std::mt19937& random) {
    auto pick = [&](const std::vector<std::string>& options) {
        return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(random)];
    };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    auto object = [&](const std::vector<std::string>& members, bool oneLine) {
        auto gap = [&] { return oneLine ? pick(kLineGaps) : pick(kGaps); };
        // Empty, "{}" and "{\n}" read alike after an insert; the first is given back.
        if (members.empty()) return "{" + pick(oneLine ? kLineGaps : kEmptyGaps) + "}";
        std::string text = "{" + (oneLine ? pick(kLineGaps) : pick(kBreakGaps));
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) text += "," + gap();
            text += members[i] + gap();
        }
        if (!members.empty() && chance(30)) text += "," + gap();
        if (!oneLine) text += pick(kClosingGaps);
        return text + "}";
    };
    const std::vector<std::string> values = {R"({"url": "https://x"})", "[1, 2]", R"("s//t")"};
    std::vector<std::string> entries;
    for (int i = 0, n = std::uniform_int_distribution<int>(0, 2)(random); i < n; ++i)
        entries.push_back("\"e" + std::to_string(i) + "\"" + pick({"", " "}) + ":" + pick({"", " "}) + values[i]);
    const bool oneLine = chance(25);
    std::vector<std::string> top;
    if (chance(50)) top.push_back("\"other\": 1");
    top.push_back("\"servers\":" + pick({"", " "}) + object(entries, oneLine || chance(30)));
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

protocol::Value entry() {
    protocol::Object e;
    e["command"] = "/r/nimbra";
    e["args"] = protocol::Array{protocol::Value("integration-mcp")};
    e["env"] = protocol::Object{};
    e["type"] = "stdio";
    return protocol::Value(std::move(e));
}

TEST(HostJSONCRoundTrip, RemovingWhatTheSetInsertedGivesBackEveryByte) {
    std::mt19937 random(20261227);
    int failures = 0;
    for (int n = 0; n < 4000 && failures < 20; ++n) {
        const std::string text = makeShape(random);
        ASSERT_TRUE(hostConfigurationObject(text)) << text;
        auto set = hostSetConfiguration(text, {"servers", "nimbra"}, entry());
        ASSERT_TRUE(set) << set.error().text() << "\n" << text;
        auto object = hostConfigurationObject(*set);
        ASSERT_TRUE(object) << text << "\n---\n" << *set;
        auto removed = hostRemoveConfiguration(*set, {"servers", "nimbra"});
        if (!removed || *removed != text) {
            ++failures;
            ADD_FAILURE() << "original:\n" << text << "\n--- set:\n" << *set << "\n--- removed:\n"
                          << (removed ? *removed : removed.error().text());
        }
    }
}

}  // namespace
}  // namespace nimbra::native
