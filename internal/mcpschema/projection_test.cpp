// The published-schema projections, one table row per rewrite rule.
#include "mcpschema/projection.h"

#include <gtest/gtest.h>

namespace nimbra::mcpschema {
namespace {

Value parse(const std::string& text) {
    auto v = protocol::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

struct Case {
    const char* name;
    const char* input;
    const char* want;
};

TEST(Projection, RewritesAsPublished) {
    const Case cases[] = {
        {"own properties are never merged",
         R"({"type":"object","properties":{"a":{"type":"string"}},"oneOf":[{"type":"object","properties":{"b":{}}}]})",
         R"({"anyOf":[{"properties":{"b":{}},"type":"object"}],"properties":{"a":{"type":"string"}},"type":"object"})"},
        {"alternatives merge into properties and shared required",
         R"({"type":"object","oneOf":[
              {"type":"object","properties":{"mode":{"const":"a"},"text":{"type":"string"}},"required":["mode","text"]},
              {"type":"object","properties":{"mode":{"const":"b"},"file":{"type":"string"}},"required":["mode"]}]})",
         R"({"anyOf":[{"properties":{"mode":{"const":"a"},"text":{"type":"string"}},"required":["mode","text"],"type":"object"},)"
         R"({"properties":{"file":{"type":"string"},"mode":{"const":"b"}},"required":["mode"],"type":"object"}],)"
         R"("properties":{"file":{"type":"string"},"mode":{"enum":["a","b"],"type":"string"},"text":{"type":"string"}},)"
         R"("required":["mode"],"type":"object"})"},
        {"a non-object alternative leaves the schema alone",
         R"({"type":"object","anyOf":[{"type":"object","properties":{"a":{}}},{"type":"string"}]})",
         R"({"anyOf":[{"properties":{"a":{}},"type":"object"},{"type":"string"}],"type":"object"})"},
        {"differing property schemas become anyOf",
         R"({"type":"object","anyOf":[{"type":"object","properties":{"v":{"type":"string"}}},)"
         R"({"type":"object","properties":{"v":{"type":"integer"}}}]})",
         R"({"anyOf":[{"properties":{"v":{"type":"string"}},"type":"object"},{"properties":{"v":{"type":"integer"}},"type":"object"}],)"
         R"("properties":{"v":{"anyOf":[{"type":"string"},{"type":"integer"}]}},"required":[],"type":"object"})"},
        {"integer const", R"({"const":3})", R"({"maximum":3,"minimum":3,"type":"integer"})"},
        {"fractional const", R"({"const":2.5})", R"({"maximum":2.5,"minimum":2.5,"type":"number"})"},
        {"text const stays", R"({"const":"x"})", R"({"const":"x"})"},
        {"boolean const", R"({"const":true,"description":"  Flag. "})",
         R"({"description":"Flag. Must equal true.","type":"boolean"})"},
        {"numeric enum becomes ranges", R"({"enum":[1,2,5]})",
         R"({"anyOf":[{"maximum":1,"minimum":1,"type":"integer"},{"maximum":2,"minimum":2,"type":"integer"},)"
         R"({"maximum":5,"minimum":5,"type":"integer"}],"type":"integer"})"},
        {"numeric enum beside alternatives becomes bounds", R"({"enum":[5,1.5],"anyOf":[{}]})",
         R"({"anyOf":[{}],"description":"Allowed values: [5,1.5].","maximum":5,"minimum":1.5,"type":"number"})"},
        {"boolean enum", R"({"enum":[true]})", R"({"description":"Allowed values: [true].","type":"boolean"})"},
        {"mixed enum", R"({"enum":["a",1],"description":" "})", R"({"description":"Allowed values: [\"a\",1]."})"},
        {"empty enum stays", R"({"enum":[]})", R"({"enum":[]})"},
        {"oneOf beside anyOf goes to allOf", R"({"anyOf":[{"type":"string"}],"oneOf":[{"type":"integer"}]})",
         R"({"allOf":[{"anyOf":[{"type":"integer"}]}],"anyOf":[{"type":"string"}]})"},
        {"not that projection keeps stays", R"({"not":{"const":"x"}})", R"({"not":{"const":"x"}})"},
        {"not that projection changes goes", R"({"not":{"enum":[1,2]}})",
         R"({"description":"Additional exclusions are validated by the server."})"},
        {"nested subschemas first", R"({"type":"array","items":{"properties":{"n":{"const":1}}}})",
         R"({"items":{"properties":{"n":{"maximum":1,"minimum":1,"type":"integer"}}},"type":"array"})"},
    };
    for (const auto& c : cases) {
        Value schema = parse(c.input);
        ProjectPublished(schema);
        EXPECT_EQ(*protocol::Encode(schema), *protocol::Encode(parse(c.want))) << c.name;
    }
}

TEST(Projection, NumberTestAndDescriptions) {
    EXPECT_EQ(modelSchemaNumber(Value(protocol::Number{"1e2"})), 100.0);
    EXPECT_FALSE(modelSchemaNumber(Value(protocol::Number{"1e400"})));
    EXPECT_FALSE(modelSchemaNumber(Value("1")));
    EXPECT_FALSE(modelSchemaNumber(Value(true)));
    Value s = parse(R"({"description":"\u3000"})");
    modelSchemaDescription(s, "S.");
    EXPECT_EQ(*s.findString("description"), "S.");
}

}  // namespace
}  // namespace nimbra::mcpschema
