// The indented layout of JSON text.
#include "protocol/json.h"

#include <gtest/gtest.h>

namespace nimbra::protocol {
namespace {

TEST(Indent, LaysOutNestedValuesOneMemberPerLine) {
    auto text = Indent(R"({"a":[1,{"b":"x,y:{z}\"]"}],"c":{},"d":[],"e":null})", "  ");
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text,
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": \"x,y:{z}\\\"]\"\n"
              "    }\n"
              "  ],\n"
              "  \"c\": {},\n"
              "  \"d\": [],\n"
              "  \"e\": null\n"
              "}");
}

TEST(Indent, IgnoresWhiteSpaceOfTheInputAndRefusesInvalidText) {
    auto spaced = Indent(" [ 1 ,\n\t2 ] ", "\t");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, "[\n\t1,\n\t2\n]");
    EXPECT_EQ(*Indent("\"a b\"", "  "), "\"a b\"");
    EXPECT_FALSE(Indent("{\"a\":}", "  "));
    EXPECT_FALSE(Indent("[1] [2]", "  "));
}

}  // namespace
}  // namespace nimbra::protocol
