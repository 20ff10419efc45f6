// Member name checks over plain and ordered objects and other values.
#include "protocol/members.h"

#include <gtest/gtest.h>

namespace nimbra::protocol {
namespace {

Value parsed(std::string_view text, bool ordered = false) { return *Parse(text, ParseOptions{.ordered = ordered}); }

TEST(Members, ChecksNamesOfObjectsOnly) {
    const Value ab = parsed(R"({"a":1,"b":null})");
    EXPECT_TRUE(HasExactMembers(ab, {"a", "b"}));
    EXPECT_FALSE(HasExactMembers(ab, {"a"}));
    EXPECT_FALSE(HasExactMembers(ab, {"a", "c"}));
    EXPECT_FALSE(HasExactMembers(ab, {"a", "b", "c"}));
    EXPECT_FALSE(HasExactMembers(parsed(R"({"a":1,"b":2})", true), {"a", "b"}));
    EXPECT_TRUE(HasExactMembers(ab.object(), {"b", "a"}));

    EXPECT_TRUE(HasOnlyMembers(ab, {"a", "b", "c"}));
    EXPECT_TRUE(HasOnlyMembers(parsed("{}"), {}));
    EXPECT_FALSE(HasOnlyMembers(ab, {"a"}));
    EXPECT_TRUE(HasOnlyMembers(ab.object(), {"b", "a"}));

    EXPECT_TRUE(HasMembers(ab, {"a"}, {"b"}));
    EXPECT_TRUE(HasMembers(parsed(R"({"b":1,"a":2})", true), {"a"}, {"b"}));
    EXPECT_FALSE(HasMembers(parsed(R"({"b":1,"z":2,"a":3})", true), {"a"}, {"b"}));
    EXPECT_FALSE(HasMembers(ab, {"a", "c"}, {"b"}));
    EXPECT_FALSE(HasMembers(ab, {"a"}));

    for (const char* other : {"[]", "null", "\"a\"", "1"}) {
        EXPECT_FALSE(HasExactMembers(parsed(other), {})) << other;
        EXPECT_FALSE(HasOnlyMembers(parsed(other), {})) << other;
        EXPECT_FALSE(HasMembers(parsed(other), {})) << other;
    }
}

}  // namespace
}  // namespace nimbra::protocol
