// JSONC reading and editing: comments, trailing commas, exotic white space,
// duplicates, CRLF and byte-order marks; set and remove keep every other byte.
#include "native/host/host_configuration_jsonc.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

protocol::Value parsed(std::string_view json) { return *protocol::Parse(json); }

std::string code(const fault::Error& e) { return std::string(e.code()); }

TEST(HostJSONC, CommentFreeTextKeepsLengthStringsAndLineBreaks) {
    struct Case {
        std::string text, clean;
    };
    const std::vector<Case> cases = {
        {"{\"u\": \"http://x//y\"} // c", "{\"u\": \"http://x//y\"}     "},
        {"{/* a\r\n b */\"k\":1}", "{    \r\n     \"k\":1}"},
        {"{\"a\\\"//\": 1}", "{\"a\\\"//\": 1}"},
        {"{\"k\": 1 /* é */}", "{\"k\": 1         }"},
        {"{\"k\": 1}/", "{\"k\": 1}/"},
        {"// only\r\n{}", "        \n{}"},
    };
    for (const auto& c : cases) {
        auto clean = hostWithoutComments(c.text);
        ASSERT_TRUE(clean) << c.text;
        EXPECT_EQ(*clean, c.clean) << c.text;
        EXPECT_EQ(clean->size(), c.text.size());
    }
    for (std::string_view bad : {"{/* open", "{\"open: 1}", "{\"k\": \"a\\\"}"}) {
        auto clean = hostWithoutComments(bad);
        ASSERT_FALSE(clean) << bad;
        EXPECT_EQ(code(clean.error()), "setup_opencode_config_invalid");
    }
}

TEST(HostJSONC, ReadsCommentedObjectsAndRefusesEverythingElse) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", bom = "\xEF\xBB\xBF";
    auto object = hostConfigurationObject(bom + "{\n  // servers\n  \"mcp\": {\"a\": [1, 2,],}," + nbsp +
                                          "\"n\":" + ideographic + "1.50, /* x */ \"d\": 1, \"d\": 2,\r\n}\n");
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(protocol::Value(*object), parsed(R"({"mcp":{"a":[1,2]},"n":1.50,"d":2})"));
    EXPECT_EQ(object->find("n")->second.number().text, "1.50");
    // Comment markers and commas inside strings are data.
    auto url = hostConfigurationObject(R"({"u": "a,}//b/*c*/", "v": ",]"})");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->find("u")->second.string(), "a,}//b/*c*/");

    for (std::string_view bad : {"[]", "null", "1", "\"x\"", "{} {}", "{\"a\": 1", "{\"a\" 1}", "{/* x",
                                 "", "{\"a\": 1,, }", "{\"a\":\v1}x"}) {
        auto result = hostConfigurationObject(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(code(result.error()), "setup_opencode_config_invalid") << bad;
    }
}

TEST(HostJSONC, ListsMembersWithTheirValueSpans) {
    const std::string text = "{ \"a\" : [1, {\"x\": \"}\"}] ,\"b\":\"s,\" ,\"c\" :2\xC2\xA0}";
    auto members = hostMembers(text, 0);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->members.size(), 3u);
    auto span = [&](std::size_t i) {
        const auto& m = members->members[i];
        return text.substr(m.begin, m.end - m.begin);
    };
    EXPECT_EQ(members->members[0].key, "a");
    EXPECT_EQ(span(0), "[1, {\"x\": \"}\"}]");
    EXPECT_EQ(span(1), "\"s,\"");
    EXPECT_EQ(span(2), "2");
    EXPECT_EQ(text[members->close], '}');
    EXPECT_EQ(hostValueEnd("1}", 0), 1u);
    for (std::string_view bad : {"{\"a\": 1", "{a: 1}", "{\"a\" 1}", "{\"a\\x\": 1}"}) {
        auto m = hostMembers(bad, 0);
        ASSERT_FALSE(m) << bad;
        EXPECT_EQ(code(m.error()), "setup_opencode_config_invalid");
    }
}

