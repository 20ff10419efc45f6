// The window arguments: published so that every shape of schema takes them
// beside a valid input, and taken from a call by their value, however spelt.
#include "native/tool/window_arguments.h"

#include <gtest/gtest.h>

#include <string>

#include "native/tool/mcp.h"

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

// A valid input plus the window argument;
std::string withOffset(const std::string& input, const std::string& offset) {
    return input.substr(0, input.size() - 1) + (input == "{}" ? "" : ",") + R"("textOffset":)" + offset + "}";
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
            EXPECT_TRUE(valid(*after, withOffset(input, "3000")));
            EXPECT_TRUE(valid(*after, withOffset(input, "3e3")));
            // What the published schema still refuses.
            EXPECT_FALSE(valid(*after, withOffset(input, "-1")));
            EXPECT_FALSE(valid(*after, withOffset(input, R"("3000")")));
            EXPECT_FALSE(valid(*after, withOffset(input, "1.5")));
        }
    }
}

TEST(WindowArguments, ABranchThatNamesTheArgumentKeepsItsOwnAndDeepBranchesEndBounded) {
    Value schema = parsed(
        R"({"anyOf":[{"properties":{"textOffset":{"type":"string"}},"additionalProperties":false},{"properties":{}}]})");
    addWindowArguments(schema);
    const Value& branches = *schema.find("anyOf");
    EXPECT_EQ(*branches.array().at(0).find("properties")->find("textOffset"), parsed(R"({"type":"string"})"));
    EXPECT_NE(branches.array().at(1).find("properties")->find("textOffset"), nullptr);
    EXPECT_NE(schema.find("properties")->find("textOffset"), nullptr);

    // Ten thousand levels of anyOf: the walk stops at its bound.
    std::string deep = R"({"additionalProperties":false})";
    for (int i = 0; i < 10000; ++i) deep = R"({"anyOf":[)" + deep + "]}";
    auto document = protocol::Parse(deep, protocol::ParseOptions{.deepAsRaw = true});
    ASSERT_TRUE(document);
    addWindowArguments(*document);
    EXPECT_NE(document->find("properties")->find("textOffset"), nullptr);
}

TEST(WindowArguments, AnIntegralNumberIsAnIntegerWhateverItsSpelling) {
    const struct {
        const char* number;
        std::optional<uint64_t> value;
        const char* what;
    } cases[] = {
        {"3000", 3000, ""},
        {"3e3", 3000, ""},
        {"3E+3", 3000, ""},
        {"3000.0", 3000, ""},
        {"30000e-1", 3000, ""},
        {"0.3e4", 3000, ""},
        {"0", 0, ""},
        {"-0", 0, ""},
        {"0.0e-7", 0, ""},
        {"9007199254740991", 9007199254740991ULL, ""},
        {"9.007199254740991e15", 9007199254740991ULL, ""},
        {"1.5", std::nullopt, "must be an integer"},
        {"3000.5", std::nullopt, "must be an integer"},
        {"3e-3", std::nullopt, "must be an integer"},
        {"1.0000000000000001", std::nullopt, "must be an integer"},
        {"1e-1000000000000000000000", std::nullopt, "must be an integer"},
        {"-1", std::nullopt, "must be an integer of at least 0"},
        {"-3e3", std::nullopt, "must be an integer of at least 0"},
        {"9007199254740992", std::nullopt, "must be below 2^53"},
        {"1e16", std::nullopt, "must be below 2^53"},
        {"1e400", std::nullopt, "must be below 2^53"},
        {"1e1000000000000000000000", std::nullopt, "must be below 2^53"},
        {"", std::nullopt, "must be an integer"},
        {"1e", std::nullopt, "must be an integer"},
        {".5", std::nullopt, "must be an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        std::string what;
        EXPECT_EQ(windowInteger(c.number, what), c.value);
        EXPECT_EQ(what, c.what);
    }
}

TEST(WindowArguments, TheArgumentIsTakenByItsDecodedNameAndTheRestStaysAsWritten) {
    const struct {
        std::string given;
        std::string left;
        std::optional<uint64_t> offset;
    } cases[] = {
        {R"({"room":"r","textOffset":3000})", R"({"room":"r"})", 3000},
        {R"({"room":"r","text\u004Fffset":3e3})", R"({"room":"r"})", 3000},
        {R"({"\u0074ext\u004f\u0066fset":3000.0,"room":"r"})", R"({"room":"r"})", 3000},
        // Members keep their order, escapes their meaning, an unpaired
        // surrogate its spelling.
        {R"({"z":"a\nb","textOffset":1,"a":"\ud800"})", R"({"z":"a\nb","a":"\ud800"})", 1},
        // Nothing taken: the text is left exactly as it was.
        {R"({"room":"r\n", "limit" : 2})", R"({"room":"r\n", "limit" : 2})", std::nullopt},
        {R"({"nested":{"textOffset":5}})", R"({"nested":{"textOffset":5}})", std::nullopt},
        {R"({"textOffset":)", R"({"textOffset":)", std::nullopt},
        {R"(["textOffset"])", R"(["textOffset"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::string arguments = c.given;
        protocol::OrderedObject taken;
        jsonschema::Failure failure;
        ASSERT_TRUE(takeWindowArguments(arguments, taken, failure));
        EXPECT_EQ(arguments, c.left);
        const Value* offset = taken.find(kTextOffset);
        EXPECT_EQ(offset != nullptr, c.offset.has_value());
        if (offset != nullptr && c.offset) {
            EXPECT_EQ(*offset, Value(static_cast<unsigned long long>(*c.offset)));
        }
    }
    for (const std::string refused : {R"({"text\u004Fffset":"3"})", R"({"textOffset":null})", R"({"textOffset":1.5})",
                                      R"({"textOffset":-2})", R"({"textOffset":1e400})", R"({"textOffset":[1]})",
                                      R"({"textOffset":1,"text\u004fffset":true})"}) {
        SCOPED_TRACE(refused);
        std::string arguments = refused;
        protocol::OrderedObject taken;
        jsonschema::Failure failure;
        EXPECT_FALSE(takeWindowArguments(arguments, taken, failure));
        EXPECT_EQ(failure.pointer, "/textOffset");
        EXPECT_FALSE(failure.what.empty());
    }
}

}  // namespace
}  // namespace nimbra::native
