// The experience reference check from the service's cases.
#include "experiencereviews/experiencereviews.h"

#include <gtest/gtest.h>

#include "jstext/jstext.h"

namespace nimbra::experiencereviews {
namespace {

TEST(ExperienceReference, Cases) {
    const struct {
        const char* input;
        bool accepted;
    } cases[] = {
        {R"({"id":"123e4567-e89b-42d3-a456-426614174000"})", true},
        {R"({"id":"123E4567-E89B-42D3-A456-426614174000","version":1.0})", true},
        {R"({"id":"ffffffff-ffff-ffff-ffff-ffffffffffff","version":9007199254740991})", true},
        {R"({"id":"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"})", false},
        {R"({"id":"123e4567-e89b-42d3-a456-426614174000","version":1.5})", false},
        {R"({"id":"123e4567-e89b-42d3-a456-426614174000","version":0})", false},
        {R"({"id":"123e4567-e89b-42d3-a456-426614174000","version":"1"})", false},
        {R"({"id":"123e4567-e89b-42d3-a456-426614174000","version":9007199254740992})", false},
        {R"({"id":"123e4567-e89b-42d3-a456-426614174000","x":1})", false},
        {R"({"version":1})", false},
        {R"({"id":1})", false},
        {"null", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        auto value = *protocol::Parse(c.input);
        auto r = ParseRead(value);
        EXPECT_EQ(r.has_value(), c.accepted) << c.input;
        if (!r) {
            EXPECT_EQ(r.error().code(), "invalid_experience_reference");
            EXPECT_EQ(r.error().status(), 400);
        }
    }
    // The script-value form of an input: a text held as UTF-16 units counts as text.
    auto units = jstext::DecodeJSON(R"({"id":"123e4567-e89b-42d3-a456-426614174000","version":2})");
    ASSERT_TRUE(units);
    units->object()["id"] = protocol::Value(protocol::toUtf16("123e4567-e89b-42d3-a456-426614174000"));
    EXPECT_TRUE(ParseRead(*units));
}

}  // namespace
}  // namespace nimbra::experiencereviews
