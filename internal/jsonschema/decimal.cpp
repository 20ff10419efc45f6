// Exact decimal numbers for the numeric keywords.
#include "jsonschema/decimal.h"

#include <algorithm>

namespace nimbra::jsonschema {

namespace {

constexpr int64_t kExponentLimit = 1'000'000'000'000'000;  // 10^15

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Remainder of a decimal digit string divided by a small number.
unsigned remainderSmall(std::string_view digits, unsigned d) {
    unsigned r = 0;
    for (char c : digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % d;
    return r;
}

// Quotient of a decimal digit string divided by a small number, without leading zeros.
std::string quotientSmall(std::string_view digits, unsigned d) {
    std::string q;
    q.reserve(digits.size());
    unsigned r = 0;
    for (char c : digits) {
        r = r * 10 + static_cast<unsigned>(c - '0');
        unsigned digit = r / d;
        r %= d;
        if (!q.empty() || digit != 0) q.push_back(static_cast<char>('0' + digit));
    }
    return q;
}

// How often the prime f (2 or 5) divides digits, counting at most cap times;
// digits is left divided by the factors counted.
int64_t stripFactor(std::string& digits, unsigned f, int64_t cap) {
    int64_t n = 0;
    while (n < cap && !digits.empty() && remainderSmall(digits.substr(digits.size() - 1), f) == 0) {
        digits = quotientSmall(digits, f);
        ++n;
    }
    return n;
}

// Magnitude comparison of two digit strings without leading zeros.
int compareDigits(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a -= b for digit strings with a >= b; the result keeps no leading zeros.
void subtractDigits(std::string& a, std::string_view b) {
    int borrow = 0;
    std::size_t i = a.size();
    std::size_t j = b.size();
    while (i > 0) {
        --i;
        int d = (a[i] - '0') - borrow - (j > 0 ? (b[--j] - '0') : 0);
        borrow = d < 0 ? 1 : 0;
        a[i] = static_cast<char>('0' + (d + 10 * borrow));
    }
    std::size_t first = a.find_first_not_of('0');
    a.erase(0, first == std::string::npos ? a.size() : first);
}

// Whether the positive integer `divisor` (digit string) divides `value` (digit string).
bool dividesDigits(std::string_view value, std::string_view divisor) {
    if (divisor.size() <= 18) {
        uint64_t d = 0;
        for (char c : divisor) d = d * 10 + static_cast<uint64_t>(c - '0');
        if (d == 1) return true;
        uint64_t r = 0;
        for (char c : value) r = (r * 10 + static_cast<uint64_t>(c - '0')) % d;
        return r == 0;
    }
    // Long division by repeated subtraction: the remainder stays below
    // ten times the divisor, so each digit costs at most nine subtractions.
    std::string r;
    for (char c : value) {
        if (!r.empty() || c != '0') r.push_back(c);
        while (compareDigits(r, divisor) >= 0) subtractDigits(r, divisor);
    }
    return r.empty();
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view t) {
    std::size_t i = 0;
    Decimal d;
    if (i < t.size() && t[i] == '-') {
        d.negative_ = true;
        ++i;
    }
    std::size_t intStart = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    std::string_view intPart = t.substr(intStart, i - intStart);
    if (intPart.empty() || (intPart.size() > 1 && intPart[0] == '0')) return std::nullopt;
    std::string_view fracPart;
    if (i < t.size() && t[i] == '.') {
        std::size_t fracStart = ++i;
        while (i < t.size() && isDigit(t[i])) ++i;
        fracPart = t.substr(fracStart, i - fracStart);
        if (fracPart.empty()) return std::nullopt;
    }
    int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negExp = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negExp = t[i++] == '-';
        std::size_t expStart = i;
        while (i < t.size() && isDigit(t[i])) {
            exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), kExponentLimit);
            ++i;
        }
        if (i == expStart) return std::nullopt;
        if (negExp) exp = -exp;
    }
    if (i != t.size()) return std::nullopt;

    std::string digits;
    digits.reserve(intPart.size() + fracPart.size());
    digits.append(intPart);
    digits.append(fracPart);
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return Decimal{};  // zero, including -0
    std::size_t last = digits.find_last_not_of('0');
    int64_t trailing = static_cast<int64_t>(digits.size() - 1 - last);
    d.digits_ = digits.substr(first, last + 1 - first);
    d.exponent_ = exp - static_cast<int64_t>(fracPart.size()) + trailing;
    return d;
}

std::optional<uint64_t> Decimal::toCount() const {
    if (isZero()) return 0;
    if (negative_ || exponent_ < 0) return std::nullopt;
    if (static_cast<int64_t>(digits_.size()) + exponent_ > 20) return UINT64_MAX;
    unsigned __int128 v = 0;
    for (char c : digits_) v = v * 10 + static_cast<unsigned>(c - '0');
    for (int64_t k = 0; k < exponent_; ++k) v *= 10;
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

std::string Decimal::key() const {
    if (isZero()) return "0";
    return (negative_ ? "-" : "") + digits_ + "e" + std::to_string(exponent_);
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    std::strong_ordering magnitude = std::strong_ordering::equal;
    if (a.isZero() || b.isZero()) {
        magnitude = a.isZero() == b.isZero() ? std::strong_ordering::equal
                    : a.isZero()             ? std::strong_ordering::less
                                             : std::strong_ordering::greater;
    } else {
        // Position of the leading digit first, then the digits themselves:
        // without trailing zeros, a proper prefix is the smaller value.
        int64_t lead = a.exponent_ + static_cast<int64_t>(a.digits_.size());
        int64_t leadB = b.exponent_ + static_cast<int64_t>(b.digits_.size());
        if (lead != leadB)
            magnitude = lead <=> leadB;
        else
            magnitude = a.digits_.compare(b.digits_) <=> 0;
    }
    if (!a.negative_) return magnitude;
    return 0 <=> magnitude;
}

std::optional<Divisor> Divisor::make(const Decimal& value) {
    if (value.isZero() || value.negative()) return std::nullopt;
    Divisor d;
    d.exponent_ = value.exponent();
    d.rest_ = value.digits();
    d.twos_ = stripFactor(d.rest_, 2, INT64_MAX);
    d.fives_ = stripFactor(d.rest_, 5, INT64_MAX);
    return d;
}

// value / divisor = (A / (2^t 5^f R)) × 10^e with e the exponent difference.
// With e < 0 that needs 10^-e to divide A, which has no trailing zero. With
// e >= 0, R (coprime to 10) must divide A, and the powers of 2 and 5 that
// 10^e does not cover must come from A itself.
bool Divisor::divides(const Decimal& value) const {
    if (value.isZero()) return true;
    int64_t e = value.exponent() - exponent_;
    if (e < 0) return false;
    if (!dividesDigits(value.digits(), rest_)) return false;
    if (twos_ > e || fives_ > e) {
        std::string a = value.digits();
        if (twos_ > e && stripFactor(a, 2, twos_ - e) < twos_ - e) return false;
        a = value.digits();
        if (fives_ > e && stripFactor(a, 5, fives_ - e) < fives_ - e) return false;
    }
    return true;
}

}  // namespace nimbra::jsonschema
