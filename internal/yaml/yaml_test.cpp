// The span-keeping YAML tree: spans in bytes, decoding by the core schema,
// look-ups through merge keys, copies, and spliced writes that keep every
// byte outside the edit.
#include "yaml/yaml.h"

#include <gtest/gtest.h>

#include <functional>

namespace nimbra::yaml {
namespace {

protocol::Value json(std::string_view text) { return *protocol::Parse(text); }
std::string code(const fault::Error& e) { return std::string(e.code()); }

TEST(Yaml, SpansAreBytesAfterMarksBomAndCrlf) {
    for (std::string bom : {"", "\xEF\xBB\xBF"}) {
        const std::string text = bom + "# 中文注释，说明\r\nkey: 值\r\nb: [x, \"y\"]\r\nc:\r\n  - 一\r\n";
        auto doc = parse(text);
        ASSERT_TRUE(doc) << doc.error().text();
        auto span = [&](Node* n) { return text.substr(n->begin, n->end - n->begin); };
        auto* root = doc->root;
        ASSERT_EQ(root->content.size(), 6u);
        EXPECT_EQ(span(root->content[0]), "key");
        EXPECT_EQ(span(root->content[1]), "值");
        EXPECT_EQ(span(root->content[3]), "[x, \"y\"]");
        EXPECT_EQ(span(root->content[5]->content[0]), "一");
        EXPECT_EQ(doc->lineEnd, "\r\n");
    }
}

TEST(Yaml, RefusesMalformedManyDocumentsAndBadText) {
    struct Case {
        std::string text, code;
    };
    for (const auto& c : std::vector<Case>{{"", "setup_host_config_invalid"},
                                           {"# only a comment\n", "setup_host_config_invalid"},
                                           {"a: [1,\n", "setup_host_config_invalid"},
                                           {"a: *missing\n", "setup_host_config_invalid"},
                                           {"\xff: 1\n", "setup_host_config_invalid"},
                                           {"a: 1\n---\nb: 2\n", "setup_host_config_conflict"},
                                           {"key: 1\n\tbad: 2\n", "setup_host_config_invalid"}}) {
        auto doc = parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(code(doc.error()), c.code) << c.text;
    }
}

TEST(Yaml, DecodesByTheCoreSchemaWithAliasesAndMerges) {
    auto doc = parse(
        "base: &b {x: 1, y: two}\n"
        "m:\n  <<: *b\n  y: own\n"
        "t: !!merge\n"
        "s: [~, null, '', true, False, 0x1F, 0o17, -012, 1.5e3, .inf, yes, \"1\", !!str 2]\n"
        "l: |\n  line\n");
    ASSERT_TRUE(doc);
    auto value = decode(doc->root);
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*value->find("m"), json(R"({"x":1,"y":"own"})"));
    EXPECT_EQ(*value->find("l"), json(R"("line\n")"));
    const auto& s = value->find("s")->array();
    EXPECT_TRUE(s[0].isNull() && s[1].isNull());
    EXPECT_EQ(s[2], json("\"\""));
    EXPECT_EQ(s[3], json("true"));
    EXPECT_EQ(s[4], json("false"));
    EXPECT_EQ(s[5].number().text, "31");
    EXPECT_EQ(s[6].number().text, "15");
    EXPECT_EQ(s[7].number().text, "-12");
    EXPECT_EQ(s[8].number().text, "1.5e3");
    EXPECT_TRUE(s[9].isNumber());
    EXPECT_EQ(s[10], json("\"yes\""));
    EXPECT_EQ(s[11], json("\"1\""));
    EXPECT_EQ(s[12], json("\"2\""));

