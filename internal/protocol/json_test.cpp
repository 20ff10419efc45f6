// Strict decoding, encoding and the length rule.
#include "protocol/json.h"

#include <gtest/gtest.h>

#include "protocol/ordered.h"

namespace nimbra::protocol {
namespace {

struct Inner {
    std::string name;
    static constexpr auto jsonFields = std::tuple{field("name", &Inner::name)};
};

struct Outer {
    std::string a;
    std::optional<int64_t> count;
    bool flag = false;
    std::vector<Inner> items;
    std::map<std::string, int> weights;
    std::optional<std::string> note;
    std::optional<std::string> cleared;
    std::string skipped;
    Value extra;
    static constexpr auto jsonFields = std::tuple{
        field("a", &Outer::a),
        field("count", &Outer::count),
        field("flag", &Outer::flag),
        field("items", &Outer::items),
        field("weights", &Outer::weights),
        field("note", &Outer::note),
        field("cleared", &Outer::cleared, kNullable),
        field("skipped", &Outer::skipped, kOmitEmpty),
        field("extra", &Outer::extra),
    };
};

struct Small {
    uint8_t v = 0;
    static constexpr auto jsonFields = std::tuple{field("v", &Small::v)};
};

struct Single {
    int64_t a = 0;
    static constexpr auto jsonFields = std::tuple{field("a", &Single::a)};
};

TEST(Decode, AcceptsTrailingWhiteSpaceOnly) {
    EXPECT_TRUE(Decode<Single>("{\"a\":1} \n"));
    for (const char* bad : {"{\"a\":1}x", "{\"a\":1}{}", "{\"a\":1,\"b\":2}", "", " ", "{\"a\":1", "{\"a\":}", "[1,]",
                            "{\"a\":01}", "{\"a\":1.}", "{\"a\":-}", "{'a':1}", "{\"a\":1,}", "\"\x01\"", "nul",
                            "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}"}) {
        auto r = Decode<Single>(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code(), "invalid_request") << bad;
        EXPECT_EQ(r.error().status(), 400);
        EXPECT_EQ(r.error().message(), "invalid_request");
    }
}

TEST(Decode, RecordsMapMembersStrictly) {
    auto r = Decode<Outer>(
        R"({"A":"x","count":3,"flag":true,"items":[{"name":"n"}],"weights":{"b":2,"a":1},"extra":{"n":1.50}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->a, "x");  // case-insensitive match
    EXPECT_EQ(r->count, 3);
    EXPECT_TRUE(r->flag);
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].name, "n");
    EXPECT_EQ(r->weights.at("a"), 1);
    EXPECT_EQ(r->extra.find("n")->number().text, "1.50");

    // The exact name wins over a case-insensitive one, whichever comes first.
    EXPECT_EQ(Decode<Outer>(R"({"A":"upper","a":"exact"})")->a, "exact");
    EXPECT_EQ(Decode<Outer>(R"({"a":"exact","A":"upper"})")->a, "exact");

    // Unknown members are refused at every depth, but tolerated by the lenient form.
    EXPECT_FALSE(Decode<Outer>(R"({"items":[{"name":"n","x":1}]})"));
    Outer lenient;
    EXPECT_TRUE(DecodeLenient(R"({"a":"y","zzz":[1]})", lenient));
    EXPECT_EQ(lenient.a, "y");
}

TEST(Decode, RefusesMismatchedTypesAndUnsafeNumbers) {
    for (const char* bad : {R"({"a":"1"})", R"({"a":1.5})", R"({"a":1e3})", R"({"a":true})",
                            R"({"a":9223372036854775808})", R"({"a":[1]})"}) {
        EXPECT_FALSE(Decode<Single>(bad)) << bad;
    }
    EXPECT_FALSE(Decode<Small>(R"({"v":256})"));
    EXPECT_FALSE(Decode<Small>(R"({"v":-1})"));
    EXPECT_EQ(Decode<Small>(R"({"v":255})")->v, 255);
    // null leaves a plain member alone and clears an optional one.
    Outer o;
    o.a = "kept";
    o.count = 5;
    ASSERT_TRUE(Decode(R"({"a":null,"count":null})", o));
    EXPECT_EQ(o.a, "kept");
    EXPECT_FALSE(o.count.has_value());
}

TEST(Decode, UntypedValuesKeepNumberTextAndLastDuplicate) {
    auto v = Parse(R"({"n":1.50,"e":1e400,"d":{"k":1,"k":2}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("n")->number().text, "1.50");
    EXPECT_EQ(v->find("e")->number().text, "1e400");
    EXPECT_EQ(v->find("d")->find("k")->number().text, "2");
}

TEST(Decode, StringsReplaceIllFormedTextWithReplacementCharacter) {
    struct Case {
        std::string input;
        std::string want;
    };
    const Case cases[] = {
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},  // escaped pair joins
        {"\"\\ud83d\"", "\xEF\xBF\xBD"},             // lone high surrogate
        {"\"\\ude00x\"", "\xEF\xBF\xBDx"},           // lone low surrogate
        {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},       // invalid byte
        {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\"\\u00e9\\/\"", "\xC3\xA9/"},
    };
    for (const auto& c : cases) {
        auto v = Parse(c.input);
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(v->string(), c.want) << c.input;
    }
    // With the option, an unpaired surrogate survives as UTF-16 units.
    auto kept = Parse("[\"\\ud83d\",\"\\ud83d\\ude00\"]", ParseOptions{.keepUnpairedSurrogates = true});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->array()[0].units(), std::u16string(1, char16_t(0xD83D)));
    EXPECT_TRUE(kept->array()[1].isString());
}

