// Lenient number reading of JSON values.
#include "protocol/number_of.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace nimbra::protocol {

namespace {

// The number of a decimal text: a whole number within 64 bits exactly, else
// its double (an overflow gives an infinity of its sign, an underflow 0);
// nothing when the text is not a number.
struct parsedNumber {
    bool integral = false;
    int64_t integer = 0;
    double real = 0;
};

std::optional<parsedNumber> parseNumber(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    parsedNumber out;
    int64_t n = 0;
    if (auto [p, ec] = std::from_chars(begin, end, n); ec == std::errc() && p == end) {
        out.integral = true;
        out.integer = n;
        out.real = static_cast<double>(n);
        return out;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(begin, end, d);
    if (p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        const auto exponent = text.find_first_of("eE");
        const bool underflow = exponent != std::string::npos && exponent + 1 < text.size() && text[exponent + 1] == '-';
        const bool negative = !text.empty() && text[0] == '-';
        d = underflow ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
    }
    out.real = d;
    return out;
}

}  // namespace

int64_t TruncatedInteger(const Value* value) {
    if (value == nullptr || !value->isNumber()) return 0;
    auto parsed = parseNumber(value->number().text);
    if (!parsed) return 0;
    if (parsed->integral) return parsed->integer;
    const double d = parsed->real;
    // 2^63 is the first double beyond the signed range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
}

double DoubleOrZero(const Value* value) {
    if (value == nullptr || !value->isNumber()) return 0;
    auto parsed = parseNumber(value->number().text);
    return parsed ? parsed->real : 0;
}

}  // namespace nimbra::protocol