    auto cycle = parse("a: &a [*a]\n");
    ASSERT_TRUE(cycle);
    EXPECT_FALSE(decode(cycle->root));
    auto bomb = parse("a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                      "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                      "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n");
    ASSERT_TRUE(bomb);
    auto expanded = decode(bomb->root);
    ASSERT_FALSE(expanded);
    EXPECT_EQ(code(expanded.error()), "setup_host_config_invalid");
}

TEST(Yaml, CloneClearsAnchorsAndKeepsInnerAliases) {
    auto doc = parse("a: &x 1\nb: &m {k: *x, n: &inner [1]}\nc: *m\n");
    ASSERT_TRUE(doc);
    Node* copy = clone(*doc, doc->root->content[5]);
    EXPECT_TRUE(copy->fresh);
    EXPECT_EQ(copy->kind, Kind::Mapping);
    EXPECT_TRUE(copy->anchor.empty());
    EXPECT_TRUE(copy->content[3]->anchor.empty());
    EXPECT_EQ(copy->content[1]->kind, Kind::Alias);
    EXPECT_EQ(copy->content[1]->target, doc->root->content[1]);
}

TEST(Yaml, MergeLookupGuardsOnlyTheChainBeingFollowed) {
    auto diamond = parse("base: &base {x: 1}\nl: &l {<<: *base}\nr: &r {<<: *base}\nm: {<<: [*l, *r]}\n");
    ASSERT_TRUE(diamond);
    Node* m = diamond->root->content[7];
    auto absent = member(*diamond, m, "missing", false);
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_EQ(*absent, nullptr);
    auto x = member(*diamond, m, "x", false);
    ASSERT_TRUE(x && *x);
    EXPECT_TRUE((*x)->fresh);  // copied into m itself
    EXPECT_EQ(m->content.size(), 4u);

    auto cycle = parse("a: &a {<<: *b}\n");
    EXPECT_FALSE(cycle);  // an alias to a later anchor is not YAML
    auto loop = parse("a: &a {p: 1}\nb: &b {<<: [*a, &c {<<: *b}]}\n");
    if (loop) {
        auto found = member(*loop, loop->root->content[3], "zz", false);
        EXPECT_FALSE(found);
    }
    auto self = parse("m: &m\n  <<: *m\n");
    if (self) {
        auto found = member(*self, self->root->content[1], "zz", false);
        ASSERT_FALSE(found);
        EXPECT_EQ(code(found.error()), "setup_host_config_conflict");
    }
    auto twice = parse("m: {a: 1, a: 2}\n");
    ASSERT_TRUE(twice);
    auto dup = member(*twice, twice->root->content[1], "a", false);
    ASSERT_FALSE(dup);
    EXPECT_EQ(code(dup.error()), "setup_host_config_conflict");
}

// One edit: set path to value (creating mappings) or remove its last key.
std::string edit(std::string text, std::vector<std::string> path, std::optional<std::string> value) {
    auto doc = parse(text);
    if (!doc) return "parse:" + code(doc.error());
    Node* node = doc->root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        auto next = member(*doc, node, path[i], value.has_value());
        if (!next || !*next) return "lookup";
        node = *next;
    }
    auto index = ownMember(*node, path.back());
    if (!index) return "lookup";
    if (!value) {
        if (*index != std::string::npos) node->content.erase(node->content.begin() + (*index - 1), node->content.begin() + (*index + 1));
    } else if (*index != std::string::npos) {
        node->content[*index] = fromValue(*doc, json(*value));
    } else {
        node->content.push_back(freshString(*doc, path.back()));
        node->content.push_back(fromValue(*doc, json(*value)));
    }
    auto out = write(*doc);
    return out ? *out : "write:" + code(out.error());
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Yaml, NestingDeeperThanTheJSONReaderAllowsIsRefused) {
    constexpr std::size_t limit = protocol::kMaxNestingDepth;
    // Text whose collections nest depth deep, the root mapping included.
    struct Shape {
        std::string name;
        std::function<std::string(std::size_t)> text;
        std::size_t far = 70'000;  // a depth far past the limit
    };
    const std::vector<Shape> shapes = {
        {"flow sequences", [](std::size_t d) { return "a: " + repeat("[", d - 1) + repeat("]", d - 1) + "\nz: 1\n"; }},
        {"flow mappings",
         [](std::size_t d) { return "a: " + repeat("{k: ", d - 1) + "1" + repeat("}", d - 1) + "\nz: 1\n"; }},
        {"block sequences", [](std::size_t d) { return "a:\n" + repeat("- ", d - 1) + "x\nz: 1\n"; }},
        {"block mappings",
         [](std::size_t d) {
             std::string out;
             for (std::size_t i = 0; i < d; ++i) out += std::string(i, ' ') + "k:\n";
             return out + std::string(d, ' ') + "1\n";
         },
         limit + 2},
    };
    for (const auto& shape : shapes) {
        // At the limit the file reads, decodes and takes an edit beside the deep value.
        const std::string edited = edit(shape.text(limit), {"new"}, "1");
        EXPECT_NE(edited.find("new: 1"), std::string::npos) << shape.name << ": " << edited.substr(0, 80);
        auto doc = parse(shape.text(limit));
        ASSERT_TRUE(doc) << shape.name;
        EXPECT_TRUE(decode(doc->root)) << shape.name;
        // One level more, or far more, is refused by the parser itself.
        for (std::size_t depth : {limit + 1, shape.far}) {
            auto deep = parse(shape.text(depth));
            ASSERT_FALSE(deep) << shape.name << " " << depth;
            EXPECT_EQ(code(deep.error()), "setup_host_config_invalid") << shape.name << " " << depth;
        }
    }

    // Aliases can lead a walk deeper than the file nests: decoding stops at
    // the same limit, and so does a chain of merges.
    const std::size_t half = limit / 2 + 1;
    auto aliased = parse("a: &a " + repeat("[", half) + "1" + repeat("]", half) + "\nb: " + repeat("[", half) + "*a" +
                         repeat("]", half) + "\n");
    ASSERT_TRUE(aliased);
    EXPECT_TRUE(decode(aliased->root->content[1]));
    auto tooDeep = decode(aliased->root);
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(code(tooDeep.error()), "setup_host_config_invalid");

    auto chain = [](std::size_t links) {
        std::string text = "m0: &m0 {k: 1}\n";
        for (std::size_t i = 1; i <= links; ++i)
            text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + "}\n";
        return text;
    };
    auto shortChain = parse(chain(10));
    ASSERT_TRUE(shortChain);
    auto k = member(*shortChain, shortChain->root->content.back(), "k", false);
    ASSERT_TRUE(k && *k);
    EXPECT_EQ((*k)->value, "1");
    auto longChain = parse(chain(limit + 1));
    ASSERT_TRUE(longChain);
    auto lost = member(*longChain, longChain->root->content.back(), "k", false);
    ASSERT_FALSE(lost);
    EXPECT_EQ(code(lost.error()), "setup_host_config_invalid");
    auto merged = decode(longChain->root);
    ASSERT_FALSE(merged);
    EXPECT_EQ(code(merged.error()), "setup_host_config_invalid");
}

