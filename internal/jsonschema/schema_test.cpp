// Compiling and validating: refused schemas, exact numbers, ECMA-262
// patterns, failure reports, hostile depth and concurrent use.
#include "jsonschema/schema.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <optional>
#include <thread>

#include "jsonschema/ecma_regex.h"

namespace nimbra::jsonschema {
namespace {

protocol::Value json(std::string_view text) {
    auto v = protocol::Parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
    return v.value_or(protocol::Value());
}

Schema compile(std::string_view schemaText) {
    auto s = Compile(json(schemaText));
    EXPECT_TRUE(s) << schemaText << ": " << (s ? "" : s.error().text());
    if (!s) return *Compile(json("false"));
    return *s;
}

bool valid(const Schema& s, std::string_view instanceText) { return s.validate(json(instanceText)).has_value(); }

TEST(SchemaCompile, RefusesMalformedSchemasNamingTheLocation) {
    struct Case {
        const char* schema;
        const char* fragment;  // expected in the error text
    };
    const Case cases[] = {
        {R"({"properties":{"a":{"tpye":"string"}}})", R"("/properties/a/tpye": unknown keyword "tpye")"},
        {R"({"$dynamicRef":"#x"})", "unknown keyword"},
        {R"({"definitions":{}})", "unknown keyword"},
        {R"({"type":"int"})", "type must be"},
        {R"({"type":["string","string"]})", "type must be"},
        {R"({"minLength":-1})", "minLength must be a non-negative integer"},
        {R"({"minLength":1.5})", "minLength must be a non-negative integer"},
        {R"({"maxItems":"3"})", "maxItems must be a non-negative integer"},
        {R"({"required":["a","a"]})", "unique strings"},
        {R"({"required":"a"})", "unique strings"},
        {R"({"items":[{"type":"string"}]})", "prefixItems"},
        {R"({"multipleOf":0})", "multipleOf must be greater than zero"},
        {R"({"anyOf":[]})", "non-empty array of schemas"},
        {R"({"properties":{"a":3}})", R"("/properties/a": a schema must be an object or a boolean)"},
        {R"({"pattern":"(?=a)b"})", R"("/pattern": pattern (?=a)b)"},
        {R"({"patternProperties":{"([":true}})", "/patternProperties/(["},
        {R"j({"pattern":"\\1(a)"})j", "/pattern"},
        {R"({"$schema":"http://json-schema.org/draft-07/schema#"})", "$schema must be"},
        {R"({"$ref":"https://example.com/other.json"})", "nothing is loaded from outside"},
        {R"({"$ref":"other.json#/a"})", "nothing is loaded from outside"},
        {R"({"$ref":"#/$defs/missing"})", "does not point at a schema"},
        {R"({"$ref":"#/$defs","$defs":{}})", "does not point at a schema"},
        {R"({"$ref":"#nowhere"})", "no $anchor"},
        {R"({"$ref":"#"})", "cycle"},
        {R"({"$defs":{"a":{"allOf":[{"$ref":"#/$defs/b"}]},"b":{"not":{"$ref":"#/$defs/a"}}},"$ref":"#/$defs/a"})", "cycle"},
        {R"({"$defs":{"a":{"if":true,"then":{"$ref":"#/$defs/a"}}}})", "cycle"},
        {R"({"$id":"https://example.com/a#frag"})", "fragment"},
        {R"({"$defs":{"x":{"$id":"https://e.com/a"},"y":{"$id":"https://e.com/a"}}})", "duplicate $id"},
        {R"({"$defs":{"x":{"$anchor":"a"},"y":{"$anchor":"a"}}})", "duplicate $anchor"},
        {R"({"$anchor":"1bad"})", "$anchor must be"},
        {R"({"dependentRequired":{"a":"b"}})", "/dependentRequired/a"},
        {R"({"title":3})", "title must be a string"},
        {R"({"readOnly":"true"})", "readOnly must be a boolean"},
        {"5", "object or a boolean"},
        {"null", "object or a boolean"},
    };
    for (const Case& c : cases) {
        auto s = Compile(json(c.schema));
        ASSERT_FALSE(s) << c.schema;
        EXPECT_NE(s.error().text().find(c.fragment), std::string::npos) << c.schema << " -> " << s.error().text();
        EXPECT_FALSE(s.error().coded()) << c.schema;
    }
}

TEST(SchemaCompile, AcceptsAnnotationKeywordsWithoutEffect) {
    Schema s = compile(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema", "$id": "https://nimbra.invalid/tool.json",
        "$comment": "c", "title": "t", "description": "d", "default": {"x": 1}, "examples": [1, "a"],
        "deprecated": false, "readOnly": true, "writeOnly": false, "format": "email",
        "contentMediaType": "application/json", "contentEncoding": "base64", "contentSchema": {"type": "object"},
        "$anchor": "top", "$defs": {"unused": {"format": "no-such-format"}}
    })");
    EXPECT_TRUE(valid(s, R"("not an email")"));
    EXPECT_TRUE(valid(s, "3"));
}

TEST(SchemaValidate, NumbersCompareByExactValue) {
    Schema integer = compile(R"({"type":"integer"})");
    for (const char* ok : {"1", "1.0", "-0", "1e400", "12345678910111213141516171819202122232425262728293031", "2.50e1"})
        EXPECT_TRUE(valid(integer, ok)) << ok;
    for (const char* bad : {"1.5", "1e-400", "\"1\"", "true"}) EXPECT_FALSE(valid(integer, bad)) << bad;

    Schema steps = compile(R"({"multipleOf":0.0001})");
    EXPECT_TRUE(valid(steps, "0.0075"));  // 0.0075 / 0.0001 is 74.99999999999999 in binary doubles
    EXPECT_TRUE(valid(steps, "1e400"));
    EXPECT_FALSE(valid(steps, "0.00751"));

    Schema bounds = compile(R"({"exclusiveMinimum":0.1,"maximum":18446744073709551615})");
    EXPECT_TRUE(valid(bounds, "0.10000000000000000001"));
    EXPECT_FALSE(valid(bounds, "0.1"));
    EXPECT_TRUE(valid(bounds, "18446744073709551615"));
    EXPECT_FALSE(valid(bounds, "18446744073709551616"));
    EXPECT_FALSE(valid(bounds, "1e400"));

    Schema one = compile(R"({"enum":[1, {"a":[2.0]}], "const": 1.00})");
    EXPECT_TRUE(valid(one, "1.0"));
    EXPECT_TRUE(valid(one, "10e-1"));
    EXPECT_FALSE(valid(one, "true"));
    Schema obj = compile(R"({"const":{"a":[2.0],"b":null}})");
    EXPECT_TRUE(valid(obj, R"({"b":null,"a":[2]})"));
    EXPECT_FALSE(valid(obj, R"({"a":[2]})"));

    Schema unique = compile(R"({"uniqueItems":true})");
    EXPECT_FALSE(valid(unique, "[1, 1.0]"));
    EXPECT_FALSE(valid(unique, R"([{"a":1,"b":2},{"b":2,"a":1.0}])"));
    EXPECT_TRUE(valid(unique, R"([1, "1", true, [1], {"1":1}])"));
}

TEST(SchemaValidate, AcceptsEveryFormOfDecodedValue) {
    Schema s = compile(R"({"type":"object","properties":{"a":{"type":"string","minLength":2}},"required":["a"],
                          "additionalProperties":false})");
    protocol::OrderedObject ordered;
    ordered.set("a", "xy");
    EXPECT_TRUE(s.validate(protocol::Value(ordered)));
    ordered.set("b", 1);
    EXPECT_FALSE(s.validate(protocol::Value(ordered)));
    EXPECT_TRUE(s.validate(protocol::Value(protocol::Raw{R"({"a":"xy"})"})));
    EXPECT_FALSE(s.validate(protocol::Value(protocol::Raw{R"({"a":"x"})"})));
    protocol::Object units{{"a", protocol::Value(std::u16string(u"\xD800z"))}};  // unpaired surrogate counts once
    EXPECT_TRUE(s.validate(protocol::Value(units)));
    EXPECT_FALSE(s.validate(protocol::Value(protocol::Number{"not a number"})));
}

TEST(SchemaValidate, LengthsCountCodePoints) {
    Schema s = compile(R"({"minLength":2,"maxLength":2})");
    EXPECT_TRUE(valid(s, R"("\ud83d\udc32\ud83d\udc32")"));  // two characters, four UTF-16 units
    EXPECT_FALSE(valid(s, R"("\ud83d\udc32")"));
    EXPECT_TRUE(valid(s, R"("澄屿")"));
}

TEST(SchemaValidate, LengthsInUtf16UnitsNameTheLimitAndTheUnit) {
    auto compiled = Compile(*protocol::Parse(R"({"properties":{"t":{"minLength":2,"maxLength":4}}})"),
                            {.lengths = LengthUnit::Utf16Units});
    ASSERT_TRUE(compiled);
    struct Case {
        const char* instance;
        const char* what;  // empty when valid
    };
    const Case cases[] = {
        {R"({"t":"\ud83d\udc32\ud83d\udc32"})", ""},  // two characters, four units
        {R"({"t":"\ud83d\udc32\ud83d\udc32x"})", "text is too long: at most 4 UTF-16 code units"},
        {R"({"t":"\u6f84\u5c7f\u6f84\u5c7f"})", ""},
        {R"({"t":"\u6f84\u5c7f\u6f84\u5c7fx"})", "text is too long: at most 4 UTF-16 code units"},
        {R"({"t":"\ud800"})", "text is too short: at least 2 UTF-16 code units"},  // an unpaired surrogate is one
        {R"({"t":"\ud800\ud800"})", ""},
        {R"({"t":"\ud83d\udc32"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        Failure failure;
        auto value = protocol::Parse(c.instance, protocol::ParseOptions{.keepUnpairedSurrogates = true});
        ASSERT_TRUE(value);
        const bool ok = compiled->validate(*value, failure).has_value();
        EXPECT_EQ(ok, std::string_view(c.what).empty());
        if (!ok) {
            EXPECT_EQ(failure.pointer, "/t");
            EXPECT_EQ(failure.what, c.what);
        }
    }
    // The default counts code points, and says so when a text is too long.
    auto points = Compile(*protocol::Parse(R"({"maxLength":1})"));
    Failure failure;
    EXPECT_FALSE(points->validate(*protocol::Parse(R"("ab")"), failure));
    EXPECT_EQ(failure.what, "text is too long: at most 1 characters (Unicode code points)");
    EXPECT_TRUE(points->validate(*protocol::Parse(R"("\ud83d\udc32")")));
}

TEST(SchemaPattern, FollowsEcmaScriptSemantics) {
    struct Case {
        const char* pattern;
        std::string_view text;
        bool match;
    };
    const Case cases[] = {
        {"b", "abc", true},  // a search, not a whole-text match
        {"^abc$", "abc\n", false},
        {"^a.c$", "a\nc", false},
        {"^a.c$", "a\u2028c", false},
        {"^a.c$", "a\U0001F432c", true},  // '.' is one code point
        {"^\\s$", "\u00a0", true},
        {"^\\s$", "\ufeff", true},
        {"^\\S$", "\u2003", false},
        {"^[\\s]$", "\u3000", true},
        {"^\\d$", "\u0664", false},
        {"^\\w$", "\u00e9", false},
        {"^\\p{Letter}$", "\u00e9", true},
        {"^\\p{Script=Greek}$", "\u03b1", true},
        {"^\\u00e9\\u{1F432}$", "\u00e9\U0001F432", true},
        {"^\\ud83d\\udc32$", "\U0001F432", true},
        {"^\\cJ$", "\n", true},
        {"^[\\b]$", "\b", true},
        {"^a\\0$", std::string_view("a\0", 2), true},
        {"^(?<year>\\d{4})-", "2024-", true},
        {"^[^]$", "\n", true},
        {"^[]", "a", false},
        {"^[[]$", "[", true},
        {"^[a-z]+\\/[0-9]+$", "abc/12", true},
    };
    for (const Case& c : cases) {
        auto re = CompilePattern(c.pattern);
        ASSERT_TRUE(re) << c.pattern << ": " << re.error().text();
        EXPECT_EQ(RE2::PartialMatch(c.text, **re), c.match) << c.pattern << " on " << c.text;
    }
    for (const char* bad : {"(?<=a)b", "(?!a)", "\\1", "a\\", "[a", "\\ud800", "\\u{110000}", "\\c1", "\\p{Script_Extensions=Latn}"})
        EXPECT_FALSE(CompilePattern(bad)) << bad;
}

TEST(SchemaValidate, ReportsTheFirstFailureWithBothLocations) {
    Schema s = compile(R"({"properties":{"a/b":{"items":{"type":"integer"}}}})");
    auto r = s.validate(json(R"({"a/b":[1,"x"]})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              R"(json schema: value at "/a~1b/1" is invalid: expected integer, got string (schema "/properties/a~1b/items/type"))");

    // A failed alternative is no error of its own: the report names the combinator.
    Schema alternatives = compile(R"({"anyOf":[{"type":"string"},{"minimum":3}]})");
    r = alternatives.validate(json("2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              R"(json schema: value at "" is invalid: value matches none of the alternatives (schema "/anyOf"))");
    EXPECT_TRUE(alternatives.validate(json("3")));

    Schema forbidden = compile(R"({"additionalProperties":false})");
    r = forbidden.validate(json(R"({"x":1})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(R"("/x")"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(R"("/additionalProperties")"), std::string::npos) << r.error().text();
}

// A value nested depth times: [[[...[leaf]...]]].
protocol::Value nested(std::size_t depth, protocol::Value leaf) {
    protocol::Value v = std::move(leaf);
    for (std::size_t i = 0; i < depth; ++i) {
        protocol::Array wrapper;
        wrapper.push_back(std::move(v));
        v = protocol::Value(std::move(wrapper));
    }
    return v;
}

TEST(SchemaValidate, HostileDepthFailsInsteadOfOverflowing) {
    Schema tree = compile(R"({"$defs":{"node":{"type":"array","items":{"$ref":"#/$defs/node"}}},
                              "not":{"$ref":"#/$defs/node"}})");
    // The innermost number is no array, so `not` holds for a shallow value ...
    EXPECT_TRUE(tree.validate(nested(100, protocol::Value(1))));
    // ... but a value too deep to decide is refused, never accepted through `not`.
    auto deep = tree.validate(nested(5000, protocol::Value(1)));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().text().find("nested too deeply"), std::string::npos) << deep.error().text();

    // A long chain of references compiles (the cycle check is iterative) and fails cleanly.
    std::string defs;
    const int chain = 20000;
    for (int i = 0; i < chain; ++i)
        defs += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"},";
    defs += "\"d" + std::to_string(chain) + "\":{\"type\":\"integer\"}";
    Schema chained = compile(R"({"$ref":"#/$defs/d0","$defs":{)" + defs + "}}");
    auto r = chained.validate(json("1"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("nested too deeply"), std::string::npos);

    // So does a schema nested past the compiler's limit.
    std::string nots;
    for (int i = 0; i < 300; ++i) nots += R"({"not":)";
    nots += "true";
    for (int i = 0; i < 300; ++i) nots += "}";
    auto tooDeep = Compile(json(nots));
    ASSERT_FALSE(tooDeep);
    EXPECT_NE(tooDeep.error().text().find("nested too deeply"), std::string::npos);
}

TEST(SchemaSharing, CopiesShareOneCompiledFormAcrossThreads) {
    std::optional<Schema> copy;
    {
        Schema original = compile(R"({"type":"object","properties":{"n":{"type":"integer","multipleOf":3}},
                                      "patternProperties":{"^x-":{"type":"string","pattern":"^[a-z]+$"}},
                                      "unevaluatedProperties":false})");
        copy = original;
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                protocol::Object good{{"n", protocol::Value(3 * (i + t))}, {"x-a", protocol::Value("abc")}};
                protocol::Object bad{{"n", protocol::Value(3 * i + 1)}, {"other", protocol::Value(1)}};
                if (!copy->validate(protocol::Value(good)) || copy->validate(protocol::Value(bad))) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace nimbra::jsonschema
