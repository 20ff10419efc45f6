// Exact decimal comparison and divisibility on number texts.
#include "jsonschema/decimal.h"

#include <gtest/gtest.h>

namespace nimbra::jsonschema {
namespace {

Decimal d(std::string_view text) {
    auto v = Decimal::parse(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(Decimal{});
}

TEST(SchemaDecimal, ParsesOnlyJsonNumbers) {
    for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "0x10", "1 ", "NaN", "Infinity", "--1"})
        EXPECT_FALSE(Decimal::parse(bad)) << bad;
    EXPECT_TRUE(Decimal::parse("-0.0e-0"));
}

TEST(SchemaDecimal, EqualValuesShareOneKey) {
    struct Case {
        const char* a;
        const char* b;
    };
    for (auto [a, b] : {Case{"1", "1.0"}, Case{"1", "10e-1"}, Case{"0", "-0.0"}, Case{"100", "1e2"},
                        Case{"0.0001", "1E-4"}, Case{"-12.5000", "-125e-1"}}) {
        EXPECT_EQ(d(a).key(), d(b).key()) << a << " " << b;
        EXPECT_TRUE(d(a) == d(b)) << a << " " << b;
    }
    EXPECT_NE(d("1").key(), d("-1").key());
    EXPECT_NE(d("1").key(), d("10").key());
}

TEST(SchemaDecimal, OrdersByValue) {
    // Each text is smaller than the next.
    const char* ascending[] = {"-1e400", "-9.727837981879871e+26", "-18446744073709551616", "-1.5", "-1", "-0.0001", "0",
                               "1e-400", "0.0001", "0.30000000000000004", "1", "1.0000000000000000001", "2", "10",
                               "18446744073709551615", "18446744073709551616", "9.727837981879871e+26", "1e400"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(d(ascending[i]) < d(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(d(ascending[i + 1]) > d(ascending[i])) << ascending[i + 1] << " > " << ascending[i];
    }
}

TEST(SchemaDecimal, IntegerAndCount) {
    EXPECT_TRUE(d("1.0").isInteger());
    EXPECT_TRUE(d("1e400").isInteger());
    EXPECT_TRUE(d("-0.0").isInteger());
    EXPECT_FALSE(d("1.5").isInteger());
    EXPECT_FALSE(d("1e-400").isInteger());
    EXPECT_EQ(d("2.0").toCount(), 2u);
    EXPECT_EQ(d("0").toCount(), 0u);
    EXPECT_EQ(d("18446744073709551615").toCount(), UINT64_MAX);
    EXPECT_EQ(d("18446744073709551616").toCount(), UINT64_MAX);
    EXPECT_EQ(d("1e400").toCount(), UINT64_MAX);
    EXPECT_FALSE(d("-1").toCount());
    EXPECT_FALSE(d("1.5").toCount());
}

TEST(SchemaDecimal, MultipleOfIsExact) {
    struct Case {
        const char* value;
        const char* divisor;
        bool multiple;
    };
    const Case cases[] = {
        {"0.0075", "0.0001", true},  {"0.00751", "0.0001", false}, {"4.5", "1.5", true},
        {"35", "1.5", false},        {"0.3", "0.1", true},         {"19.99", "0.01", true},
        {"1e308", "0.5", true},      {"1e308", "0.123456789", false}, {"12391239123", "1e-8", true},
        {"0", "7", true},            {"-21", "7", true},           {"22", "7", false},
        {"1e400", "2", true},        {"1e-400", "1e-400", true},   {"3e-400", "2e-400", false},
        {"10", "4", false},          {"100", "4", true},           {"1e2", "8", false},
        {"1000", "8", true},         {"2.5", "1.25", true},        {"1", "3", false},
        // Divisors beyond 64 bits take the long-division path.
        {"123456789012345678901234567890", "1234567890123456789012345", false},
        {"246913578024691357802469135780", "123456789012345678901234567890", true},
        {"24691357802469135780246913578e1", "12345678901234567890123456789", true},
    };
    for (const Case& c : cases) {
        auto divisor = Divisor::make(d(c.divisor));
        ASSERT_TRUE(divisor) << c.divisor;
        EXPECT_EQ(divisor->divides(d(c.value)), c.multiple) << c.value << " multipleOf " << c.divisor;
    }
    EXPECT_FALSE(Divisor::make(d("0")));
    EXPECT_FALSE(Divisor::make(d("-2")));
}

}  // namespace
}  // namespace nimbra::jsonschema