// The check of a spliced text may read only the root members a change
// touches. Each case changes the text by hand beside a tree edit, so that
// the text may not hold the edited tree; the check must answer exactly as a
// reading of the whole text does.
TEST(Yaml, ReadingOnlyChangedMembersAgreesWithReadingAll) {
    struct Case {
        std::string name, text;
        std::string member;  // the root member whose value the tree edit replaces ("" for none), or "-x" to remove x
        std::string value;   // its new value, plain
        std::string find, replace;  // the text change: the first find after the member's key
        bool holds;
    };
    const std::vector<Case> cases = {
        {"one value", "a: 1\nb: 2 # two\nc: 3\n", "b", "5", "2", "5", true},
        {"a value that differs", "a: 1\nb: 2\nc: 3\n", "b", "5", "2", "6", false},
        {"first member", "a: 1\nb: 2\n", "a", "5", "1", "5", true},
        {"last member", "a: 1\nb: 2", "b", "5", "2", "5", true},
        {"a flow collection left open", "a: 1\nb: 2\nc: [3]\n", "b", "5", "2", "[5", false},
        {"a document ended inside", "a: 1\nb: 2\nc: 3\n", "b", "5", "2\n", "5\n...\n", false},
        {"a kept block scalar gains a line", "a: |+\n  t\n\nb: 1\nc: 2\n", "-b", "", "b: 1\n", "\n", false},
        {"an anchor an alias after it needs", "a: &x {k: 1}\nb: 2\nc: *x\n", "a", "{k: 1}", "&x", "&y", false},
        {"an alias before the change", "a: &x {k: 1}\nb: *x\nc: 3\n", "c", "4", "3", "4", true},
        {"a second document", "a: 1\nb: 2\nc: 3\n", "b", "5", "2\n", "5\n---\n", false},
        {"crlf and a comment", "# top\r\na: 1\r\nb: 2\r\n", "a", "7", "1", "7", true},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << c.name;
        Node* root = doc->root;
        const bool remove = c.member.starts_with('-');
        const std::string name = remove ? c.member.substr(1) : c.member;
        auto index = ownMember(*root, name);
        ASSERT_TRUE(index && *index != std::string::npos) << c.name;
        const Node* key = root->content[*index - 1];
        if (remove) {
            root->content.erase(root->content.begin() + static_cast<std::ptrdiff_t>(*index) - 1,
                                root->content.begin() + static_cast<std::ptrdiff_t>(*index) + 1);
        } else {
            auto fresh = parse("v: " + c.value + "\n");
            ASSERT_TRUE(fresh) << c.name;
            root->content[*index] = clone(*doc, fresh->root->content[1]);
        }
        const std::size_t at = c.text.find(c.find, remove ? key->begin : key->end);
        ASSERT_NE(at, std::string::npos) << c.name;
        std::string text = c.text;
        text.replace(at, c.find.size(), c.replace);
        const std::vector<Change> changes = {{at, at + c.find.size(), c.replace.size()}};
        EXPECT_EQ(reads(text, root), c.holds) << c.name;
        EXPECT_EQ(readsChanged(*doc, text, changes), c.holds) << c.name;
    }
}

