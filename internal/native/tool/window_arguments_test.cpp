// The window arguments: published so that every shape of schema takes them
// beside a valid input, and taken from a call by their names, however spelt.
#include "native/tool/window_arguments.h"

#include <gtest/gtest.h>

#include <string>


namespace nimbra::native {
namespace {

using protocol::Value;

Value parsed(const std::string& text) {
    auto value = protocol::Parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

bool valid(const jsonschema::Schema& schema, const std::string& input) {
    return static_cast<bool>(schema.validate(parsed(input)));
}

// A valid input plus one more member, by default the window argument.
std::string withMember(const std::string& input, const std::string& value, const std::string& name = "textWindow") {
    return input.substr(0, input.size() - 1) + (input == "{}" ? "" : ",") + "\"" + name + "\":" + value + "}";
}

TEST(WindowArguments, EveryShapeOfSchemaTakesTheArgumentBesideAValidInput) {
    const std::string closed = R"("additionalProperties":false,"type":"object")";
    const struct {
        const char* shape;
        std::string schema;
        std::vector<std::string> inputs;
    } cases[] = {
        {"closed properties", R"({"properties":{"room":{"type":"string"}},)" + closed + "}", {R"({"room":"r"})", "{}"}},
        {"no properties at all", "{}", {"{}"}},
        {"anyOf of closed branches beside a permissive top",
         R"({"type":"object","properties":{"action":{"type":"string"},"id":{"type":"string"}},"required":["action"],
             "anyOf":[{"properties":{"action":{"const":"list"}},"required":["action"],)" + closed + R"(},
                      {"properties":{"action":{"const":"get"},"id":{"type":"string"}},"required":["action","id"],)" +
             closed + "}]}",
         {R"({"action":"list"})", R"({"action":"get","id":"x"})"}},
        {"oneOf in allOf in anyOf",
         R"({"anyOf":[{"allOf":[{"oneOf":[{"properties":{"a":{"type":"integer"}},"required":["a"],)" + closed +
             R"(},{"properties":{"b":{"type":"integer"}},"required":["b"],)" + closed + "}]}]}]}",
         {R"({"a":1})", R"({"b":2})"}},
        {"a branch by local reference, its target used elsewhere too",
         R"({"$defs":{"get":{"properties":{"id":{"$ref":"#/$defs/id"}},"required":["id"],)" + closed +
             R"(},"id":{"type":"string","minLength":1}},"anyOf":[{"$ref":"#/$defs/get"},{"properties":{"list":{"const":true}},)" +
             closed + "}]}",
         {R"({"id":"x"})", R"({"list":true})"}},
        {"if, then and else",
         R"({"if":{"properties":{"kind":{"const":"a"}},"required":["kind"]},
             "then":{"properties":{"kind":{},"a":{"type":"integer"}},)" + closed + R"(},
             "else":{"properties":{"kind":{},"b":{"type":"integer"}},)" + closed + "}}",
         {R"({"kind":"a","a":1})", R"({"kind":"b","b":1})"}},
        {"a closed branch under not", R"({"not":{"properties":{"x":{}},"required":["x"],)" + closed + "}}", {"{}"}},
        {"unevaluated properties", R"({"properties":{"a":{}},"unevaluatedProperties":false})", {R"({"a":1})"}},
        {"dependent schemas", R"({"properties":{"a":{},"b":{}},"dependentSchemas":{"a":{"properties":{"a":{},"b":{}},)" +
             closed + "}}}", {R"({"a":1,"b":2})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        Value schema = parsed(c.schema);
        auto before = jsonschema::Compile(schema);
        ASSERT_TRUE(before) << before.error().text();
        addWindowArguments(schema);
        auto after = jsonschema::Compile(schema);
        ASSERT_TRUE(after) << after.error().text();
        for (const std::string& input : c.inputs) {
            SCOPED_TRACE(input);
            ASSERT_TRUE(valid(*before, input)) << "the input is valid to start with";
            EXPECT_TRUE(valid(*after, input));
            EXPECT_TRUE(valid(*after, withMember(input, R"("t3000.0123456789abcdef.0123456789abcdef")")));
            EXPECT_TRUE(valid(*after, withMember(input, R"("")")));
            // What the published schema still refuses.
            for (const std::string other : {"3000", "null", "true", R"(["t0"])", R"({"t":0})"})
                EXPECT_FALSE(valid(*after, withMember(input, other))) << other;
        }
        // The retired offset is taken out of a call, never published.
        const Value* properties = schema.find("properties");
        ASSERT_NE(properties, nullptr);
        EXPECT_EQ(properties->find("textOffset"), nullptr);
    }
}

TEST(WindowArguments, ABranchThatNamesTheArgumentKeepsItsOwnAndDeepBranchesEndBounded) {
    Value schema = parsed(
        R"({"anyOf":[{"properties":{"textWindow":{"type":"integer"}},"additionalProperties":false},{"properties":{}}]})");
    addWindowArguments(schema);
    const Value& branches = *schema.find("anyOf");
    EXPECT_EQ(*branches.array().at(0).find("properties")->find("textWindow"), parsed(R"({"type":"integer"})"));
    EXPECT_NE(branches.array().at(1).find("properties")->find("textWindow"), nullptr);
    EXPECT_NE(schema.find("properties")->find("textWindow"), nullptr);

    // Ten thousand levels of anyOf: the walk stops at its bound.
    std::string deep = R"({"additionalProperties":false})";
    for (int i = 0; i < 10000; ++i) deep = R"({"anyOf":[)" + deep + "]}";
    auto document = protocol::Parse(deep, protocol::ParseOptions{.deepAsRaw = true});
    ASSERT_TRUE(document);
    addWindowArguments(*document);
    EXPECT_NE(document->find("properties")->find("textWindow"), nullptr);
}

TEST(WindowArguments, TheArgumentsAreTakenByTheirDecodedNamesAndTheRestStaysAsWritten) {
    const std::string token = "t3000.0123456789abcdef.fedcba9876543210";
    const struct {
        std::string given;
        std::string left;
        std::optional<std::string> window;
        bool retired = false;
    } cases[] = {
        {R"({"room":"r","textWindow":")" + token + R"("})", R"({"room":"r"})", token},
        {R"({"room":"r","text\u0057indow":")" + token + R"("})", R"({"room":"r"})", token},
        {R"({"\u0074ext\u0057\u0069ndow":")" + token + R"(","room":"r"})", R"({"room":"r"})", token},
        // Members keep their order, escapes their meaning, an unpaired
        // surrogate its spelling.
        {R"({"z":"a\nb","textWindow":"t1","a":"\ud800"})", R"({"z":"a\nb","a":"\ud800"})", "t1"},
        // The retired offset is taken out whatever it holds, beside a window
        // or alone.
        {R"({"room":"r","textOffset":3000})", R"({"room":"r"})", std::nullopt, true},
        {R"({"room":"r","text\u004Fffset":"3"})", R"({"room":"r"})", std::nullopt, true},
        {R"({"textOffset":null,"room":"r"})", R"({"room":"r"})", std::nullopt, true},
        {R"({"textOffset":1e400,"room":"r"})", R"({"room":"r"})", std::nullopt, true},
        {R"({"textOffset":"\ud800","room":"r"})", R"({"room":"r"})", std::nullopt, true},
        {R"({"textOffset":[1],"textWindow":"t1"})", "{}", "t1", true},
        // Nothing taken: the text is left exactly as it was.
        {R"({"room":"r\n", "limit" : 2})", R"({"room":"r\n", "limit" : 2})", std::nullopt},
        {R"({"nested":{"textWindow":"t1"}})", R"({"nested":{"textWindow":"t1"}})", std::nullopt},
        {R"({"textWindow":)", R"({"textWindow":)", std::nullopt},
        {R"(["textWindow"])", R"(["textWindow"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::string arguments = c.given;
        protocol::OrderedObject taken;
        jsonschema::Failure failure;
        ASSERT_TRUE(takeWindowArguments(arguments, taken, failure));
        EXPECT_EQ(arguments, c.left);
        const Value* window = taken.find(kTextWindow);
        EXPECT_EQ(window != nullptr, c.window.has_value());
        if (window != nullptr && c.window) {
            EXPECT_EQ(*window, Value(*c.window));
        }
        EXPECT_EQ(taken.find(kTextOffset) != nullptr, c.retired);
    }
    for (const std::string refused : {R"({"text\u0057indow":3})", R"({"textWindow":null})", R"({"textWindow":["t1"]})",
                                      R"({"textWindow":{"t":1}})", R"({"textWindow":"t1","text\u0057indow":true})",
                                      R"({"textWindow":"t\ud800"})"}) {
        SCOPED_TRACE(refused);
        std::string arguments = refused;
        protocol::OrderedObject taken;
        jsonschema::Failure failure;
        EXPECT_FALSE(takeWindowArguments(arguments, taken, failure));
        EXPECT_EQ(failure.pointer, "/textWindow");
        EXPECT_FALSE(failure.what.empty());
        EXPECT_EQ(arguments, refused);
    }
}

}  // namespace
}  // namespace nimbra::native