TEST(HostJSONC, SetsAMemberKeepingEveryOtherByte) {
    const protocol::Value entry = parsed(R"({"command":"/x","args":["native"],"env":{}})");
    struct Case {
        std::string name, text;
        std::vector<std::string> path;
        protocol::Value value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}\n", {"k"}, 1, "{\n  \"k\": 1\n}\n"},
        {"one line", "{\"a\": 1}", {"b"}, 2, "{\"a\": 1,\n  \"b\": 2\n}"},
        {"pretty", "{\n  \"a\": 1\n}\n", {"b"}, 2, "{\n  \"a\": 1,\n  \"b\": 2\n}\n"},
        {"nested value indented",
         "{\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}\n",
         {"mcpServers", "nimbra"},
         entry,
         "{\n  \"mcpServers\": {\n    \"other\": {},\n  \n    \"nimbra\": {\n      \"args\": [\n        \"native\"\n      "
         "],\n      \"command\": \"/x\",\n      \"env\": {}\n    }\n  }\n}\n"},
        {"missing parents are built",
         "{\n  // keep\n}\n",
         {"mcp", "servers", "nimbra"},
         true,
         "{\n  // keep\n  \"mcp\": {\n    \"servers\": {\n      \"nimbra\": true\n    }\n  }\n}\n"},
        {"replace keeps comments around",
         "{\n  // before\n  \"k\": [1,2], // after\n  \"z\": 0\n}",
         {"k"},
         "v",
         "{\n  // before\n  \"k\": \"v\", // after\n  \"z\": 0\n}"},
        {"trailing comma kept after the new member", "{\n  \"a\": 1,\n}\n", {"b"}, 2,
         "{\n  \"a\": 1,\n  \"b\": 2,\n}\n"},
        {"crlf kept", "{\r\n  \"a\": 1\r\n}\r\n", {"b"}, 2, "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n"},
        {"crlf nested lines", "{\r\n}\r\n", {"k"}, parsed("[1]"), "{\r\n  \"k\": [\r\n    1\r\n  ]\r\n}\r\n"},
        {"replace indents nested lines like an insert", "{\n    \"k\": 1\n}", {"k"}, parsed("[1]"),
         "{\n    \"k\": [\n      1\n    ]\n}"},
        {"an equal value keeps its bytes", "{\"k\": [ 1,2, ] /* c */}", {"k"}, parsed("[1, 2]"),
         "{\"k\": [ 1,2, ] /* c */}"},
        {"bom kept", "\xEF\xBB\xBF{}", {"b"}, 2, "\xEF\xBB\xBF{\n  \"b\": 2\n}"},
        {"no html escaping", "{}", {"p"}, "a&b<c>", "{\n  \"p\": \"a&b<c>\"\n}"},
    };
    for (const auto& c : cases) {
        auto out = hostSetConfiguration(c.text, c.path, c.value);
        ASSERT_TRUE(out) << c.name << ": " << out.error().text();
        EXPECT_EQ(*out, c.want) << c.name;
        auto object = hostConfigurationObject(*out);
        ASSERT_TRUE(object) << c.name;
    }
}

TEST(HostJSONC, RefusesSetsThatDoNotFit) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"{\"mcp\": \"text\"}", {"mcp", "servers"}, "setup_opencode_config_conflict"},
        {"{\"mcp\": [1]}", {"mcp", "servers"}, "setup_opencode_config_conflict"},
        {"[]", {"a"}, "setup_opencode_config_invalid"},
        {"{}", {}, "setup_opencode_config_invalid"},
        {"{\"a\": 1 /* open", {"b"}, "setup_opencode_config_invalid"},
        {"{\"a\": 1", {"b"}, "setup_opencode_config_invalid"},
        // A name held twice on the path: removal would refuse it, so the set does too.
        {"{\"d\": 1, \"d\": 2}", {"d"}, "setup_host_config_conflict"},
        {"{\"mcpServers\": {}, \"mcpServers\": {}}", {"mcpServers", "nimbra"}, "setup_host_config_conflict"},
        {"{\"s\": {\"nimbra\": 1, \"nimbra\": 1}}", {"s", "nimbra"}, "setup_host_config_conflict"},
    };
    for (const auto& c : cases) {
        auto out = hostSetConfiguration(c.text, c.path, 1);
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(code(out.error()), c.code) << c.text;
    }
}

TEST(HostJSONC, RemovesAMemberAndItsSeparatorOnly) {
    struct Case {
        std::string name, text;
        std::vector<std::string> path;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"middle", "{\n  \"a\": 1,\n  \"nimbra\": {},\n  \"b\": 2\n}", {"nimbra"}, "{\n  \"a\": 1,\n  \n  \"b\": 2\n}"},
        {"last", "{\n  \"a\": 1,\n  \"nimbra\": 2 // mine\n}", {"nimbra"}, "{\n  \"a\": 1 // mine\n}"},
        {"only", "{ \"nimbra\": 1 }", {"nimbra"}, "{  }"},
        {"nested", "{\"mcp\": {\"servers\": {\"nimbra\": 1, \"x\": 2}}}", {"mcp", "servers", "nimbra"},
         "{\"mcp\": {\"servers\": { \"x\": 2}}}"},
        {"comment after comma stays", "{\"nimbra\": 1, // c, }\n \"b\": 2}", {"nimbra"}, "{ // c, }\n \"b\": 2}"},
        {"nbsp before key", "{\"a\": 1,\xC2\xA0\"nimbra\": 2}", {"nimbra"}, "{\"a\": 1}"},
        {"comment between comma and key stays", "{\n  \"a\": 1, // x\n  \"b\": 2\n}\n", {"b"},
         "{\n  \"a\": 1 // x\n}\n"},
        {"block comment on the key's line stays", "{\"a\": 1, /* c */ \"b\": 2}", {"b"}, "{\"a\": 1 /* c */ }"},
    };
    for (const auto& c : cases) {
        auto out = hostRemoveConfiguration(c.text, c.path);
        ASSERT_TRUE(out) << c.name << ": " << out.error().text();
        EXPECT_EQ(*out, c.want) << c.name;
        EXPECT_TRUE(hostConfigurationObject(*out)) << c.name;
    }
}

