// Ordered objects, EncodeJS and RFC 8785 numbers.
#include "protocol/ordered.h"

#include <gtest/gtest.h>

namespace nimbra::protocol {
namespace {

struct Rec {
    std::string z = "z";
    int64_t n10 = 1;
    static constexpr auto jsonFields = std::tuple{field("z", &Rec::z), field("10", &Rec::n10)};
};

TEST(OrderedObject, KeysFollowECMAScriptPropertyOrder) {
    OrderedObject o;
    for (const char* k : {"b", "10", "a", "2", "01", "4294967295", "4294967294"}) o.set(k, 1);
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"2", "10", "4294967294", "b", "a", "01", "4294967295"}));
}

TEST(OrderedObject, SetKeepsPlaceAndDeleteMovesItLater) {
    OrderedObject o;
    o.set("x", 1);
    o.set("y", 2);
    o.set("x", 3);
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(o.find("x")->number().text, "3");
    o.erase("x");
    o.set("x", 4);
    EXPECT_EQ(o.keys(), (std::vector<std::string>{"y", "x"}));
    o.erase("missing");
    EXPECT_EQ(o.size(), 2u);
}

TEST(DecodeOrdered, KeepsFirstPositionAndLastValue) {
    auto v = DecodeOrdered(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ordered().keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(v->ordered().find("b")->number().text, "3");
    auto empty = DecodeOrdered("[] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isArray() && empty->array().empty());
    auto trailing = DecodeOrdered("{} 1");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message(), "ordered JSON trailing data");
    EXPECT_FALSE(DecodeOrdered(""));
}

TEST(EncodeJS, WritesNumbersInECMAScriptForm) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"1e400", "null"},   {"-1e400", "null"},       {"-0.0", "0"},       {"-0", "0"},
        {"1.50", "1.5"},     {"9007199254740993", "9007199254740992"},     {"1E2", "100"},
        {"0.0000001", "1e-7"}, {"0.000001", "0.000001"}, {"1e21", "1e+21"}, {"1e20", "100000000000000000000"},
        {"123.456e-2", "1.23456"}, {"1e-400", "0"},     {"5e-324", "5e-324"}, {"-1.5e300", "-1.5e+300"},
        {"0.1", "0.1"},      {"100", "100"},
    };
    for (const auto& c : cases) {
        auto text = EncodeJS(Value(Number{c.in}));
        ASSERT_TRUE(text) << c.in;
        EXPECT_EQ(*text, c.want) << c.in;
    }
    EXPECT_FALSE(EncodeJS(Value(Number{"01"})));
}

TEST(EncodeJS, EscapesOnlyWhatJSONStringifyEscapes) {
    EXPECT_EQ(*EncodeJS(Value("\xE2\x80\xA8<>&\x7f")), "\"\xE2\x80\xA8<>&\x7f\"");
    EXPECT_EQ(*EncodeJS(Value("\\u2028")), R"("\\u2028")");
    EXPECT_EQ(*EncodeJS(Value("\x01\n\"")), R"("\u0001\n\"")");
}

TEST(EncodeJS, OrdersMembersAndHandlesEveryKind) {
    EXPECT_EQ(*EncodeJS(Value(Object{{"b", 1}, {"a", 2}, {"1", 3}})), R"({"1":3,"a":2,"b":1})");
    auto ordered = DecodeOrdered(R"({"z":1,"10":[1.0,{"y":true,"x":null}],"2":"s"})");
    EXPECT_EQ(*EncodeJS(*ordered), R"({"2":"s","10":[1,{"y":true,"x":null}],"z":1})");
    EXPECT_EQ(*EncodeJS(Value()), "null");

    EXPECT_EQ(*EncodeJS(Rec{}), R"({"10":1,"z":"z"})");
    // An ordered object inside Encode keeps its order but gets JSON's separator escapes.
    OrderedObject o;
    o.set("b", "\xE2\x80\xA8");
    o.set("a", Value(Number{"1.0"}));
    EXPECT_EQ(*Encode(Value(o)), R"({"b":"\u2028","a":1})");
    // Its members are written compact and well formed whatever they hold:
    // raw text is read again, each ill-formed byte becomes U+FFFD, and other
    // characters that share the separators' first bytes stay as they are.
    o.set("r", Value(Raw{"[ 1 , \"\xE2\x80\xA9\" ]"}));
    o.set("x", "\xE2\x80\x94 \xFF\xE2\x80");
    EXPECT_EQ(*Encode(Value(o)), "{\"b\":\"\\u2028\",\"a\":1,\"r\":[1,\"\\u2029\"],\"x\":\"\xE2\x80\x94 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    o.set("bad", Value(Raw{"[1,"}));
    EXPECT_FALSE(Encode(Value(o)));
}

TEST(Canonicalize, SortsByUTF16UnitsAndNormalisesNumbers) {
    auto text = CanonicalizeJSON(R"({"b":1,"a":2.0,"10":3,"9":4,"\ud83d\ude00":5,"\ufb01":6})");
    ASSERT_TRUE(text);
    // U+1F600 (surrogates D83D...) sorts before U+FB01 in UTF-16 order, unlike in UTF-8 byte order.
    EXPECT_EQ(*text, "{\"10\":3,\"9\":4,\"a\":2,\"b\":1,\"\xF0\x9F\x98\x80\":5,\"\xEF\xAC\x81\":6}");
    EXPECT_FALSE(CanonicalizeJSON("[1e400]"));
}

}  // namespace
}  // namespace nimbra::protocol
