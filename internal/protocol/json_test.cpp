#include "protocol/json.h"
#include <gtest/gtest.h>
namespace nimbra::protocol {
namespace {
struct Rec { std::string a; std::optional<int64_t> n; static constexpr auto jsonFields = std::tuple{field("a", &Rec::a), field("n", &Rec::n)}; };
TEST(Json, Smoke) {
    auto r = Decode<Rec>(R"({"a":"x","N":3})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->a, "x");
    EXPECT_EQ(*r->n, 3);
    EXPECT_EQ(*Encode(*r), R"({"a":"x","n":3})");
}
}
}