TEST(Yaml, SplicedEditsKeepEveryOtherByte) {
    struct Case {
        std::string name, text;
        std::vector<std::string> path;
        std::optional<std::string> value;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"append to block", "# top\na: 1 # one\n# end\n", {"b"}, R"({"k":"v"})", "# top\na: 1 # one\nb:\n  k: \"v\"\n# end\n"},
        {"append nested", "s:\n    x: 1\n", {"s", "y"}, R"([1,"a"])", "s:\n    x: 1\n    y: [1, \"a\"]\n"},
        {"into flow", "{a: 1} # c\n", {"b", "c"}, "true", "{a: 1, b: {c: true}} # c\n"},
        {"empty flow", "{}\n", {"b"}, R"({"x":[]})", "{b: {x: []}}\n"},
        {"replace keeps comments", "a:\n  # head\n  n: {old: 1} # line\n  z: 2\n", {"a", "n"}, R"({"b":2,"a":1})",
         "a:\n  # head\n  n:\n    a: 1\n    b: 2 # line\n  z: 2\n"},
        {"null becomes mapping", "a:\nb: 2\n", {"a", "x"}, "1", "a:\n  x: 1\nb: 2\n"},
        {"crlf", "a: 1\r\n", {"b"}, "2", "a: 1\r\nb: 2\r\n"},
        {"bom", "\xEF\xBB\xBF" "a: 1\n", {"b"}, "2", "\xEF\xBB\xBF" "a: 1\nb: 2\n"},
        {"escapes", "a: 1\n", {"b"}, "\"\\u007f\\u0085\\u0001é\\\"\"", "a: 1\nb: \"\\x7F\\N\\x01é\\\"\"\n"},
        {"remove middle", "a: 1\n# keep\nb: 2 # gone\nc: 3\n", {"b"}, std::nullopt, "a: 1\n# keep\nc: 3\n"},
        {"remove flow", "{a: 1, b: 2, c: 3}\n", {"b"}, std::nullopt, "{a: 1, c: 3}\n"},
        {"remove last leaves empty", "s:\n  only: 1\nt: 2\n", {"s", "only"}, std::nullopt, "s: {}\nt: 2\n"},
        {"anchored stays", "b: &b {x: 1}\nm:\n  <<: *b\n", {"m", "x"}, "2", "b: &b {x: 1}\nm:\n  <<: *b\n  x: 2\n"},
        {"alias copied", "b: &b {x: 1}\nm: *b\n", {"m", "y"}, "2", "b: &b {x: 1}\nm:\n  x: 1\n  y: 2\n"},
        {"tabs in comments", "a:\t1\t# t\n", {"b"}, "\"\\t\"", "a:\t1\t# t\nb: \"\\t\"\n"},
        {"literal last", "a: |\n  text\n\n", {"b"}, "1", "a: |\n  text\nb: 1\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(edit(c.text, c.path, c.value), c.want) << c.name;
}

TEST(Yaml, UnspliceableShapesAreConflicts) {
    // The first key of a mapping that shares its line with a dash cannot be cut alone.
    EXPECT_EQ(edit("- a: 1\n  b: 2\n", {"x"}, std::nullopt), "lookup");
    auto doc = parse("- a: 1\n  b: 2\n");
    ASSERT_TRUE(doc);
    Node* item = doc->root->content[0];
    item->content.erase(item->content.begin(), item->content.begin() + 2);
    auto out = write(*doc);
    ASSERT_FALSE(out);
    EXPECT_EQ(code(out.error()), "setup_host_config_conflict");
}

}  // namespace
}  // namespace nimbra::yaml
