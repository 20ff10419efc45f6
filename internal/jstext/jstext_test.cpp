#include "jstext/jstext.h"

#include <gtest/gtest.h>

#include <optional>

namespace nimbra::protocol {
// Test failures show values as their JSON text.
void PrintTo(const Value& v, std::ostream* os) {
    auto text = jstext::EncodeJSON(v);
    *os << (text ? *text : "<" + text.error().text() + ">");
}
}  // namespace nimbra::protocol

namespace nimbra::jstext {
namespace {

using protocol::Value;

String S(std::u16string units) {
    return String(std::move(units));
}

TEST(JsString, MarshalJSONWritesUnitForUnit) {
    struct Case {
        std::u16string units;
        std::string want;
    } cases[] = {
        {{0x41, 0xD83D, 0xDE00}, "\"A\xF0\x9F\x98\x80\""},
        {{0xD83D}, R"("\ud83d")"},
        {{0xDE00, 0xD83D}, R"("\ude00\ud83d")"},
        {{0xD800, 0xD800, 0xDC00}, "\"\\ud800\xF0\x90\x80\x80\""},
        {{0x61, 0xDBFF, 0x62}, R"("a\udbffb")"},
        {{0x61, 0xDC00}, R"("a\udc00")"},
        {{0x01}, R"("\u0001")"},
        {{0x1F}, R"("\u001f")"},
        {{0x00}, R"("\u0000")"},
        {{'"', '\\', '\b', '\f', '\n', '\r', '\t'}, R"("\"\\\b\f\n\r\t")"},
        {{0x7F, 0x2028, 0x2029, '/', '<', '>', '&'}, "\"\x7F\xE2\x80\xA8\xE2\x80\xA9/<>&\""},
        {{0xE9, 0xFFFF}, "\"\xC3\xA9\xEF\xBF\xBF\""},
        {{}, R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(S(c.units).MarshalJSON(), c.want) << c.want;
}

TEST(JsString, TrimCountAndUnpaired) {
    struct Case {
        std::u16string units;
        std::u16string trimmed;
        std::size_t codePoints;
        bool unpaired;
    } cases[] = {
        {{0xFEFF, 0x3000, 0xA0, 'a', 0x2028, 0x09}, {'a'}, 6, false},
        {{0x85, 'a', 0x85}, {0x85, 'a', 0x85}, 3, false},
        {{0x180E, 'a'}, {0x180E, 'a'}, 2, false},
        {{0x20, 0x1680, 0x2000, 0x200A, 0x202F, 0x205F, 0x0B}, {}, 7, false},
        {{0xD83D, 0xDE00, 0xD83D}, {0xD83D, 0xDE00, 0xD83D}, 2, true},
        {{0xDE00, 0xD83D}, {0xDE00, 0xD83D}, 2, true},
        {{0xD83D, 0xDE00}, {0xD83D, 0xDE00}, 1, false},
        {{}, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(S(c.units).MarshalJSON());
        EXPECT_EQ(S(c.units).Trim(), S(c.trimmed));
        EXPECT_EQ(S(c.units).CodePointLen(), c.codePoints);
        EXPECT_EQ(S(c.units).HasUnpaired(), c.unpaired);
    }
    EXPECT_FALSE(IsSpace(0x85));
    EXPECT_FALSE(IsSpace(0x180E));
    EXPECT_TRUE(IsSpace(0xFEFF));
}

TEST(JsString, FromAndDecodedReplaceWhatUtf8CannotCarry) {
    struct Case {
        std::string text;
        std::u16string units;
    } cases[] = {
        {"a\xF0\x9F\x98\x80", {'a', 0xD83D, 0xDE00}},
        {"a\xFF"
         "b",
         {'a', 0xFFFD, 'b'}},
        {"\xE2\x82", {0xFFFD, 0xFFFD}},              // truncated sequence: one per byte
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},              // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // an encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(From(c.text), S(c.units)) << c.text;
    EXPECT_EQ(S({0xD83D, 'x', 0xDE00}).Decoded(), "\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(S({0xD83D, 0xDE00}).Decoded(), "\xF0\x9F\x98\x80");
}

TEST(JsJSON, ParseJSONReadsOneLiteral) {
    struct Case {
        std::string in;
        std::optional<std::u16string> units;  // nullopt: refused
    } cases[] = {
        {R"("\ud83d")", std::u16string{0xD83D}},
        {R"("\uD83D\ude00")", std::u16string{0xD83D, 0xDE00}},
        {R"("x\udc00\ud800")", std::u16string{'x', 0xDC00, 0xD800}},
        {R"("\"\\\/\b\f\n\r\t\u00e9")", std::u16string{'"', '\\', '/', '\b', '\f', '\n', '\r', '\t', 0xE9}},
        {"\"\xF0\x9F\x98\x80\xFF\"", std::u16string{0xD83D, 0xDE00, 0xFFFD}},
        {R"("")", std::u16string{}},
        {R"( "a")", std::nullopt},
        {R"("a" )", std::nullopt},
        {"12", std::nullopt},
        {R"(")", std::nullopt},
        {R"("abc)", std::nullopt},
        {R"("\u12")", std::nullopt},
        {R"("\x")", std::nullopt},
        {"\"a\nb\"", std::nullopt},
        {R"("a""b")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ParseJSON(c.in);
        if (!c.units) {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error().text(), "invalid JavaScript JSON string");
            EXPECT_FALSE(ValueJSON(c.in)) << c.in;
            continue;
        }
        ASSERT_TRUE(got) << c.in;
        EXPECT_EQ(got->units(), *c.units) << c.in;
    }
    auto pair = ValueJSON(R"("\ud83d\ude00")");
    ASSERT_TRUE(pair && pair->isString());
    EXPECT_EQ(pair->string(), "\xF0\x9F\x98\x80");
    auto lone = ValueJSON(R"("\ud83d")");
    ASSERT_TRUE(lone && lone->isUnits());
    EXPECT_EQ(lone->units(), std::u16string{0xD83D});
}

TEST(JsJSON, DecodeJSONNormalisesNumbersAndKeepsUnits) {
    struct Case {
        std::string in;
        Value want;
    } cases[] = {
        {"-0", Value(protocol::Number{"0"})},
        {"-0.0", Value(protocol::Number{"0"})},
        {"1e-400", Value(protocol::Number{"0"})},
        {"5e-324", Value(protocol::Number{"5e-324"})},
        {"1.50", Value(protocol::Number{"1.5"})},
        {"9007199254740993", Value(protocol::Number{"9007199254740992"})},
        {"[]", Value(protocol::Array{})},
        {"\xC2\xA0\xE3\x80\x80 [1e2]\n\xC2\x85", Value(protocol::Array{Value(protocol::Number{"100"})})},
        {"true", Value(true)},
        {" null ", Value()},
        {R"({"a":"\udc00"})", Value(protocol::Object{{"a", Value(std::u16string{0xDC00})}})},
        {R"({"a":1,"a":2})", Value(protocol::Object{{"a", Value(2)}})},
        {R"({"\ud800":"\ud83d\ude00"})", Value(protocol::Object{{"\xEF\xBF\xBD", Value("\xF0\x9F\x98\x80")}})},
        {R"([{"x":["a\ud800",2.0,"\udfff"]}])",
         Value(protocol::Array{
             Value(protocol::Object{{"x", Value(protocol::Array{Value(std::u16string{'a', 0xD800}), Value(2),
                                                                Value(std::u16string{0xDFFF})})}})})},
        {"\"\xFF\"", Value("\xEF\xBF\xBD")},
        {R"("\udead")", Value(std::u16string{0xDEAD})},
        {"0." + std::string(400, '0') + "1", Value(protocol::Number{"0"})},
    };
    for (const auto& c : cases) {
        auto got = DecodeJSON(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(JsJSON, DecodeJSONRefusals) {
    for (std::string in : {"", "  \xC2\xA0", "{} {}", "[1,", R"({"a":)", R"("abc)", "tru", "nul", "01", "1.",
                           "\xEF\xBB\xBF{}", "[1]x", "{\"a\":\"\x01\"}", R"(["\u12"])"}) {
        auto got = DecodeJSON(in);
        ASSERT_FALSE(got) << in;
        EXPECT_EQ(got.error().text(), "invalid JSON value") << in;
    }
    for (const std::string& in :
         std::initializer_list<std::string>{"1e400", "-1e400", R"({"a":[1e309]})", "1" + std::string(400, '0')}) {
        auto got = DecodeJSON(in);
        ASSERT_FALSE(got) << in;
        EXPECT_NE(got.error().text().find("out of range"), std::string::npos) << got.error().text();
    }
}

TEST(JsJSON, EncodeJSONWritesEachKind) {
    protocol::OrderedObject ordered;
    for (const char* k : {"b", "1", "a"}) ordered.set(k, Value(true));
    struct Case {
        Value in;
        std::string want;
    } cases[] = {
        {Value(protocol::Object{{"b", 1}, {"10", 2}, {"a", 3}, {"2", 4}}), R"({"2":4,"10":2,"a":3,"b":1})"},
        {Value(ordered), R"({"1":true,"b":true,"a":true})"},
        {Value(protocol::Array{}), "[]"},
        {Value(), "null"},
        {Value(protocol::Number{"1.0"}), "1"},
        {Value(std::u16string{0xD83D}), R"("\ud83d")"},
        {Value("\xE2\x80\xA8\xFF</"), "\"\xE2\x80\xA8\xEF\xBF\xBD</\""},
        {Value(protocol::Object{{"\n", Value(std::u16string{0xDC00, 'x'})}}), R"({"\n":"\udc00x"})"},
        {Value(protocol::Raw{R"("\ud800")"}), R"("\ud800")"},
        {Value(protocol::Raw{R"( {"b":["\ud800"],"a":1.0} )"}), R"({"b":["\ud800"],"a":1})"},
    };
    for (const auto& c : cases) {
        auto got = EncodeJSON(c.in);
        ASSERT_TRUE(got) << c.want << ": " << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
    EXPECT_FALSE(EncodeJSON(Value(protocol::Number{"1e"})));
    EXPECT_FALSE(EncodeJSON(Value(protocol::Raw{R"("\x")"})));
}

TEST(JsJSON, RoundTripKeepsLoneSurrogatesEverywhere) {
    const std::string text =
        R"({"k":["\ud800","a\udc00b","\udbff\udbff\udfff","\udfff\ud800"],"n":{"2":-0,"10":"\ud83d"},"z":"\u2028"})";
    auto decoded = DecodeJSON(text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    auto encoded = EncodeJSON(*decoded);
    ASSERT_TRUE(encoded) << encoded.error().text();
    EXPECT_EQ(*encoded,
              "{\"k\":[\"\\ud800\",\"a\\udc00b\",\"\\udbff\xF4\x8F\xBF\xBF\",\"\\udfff\\ud800\"],"
              "\"n\":{\"2\":0,\"10\":\"\\ud83d\"},\"z\":\"\xE2\x80\xA8\"}");
    auto again = DecodeJSON(*encoded);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *decoded);
}

struct Note {
    String text;
    std::optional<String> title;
    int64_t n = 0;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("text", &Note::text),
        protocol::field("title", &Note::title),
        protocol::field("n", &Note::n),
    };
};

TEST(JsJSON, RecordsHoldStrings) {
    Note note{S({0xD800, 0x2028}), S({'t'}), 7};
    auto encoded = protocol::Encode(note);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, R"({"text":"\ud800\u2028","title":"t","n":7})");

    // Through EncodeJSON the record keeps its unpaired surrogate and writes U+2028 raw.
    auto js = EncodeJSON(note);
    ASSERT_TRUE(js) << js.error().text();
    EXPECT_EQ(*js, "{\"text\":\"\\ud800\xE2\x80\xA8\",\"title\":\"t\",\"n\":7}");
    auto plain = EncodeJSON("\xE2\x80\xA8");  // a literal converts to a Value
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "\"\xE2\x80\xA8\"");

    auto value = DecodeJSON(*js);
    ASSERT_TRUE(value);
    Note back;
    ASSERT_TRUE(protocol::FromValue(*value, back));
    EXPECT_EQ(back.text, note.text);
    EXPECT_EQ(back.title, note.title);
    EXPECT_EQ(back.n, 7);
    EXPECT_FALSE(protocol::FromValue(Value(protocol::Object{{"text", 1}}), back));
}

TEST(JsJSON, PlainTextsAndNamesAreWrittenAsTheirUnitsAre) {
    for (int c = 0; c < 0x100; ++c) {
        const std::string text = "a" + std::string(1, static_cast<char>(c)) + "\u00e9";
        for (const std::string& t : {text, text.substr(0, 2)}) {
            EXPECT_EQ(*EncodeJSON(Value(t)), From(t).MarshalJSON()) << c;
            EXPECT_EQ(*EncodeJSON(Value(protocol::Object{{t, Value(1)}})), "{" + From(t).MarshalJSON() + ":1}") << c;
        }
    }
}

TEST(JSText, RepeatedMemberNamesAreFoundAtEveryDepth) {
    struct row {
        std::string_view json;
        bool repeated;
    };
    const row rows[] = {
        {R"({"a":1,"b":2})", false},
        {R"({"a":1,"a":2})", true},
        {R"({"a":1,"\u0061":2})", true},
        {R"({"a":{"b":1},"c":[{"b":1,"b":2}]})", true},
        {R"({"a":{"b":1},"b":{"a":1}})", false},
        {R"({"a":"b\",\"a","c":["a","a"]})", false},
        {R"([{"x":1},{"x":1}])", false},
        {R"({"\ud800":1,"\ud800":2})", true},
        {R"({"\ud800":1,"\uD800":2})", true},
        {R"({"\ud800":1,"\ud801":2})", false},
        {R"({"x":[{"k":"},{","k":1}]})", true},
    };
    for (const row& r : rows) EXPECT_EQ(HasRepeatedMember(r.json), r.repeated) << r.json;
}

}  // namespace
}  // namespace nimbra::jstext
