// Defaults filled from schemas and validation of tool arguments.
#include "native/contract/contract_schema.h"

#include <gtest/gtest.h>

#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

Value parse(const char* text) { return *protocol::Parse(text); }

TEST(RemoteDefaults, FillsMissingMembersOnly) {
    Value schema = parse(R"({"type":"object","properties":{
        "limit":{"type":"integer","default":20},
        "keep":{"default":1},
        "items":{"type":"array","items":{"type":"object","properties":{"kind":{"default":"a"}}}}}})");
    Value value = parse(R"({"keep":null,"items":[{},{"kind":"b"}]})");
    remoteDefaults(schema, value);
    EXPECT_EQ(*protocol::Encode(value), R"({"items":[{"kind":"a"},{"kind":"b"}],"keep":null,"limit":20})");
    Value existing = parse(R"({"limit":5})");
    remoteDefaults(schema, existing);
    EXPECT_EQ(existing.find("limit")->number().text, "5");
}

TEST(RemoteDefaults, AlternativesComeBeforeProperties) {
    Value schema = parse(R"({"properties":{"mode":{"default":"top"}},
        "oneOf":[{"type":"object","properties":{"mode":{"default":"one"}}}],
        "anyOf":[{"properties":{"mode":{"default":"any"}}},{"type":"string","properties":null}]})");
    Value value = parse("{}");
    remoteDefaults(schema, value);
    EXPECT_EQ(*value.findString("mode"), "any");
}

TEST(RemoteChatValidate, ReportsOnlyItsOwnCode) {
    Value schema = parse(R"({"type":"object","properties":{"n":{"type":"integer","maximum":3}},"additionalProperties":false})");
    EXPECT_TRUE(remoteChatValidate(schema, parse(R"({"n":3})")));
    // Numbers are checked as the nearest double, whatever their spelling.
    for (const char* good : {R"({"n":3.0})", R"({"n":3.0000000000000001})", R"({"n":30e-1})", R"({"n":-0})"})
        EXPECT_TRUE(remoteChatValidate(schema, parse(good))) << good;
    EXPECT_TRUE(remoteChatValidate(schema, *protocol::DecodeOrdered(R"({"n":2})")));
    for (const char* bad : {R"({"n":4})", R"({"x":1})", R"({"n":"1"})", R"({"n":1e400})"}) {
        auto r = remoteChatValidate(schema, parse(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code(), "native_chat_input_invalid");
        EXPECT_EQ(r.error().status(), 400);
    }
    EXPECT_FALSE(remoteChatValidate(parse(R"({"tpye":"object"})"), parse("{}")));
}

}  // namespace
}  // namespace nimbra::native