TEST(HostJSONC, RefusesRemovalsThatAreNotExactlyOurs) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"{\"nimbra\": 1, \"nimbra\": 2}", {"nimbra"}, "setup_host_config_conflict"},
        {"{\"a\": 1}", {"nimbra"}, "setup_host_config_changed"},
        {"{\"mcp\": 1}", {"mcp", "nimbra"}, "setup_host_config_conflict"},
        {"{\"mcp\": {}}", {"mcp", "nimbra"}, "setup_host_config_changed"},
        {"{\"a\": 1 \"nimbra\": 2}", {"nimbra"}, "setup_host_config_conflict"},
        {"{\"nimbra\": 1 \"b\": 2}", {"nimbra"}, "setup_host_config_conflict"},
        {"{\"a\": 1, /* open", {"a"}, "setup_opencode_config_invalid"},
    };
    for (const auto& c : cases) {
        auto out = hostRemoveConfiguration(c.text, c.path);
        ASSERT_FALSE(out) << c.text;
        EXPECT_EQ(code(out.error()), c.code) << c.text;
    }
}

TEST(HostJSONC, SetThenRemoveGivesBackTheOriginalBytes) {
    const protocol::Value entry = parsed(R"({"type":"stdio","command":"/opt/nimbra","args":["native"],"env":{}})");
    const protocol::Value changed = parsed(R"({"type":"stdio","command":"/opt/other","args":["native","x"],"env":{}})");
    // Files as people keep them: pretty-printed with and without comments,
    // CR LF, on one line, with a trailing comma, an empty servers object.
    const std::vector<std::string> fixtures = {
        "{\n  \"mcpServers\": {\n    \"a\": 1\n  }\n}\n",
        "// VS Code\n{\n  \"servers\": {\n    \"other\": {\"command\": \"x\"} // theirs\n  },\n  /* tail */\n}\n",
        "{\n\t\"mcpServers\": {\n\t\t\"a\": 1 /* keep */\n\t}\n}",
        "{\n  \"mcpServers\": {\n    \"a\": 1 // one\n    /* two */\n  }\n}\n",
        "{\n  \"mcpServers\": {\n    \"a\": 1 /* one\n    two */\n  }\n}\n",
        "{\r\n  \"mcpServers\": {\r\n    \"a\": 1\r\n  }\r\n}\r\n",
        "{\r\n  \"mcpServers\": {\r\n    \"a\": 1,\r\n  },\r\n}\r\n",
        "{\"mcpServers\":{\"a\":{\"command\":\"x\"}}}",
        "{\"mcpServers\": {\"a\": 1 }}\n",
        "{\"mcpServers\": {\"a\": 1, }}",
        "{\"mcpServers\": {\"a\": 1 /* c */}}",
        "{\n  \"mcpServers\": {\n    \"a\": 1,\n  }\n}\n",
        "{\n  \"mcpServers\": {\n    \"a\": 1 \n  }\n}\n",
        "{\"mcpServers\": {}}",
        "{\n  \"mcpServers\": {}\n}\n",
        // A line comment behind the last member ends its line: the brace stays below it.
        "{\"servers\": {\"docs\": {\"url\": \"https://x\"} // keep\n}}\n",
        "{\"mcpServers\": {// none yet\n}}",
    };
    for (const auto& original : fixtures) {
        const std::string parent = original.find("mcpServers") != std::string::npos ? "mcpServers" : "servers";
        const std::vector<std::string> path = {parent, "nimbra"};
        auto set = hostSetConfiguration(original, path, entry);
        ASSERT_TRUE(set) << original;
        auto object = hostConfigurationObject(*set);
        ASSERT_TRUE(object) << *set;
        EXPECT_EQ(*object->find(parent)->second.find("nimbra"), entry) << *set;
        if (original.find('\r') != std::string::npos) {
            for (std::size_t lf = set->find('\n'); lf != std::string::npos; lf = set->find('\n', lf + 1))
                EXPECT_EQ((*set)[lf - 1], '\r') << *set;
        }
        // Setting again changes no byte; setting another entry writes it as a first set would.
        EXPECT_EQ(*hostSetConfiguration(*set, path, entry), *set) << original;
        auto other = hostSetConfiguration(original, path, changed);
        ASSERT_TRUE(other) << original;
        EXPECT_EQ(*hostSetConfiguration(*set, path, changed), *other) << original;
        EXPECT_EQ(*hostSetConfiguration(*other, path, entry), *set) << original;

        auto removed = hostRemoveConfiguration(*set, path);
        ASSERT_TRUE(removed) << *set;
        EXPECT_EQ(*removed, original) << *set;
    }
}