TEST(Decode, DeepNestingIsRefusedNotFatal) {
    std::string ok(kMaxNestingDepth, '[');
    ok += std::string(kMaxNestingDepth, ']');
    EXPECT_TRUE(Parse(ok));
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto r = Parse(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("depth"), std::string::npos);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(Parse(objects));
}

TEST(Valid, AnswersAsParseDoesWithoutBuildingTheValue) {
    const std::string deepest = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
    const std::string tooDeep = "{\"a\":" + deepest + "}";
    const std::vector<std::string> texts = {
        "0", "-0.5e+3", "01", "1.", "-", "1e", "true", "tru", "null ", " nul", "\"\"", "\"a\\u00e9\\n\"",
        "\"\\ud800\"", "\"\\udc00x\"", "\"\xff\xfe\"", "\"\\x\"", "\"\\u12\"", "\"tab\there\"", "\"open",
        "[]", "[ ]", "[1,2,[3,{}]]", "[1,]", "[,1]", "[1 2]", "[1", "{}", "{ }", "{\"a\":1,\"a\":[{}]}",
        "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{\"\\ud800\":1}", "{\"a\":1",
        "{\"a\":{\"b\":[true,false,null]}}",
        "1 2", "{} x", "[] ", "", "   ", deepest, "[" + deepest + "]", tooDeep, "1e999999",
    };
    for (const std::string& text : texts)
        EXPECT_EQ(Valid(text), Parse(text).has_value()) << text.substr(0, 60);
    EXPECT_TRUE(Valid(deepest));
    EXPECT_FALSE(Valid("[" + deepest + "]"));
    EXPECT_FALSE(Valid(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(Decode, DeepValuesCanStandAsTheirTextBelowAReadableEnvelope) {
    auto nest = [](int depth, std::string_view inner) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
        text += inner;
        for (int i = depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
        return text;
    };
    const std::string deep = nest(10001, R"( "x\u00e9" , [] , {} , -1.5e3 , true , null )");
    auto read = Parse(R"({"id":7,"method":"m","params":{"arguments":)" + deep + "}}", ParseOptions{.deepAsRaw = true});
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->find("id")->number().text, "7");
    EXPECT_EQ(*read->findString("method"), "m");
    // The envelope and the levels within the limit are values; the first level
    // past it (the arguments sit at the third) is kept as its exact text.
    const Value* level = read->find("params")->find("arguments");
    int depth = 1;
    for (; level != nullptr && !level->isRaw(); ++depth)
        level = level->isArray() ? &level->array()[0] : level->find("k");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(depth + 2, kMaxNestingDepth + 1);
    const std::string& kept = level->raw().text;
    // Without the 510 outer levels: 255 of "[" "]" and 255 of "{"k":" "}".
    EXPECT_EQ(kept.size(), deep.size() - 255 * 2 - 255 * 6);
    EXPECT_NE(deep.find(kept), std::string::npos);
    // Without the option the same text is refused.
    EXPECT_FALSE(Parse(R"({"params":)" + deep + "}"));

    // A deep value must still be JSON: each fault is refused at any depth.
    const std::string broken[] = {
        nest(1000, "1,"), nest(1000, "[1,]"), nest(1000, "{1:2}"), nest(1000, R"({"a" 1})"), nest(1000, "tru"),
        nest(1000, R"("a\u12")"), nest(1000, "01"), nest(1000, "1") + "]", nest(1000, "1").substr(0, 3000),
    };
    for (const auto& text : broken) EXPECT_FALSE(Parse(text, ParseOptions{.deepAsRaw = true})) << text.substr(990, 40);
}

TEST(Decode, StrictReadingRefusesWhatItWouldOtherwiseReplace) {
    struct Case {
        std::string input;
        bool keepUnits;
        bool read;
    };
    const Case cases[] = {
        {"\"caf\xe9\"", false, false},
        {"{\"k\xff\":1}", false, false},
        {R"({"k\ud800":1})", true, false},
        {R"("\ud800")", false, false},
        {R"("\ud800")", true, true},
        {R"(["\ud83d\ude00"])", false, true},
        {"1e999999", false, false},
        {"-2e308", false, false},
        {"1e-999999", false, true},
        {"1.7976931348623157e308", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(Parse(c.input)) << c.input;
        EXPECT_EQ(Parse(c.input, ParseOptions{.keepUnpairedSurrogates = c.keepUnits, .strict = true}).has_value(),
                  c.read)
            << c.input;
    }
}

TEST(Encode, WritesCompactJSONInDeclarationOrder) {
    Outer o;
    o.a = "a<b&c>";
    o.count = 2;
    o.items = {{"x"}};
    o.weights = {{"b", 2}, {"a", 1}};
    auto text = Encode(o);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"a":"a<b&c>","count":2,"flag":false,"items":[{"name":"x"}],"weights":{"a":1,"b":2},)"
              R"("cleared":null,"extra":null})");
    o.skipped = "s";
    EXPECT_NE(Encode(o)->find(R"("skipped":"s")"), std::string::npos);
}

TEST(Encode, EscapesExactly) {
    struct Case {
        Value value;
        std::string want;
    };
    const Case cases[] = {
        {Value("q\"b\\\b\f\n\r\t\x01\x1f"), R"("q\"b\\\b\f\n\r\t\u0001\u001f")"},
        {Value("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
        {Value("\x7f/<>&é"), "\"\x7f/<>&é\""},
        {Value("bad\xFF"), R"("bad\ufffd")"},
        {Value(std::u16string{u'a', char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)}),
         "\"a\\ud800\xF0\x9F\x98\x80\""},
        {Value(Object{{"b", 1}, {"a", Array{true, nullptr}}}), R"({"a":[true,null],"b":1})"},
        {Value(Raw{"{ \"z\" : [1, 2.50] ,\"a\":\"\xE2\x80\xA8 x\"}"}), R"({"z":[1,2.50],"a":"\u2028 x"})"},
        {Value(-0.0), "0"},
        {Value(1e21), "1e+21"},
    };
    for (const auto& c : cases) {
        auto text = Encode(c.value);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.want);
        EXPECT_NE(text->back(), '\n');
    }
    EXPECT_FALSE(Encode(Value(Number{"1.2.3"})));
    EXPECT_FALSE(Encode(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(Encode(Value(Number{"1.2.3"})).error().code(), "internal_error");
}

TEST(Encode, RoundTripsThroughDecode) {
    const std::string doc = R"({"a":[1,-2.5e-3,"x\u0000y",{"k":null}],"b":{"c":false}})";
    auto v = Parse(doc);
    ASSERT_TRUE(v);
    EXPECT_EQ(*Encode(*v), doc);
}

TEST(TextLength, CountsUTF16Units) {
    EXPECT_EQ(TextLength("héllo"), 5u);
    EXPECT_EQ(TextLength("\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(TextLength(""), 0u);
    EXPECT_EQ(TextLength("a\xFF\xFE" "b"), 4u);  // each ill-formed byte counts one
    EXPECT_EQ(TextLength("\xE4\xB8\xAD"), 1u);
    EXPECT_EQ(CodePointCount("\xF0\x9F\x98\x80x"), 2u);
}

TEST(Trim, ScriptSpaceKeepsNextLineAndDropsByteOrderMarks) {
    // U+3000, U+2028 and U+FEFF around the text; U+0085 is no ECMAScript space.
    EXPECT_EQ(TrimScriptSpace("\xE3\x80\x80 a b\xE2\x80\xA8\xEF\xBB\xBF"), "a b");
    EXPECT_EQ(TrimScriptSpace("\xC2\x85" "a"), "\xC2\x85" "a");
    EXPECT_EQ(TrimScriptSpace("\t\xC2\xA0\xE2\x80\x8A"), "");
    EXPECT_EQ(TrimSpace("\xC2\x85" "a"), "a");
}

TEST(ValidUtf8, FindsAFaultWhereverItStandsInARunOfAscii) {
    // Faults at every offset across the eight-byte steps over ASCII.
    const std::string faults[] = {"\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"};
    for (std::size_t at = 0; at < 20; ++at) {
        for (const auto& fault : faults) {
            std::string text = std::string(at, 'a') + fault + std::string(at % 9, 'b');
            EXPECT_FALSE(ValidUtf8(text)) << at;
        }
        EXPECT_TRUE(ValidUtf8(std::string(at, 'a') + "\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(at, 'z'))) << at;
    }
    EXPECT_TRUE(ValidUtf8(""));
    EXPECT_TRUE(ValidUtf8("\xEF\xBF\xBD"));  // a genuine U+FFFD
}

}  // namespace
}  // namespace nimbra::protocol
