// Exact decimal numbers for the numeric keywords: comparison and divisibility
// are computed on the decimal text, so 0.0001 and 1e400 behave as written.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbra::jsonschema {

// A finite decimal value: digits × 10^exponent, normalised so that equal
// values have equal representations (1, 1.0 and 10e-1 are the same Decimal).
// Exponents beyond ±10^15 are clamped; no real document gets near that.
class Decimal {
public:
    // Parses a JSON number text; nullopt when the text is not one.
    static std::optional<Decimal> parse(std::string_view text);

    bool isZero() const { return digits_.empty(); }
    bool negative() const { return negative_; }
    // True when the value has no fractional part.
    bool isInteger() const { return digits_.empty() || exponent_ >= 0; }
    // The value as a count (a non-negative integer), saturating at UINT64_MAX;
    // nullopt for a negative value or one with a fractional part.
    std::optional<uint64_t> toCount() const;
    // Text that is equal for exactly the equal values: "0" or [-]digits "e" exponent.
    std::string key() const;

    const std::string& digits() const { return digits_; }
    int64_t exponent() const { return exponent_; }

    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
    friend bool operator==(const Decimal& a, const Decimal& b) = default;

private:
    bool negative_ = false;
    std::string digits_;    // significant digits without leading or trailing zeros; empty for zero
    int64_t exponent_ = 0;  // power of ten applied to digits_
};

// A positive multipleOf divisor, split once into 2^twos × 5^fives × rest so
// that each test is a divisibility check on the instance's digits.
class Divisor {
public:
    // Nullopt unless value is greater than zero.
    static std::optional<Divisor> make(const Decimal& value);

    // Whether value is an integer multiple of the divisor.
    bool divides(const Decimal& value) const;

private:
    int64_t exponent_ = 0;
    int64_t twos_ = 0;
    int64_t fives_ = 0;
    std::string rest_;  // the divisor's digits with every factor 2 and 5 removed
};

}  // namespace nimbra::jsonschema