TEST(HostJSONC, WhiteSpaceWidths) {
    EXPECT_EQ(hostSpace(" ", 0), 1u);
    EXPECT_EQ(hostSpace("\v", 0), 1u);
    EXPECT_EQ(hostSpace("\xC2\xA0", 0), 2u);
    EXPECT_EQ(hostSpace("\xE2\x80\xA8", 0), 3u);
    EXPECT_EQ(hostSpace("\xEF\xBB\xBF", 0), 3u);
    EXPECT_EQ(hostSpace("\xC2\x85", 0), 0u);  // NEL is not ECMAScript white space
    EXPECT_EQ(hostSpace("\xC2", 0), 0u);
    EXPECT_EQ(hostSpace("x", 0), 0u);
    EXPECT_EQ(hostSpace("", 0), 0u);
}

// An array edited element by element keeps the bytes of what stays: its
// spacing, comments, key order and the separators the person wrote.
TEST(HostJSONC, EditsAnArrayElementByElementKeepingWhatStays) {
    const protocol::Value a = parsed(R"({"z":1,"a":2})"), b = parsed("[2]"), x = parsed(R"({"x":true})");
    using Elements = std::vector<std::optional<protocol::Value>>;
    struct Case {
        const char* name;
        std::string text;
        Elements elements;
        std::vector<protocol::Value> appended;
        std::string want;
    };
    const std::string list = "{\"l\": [\n  {\"z\": 1, \"a\": 2}, // mine\n  [ 2 ]\n]}\n";
    const Case cases[] = {
        {"all kept", list, {a, b}, {}, list},
        {"the first goes", list, {std::nullopt, b}, {}, "{\"l\": [\n  [ 2 ]\n]}\n"},
        {"the last goes", list, {a, std::nullopt}, {}, "{\"l\": [\n  {\"z\": 1, \"a\": 2}\n]}\n"},
        {"all go", list, {std::nullopt, std::nullopt}, {}, "{\"l\": []}\n"},
        {"one replaced", list, {x, b}, {},
         "{\"l\": [\n  {\n    \"x\": true\n  }, // mine\n  [ 2 ]\n]}\n"},
        {"one appended", list, {a, b}, {x},
         "{\"l\": [\n  {\"z\": 1, \"a\": 2}, // mine\n  [ 2 ],\n  {\n    \"x\": true\n  }\n]}\n"},
        {"appended after a single element", "{\"l\": [[ 2 ]]}", {b}, {x}, "{\"l\": [[ 2 ],\n{\n  \"x\": true\n}]}"},
        {"a trailing comma stays", "{\"l\": [[ 2 ], [ 2 ],]}", {b, std::nullopt}, {}, "{\"l\": [[ 2 ],]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto edited = hostEditArray(c.text, {"l"}, c.elements, c.appended);
        ASSERT_TRUE(edited) << edited.error().text();
        EXPECT_EQ(*edited, c.want);
        EXPECT_TRUE(hostConfigurationObject(*edited));
    }
    struct Refused {
        std::string text;
        std::vector<std::string> path;
        Elements elements;
        std::string code;
    } refused[] = {
        {list, {"l"}, {a}, "setup_opencode_config_invalid"},
        {"{\"l\": []}", {"l"}, {}, "setup_opencode_config_invalid"},
        {"{\"l\": {}}", {"l"}, {a}, "setup_opencode_config_conflict"},
        {"{\"l\": [1], \"l\": [1]}", {"l"}, {a}, "setup_host_config_conflict"},
        {"{}", {"l"}, {a}, "setup_opencode_config_changed"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        auto edited = hostEditArray(r.text, r.path, r.elements, {});
        ASSERT_FALSE(edited);
        EXPECT_EQ(code(edited.error()), r.code);
    }
}

}  // namespace
}  // namespace nimbra::native
