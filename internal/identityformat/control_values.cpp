// Value rules of the identity checks: numbers, truthiness, UUIDs, Date times, public keys.
#include "identityformat/control_values.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "protocol/ordered.h"

namespace nimbra::identityformat {

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;
constexpr double kMaxTimeMillis = 8.64e15;
constexpr int64_t kDayMillis = 86'400'000;

// The double value of a number text the way a JSON reader in ECMAScript gets
// it: an overflow is an infinity, an underflow a zero.
double numberValue(const std::string& text) {
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc()) return d;
    if (ec == std::errc::result_out_of_range) {
        const bool negative = !text.empty() && text[0] == '-';
        if (protocol::CanonicalNumber(text)) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    return std::nan("");
}

int daysInMonth(int64_t y, int64_t m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// Reads exactly n ASCII digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int64_t& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// YYYY-MM-DD at the start of text; the days since the epoch.
bool readDate(std::string_view text, int64_t& days) {
    int64_t y = 0, m = 0, d = 0;
    if (text.size() < 10 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, m) || text[7] != '-' ||
        !digits(text, 8, 2, d))
        return false;
    if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return false;
    days = daysFromCivil(y, m, d);
    return true;
}

// An RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or
// +HH:MM / -HH:MM. The fraction is cut (not rounded) to milliseconds.
bool readDateTime(std::string_view text, int64_t& ms) {
    int64_t days = 0, hh = 0, mm = 0, ss = 0;
    if (!readDate(text, days) || text.size() < 19 || text[10] != 'T' || !digits(text, 11, 2, hh) || text[13] != ':' ||
        !digits(text, 14, 2, mm) || text[16] != ':' || !digits(text, 17, 2, ss))
        return false;
    if (hh > 23 || mm > 59 || ss > 59) return false;
    std::size_t pos = 19;
    int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t start = ++pos;
        int taken = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (taken < 3) {
                fraction = fraction * 10 + (text[pos] - '0');
                ++taken;
            }
            ++pos;
        }
        if (pos == start) return false;
        while (taken++ < 3) fraction *= 10;
    }
    int64_t offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int64_t oh = 0, om = 0;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return false;
        offset = (oh * 60 + om) * 60'000 * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return false;
    }
    if (pos != text.size()) return false;
    ms = days * kDayMillis + ((hh * 60 + mm) * 60 + ss) * 1000 + fraction - offset;
    return true;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenSSLFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

fault::Error ControlChainInvalid() {
    return fault::Error::plain(std::string(kControlChainInvalid));
}

const fault::Error& ErrControlChainSignatureInvalid() {
    static const fault::Error& error =
        *new fault::Error(fault::Error::plain(std::string(kControlChainSignatureInvalid)));
    return error;
}

bool IsControlChainSignatureInvalid(const fault::Error& error) {
    return error == ErrControlChainSignatureInvalid();
}

Result<protocol::Value> connectionObject(std::string_view bytes) {
    if (!protocol::ValidUtf8(bytes)) return std::unexpected(ControlChainInvalid());
    auto value = protocol::Parse(bytes);
    if (!value || !value->isObject()) return std::unexpected(ControlChainInvalid());
    return std::move(*value);
}

bool connectionSafeInteger(const protocol::Value& value) {
    if (!value.isNumber()) return false;
    const double d = numberValue(value.number().text);
    return d >= 0 && d <= kMaxSafeInteger && std::trunc(d) == d;
}

double integer(const protocol::Value& value) {
    if (!value.isNumber()) return 0;
    const double d = std::trunc(numberValue(value.number().text));
    return std::isnan(d) ? 0 : d;
}

bool numberEqual(const protocol::Value& value, int64_t n) {
    return connectionSafeInteger(value) && integer(value) == static_cast<double>(n);
}

bool controlTruthy(const protocol::Value* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case protocol::Value::Kind::Null:
            return false;
        case protocol::Value::Kind::Bool:
            return value->asBool();
        case protocol::Value::Kind::Number: {
            const double d = numberValue(value->number().text);
            return d != 0 && !std::isnan(d);
        }
        case protocol::Value::Kind::String:
            return !value->string().empty();
        case protocol::Value::Kind::Units:
            return !value->units().empty();
        default:
            return true;
    }
}

bool controlUUID(const protocol::Value& value) {
    if (!value.isString()) return false;
    const std::string& t = value.string();
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

Result<std::string> controlAcceptedAt(const protocol::Value* value) {
    if (value == nullptr) return formatMillisUTC(0);
    switch (value->kind()) {
        case protocol::Value::Kind::Null:
            return formatMillisUTC(0);
        case protocol::Value::Kind::Bool:
            return formatMillisUTC(value->asBool() ? 1 : 0);
        case protocol::Value::Kind::Number: {
            const double d = numberValue(value->number().text);
            if (!std::isfinite(d) || std::fabs(d) > kMaxTimeMillis) return std::unexpected(ControlChainInvalid());
            return formatMillisUTC(static_cast<int64_t>(std::trunc(d)));
        }
        case protocol::Value::Kind::String: {
            const std::string& text = value->string();
            int64_t days = 0, ms = 0;
            if (text.size() == 10 && readDate(text, days)) return formatMillisUTC(days * kDayMillis);
            if (readDateTime(text, ms) && std::fabs(static_cast<double>(ms)) <= kMaxTimeMillis)
                return formatMillisUTC(ms);
            return std::unexpected(ControlChainInvalid());
        }
        default:
            return std::unexpected(ControlChainInvalid());
    }
}

std::string formatMillisUTC(int64_t ms) {
    int64_t days = ms / kDayMillis, rest = ms % kDayMillis;
    if (rest < 0) {
        rest += kDayMillis;
        --days;
    }
    int64_t y = 0, m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[64];
    const int hh = static_cast<int>(rest / 3'600'000), mi = static_cast<int>(rest / 60'000 % 60);
    const int ss = static_cast<int>(rest / 1000 % 60), milli = static_cast<int>(rest % 1000);
    if (y >= 0 && y <= 9999)
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02d:%02d:%02d.%03dZ", static_cast<long long>(y),
                      static_cast<long long>(m), static_cast<long long>(d), hh, mi, ss, milli);
    else
        std::snprintf(buf, sizeof buf, "%c%06lld-%02lld-%02lldT%02d:%02d:%02d.%03dZ", y < 0 ? '-' : '+',
                      static_cast<long long>(y < 0 ? -y : y), static_cast<long long>(m), static_cast<long long>(d), hh,
                      mi, ss, milli);
    return buf;
}

Result<PublicKey> connectionPublicPEM(std::string_view text) {
    auto refuse = [] {
        ERR_clear_error();
        return std::unexpected(ControlChainInvalid());
    };
    if (text.size() > INT_MAX) return refuse();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return refuse();
    // The reader skips text before the first block and consumes the one line
    // break after its end line; whatever it leaves unread follows the block.
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawDer = nullptr;
    long size = 0;
    if (PEM_read_bio_ex(bio.get(), &rawName, &rawHeader, &rawDer, &size, 0) != 1) return refuse();
    std::unique_ptr<char, OpenSSLFree> name(rawName), header(rawHeader);
    std::unique_ptr<unsigned char, OpenSSLFree> der(rawDer);
    if (std::strcmp(name.get(), "PUBLIC KEY") != 0 || BIO_pending(bio.get()) != 0) return refuse();
    if (size >= 0)
        if (auto minimal = MinimalPublicKeyDer(std::span(der.get(), static_cast<std::size_t>(size)))) return *minimal;
    const unsigned char* p = der.get();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, size));
    if (!pkey || p != der.get() + size || !EVP_PKEY_is_a(pkey.get(), "ED25519")) return refuse();
    PublicKey key{};
    std::size_t keySize = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &keySize) != 1 || keySize != key.size()) return refuse();
    return key;
}

bool connectionCanonicalPublic(std::string_view text) {
    auto key = connectionPublicPEM(text);
    if (!key) return false;
    auto canonical = PublicPEM(*key);
    return canonical && *canonical == text;
}

}  // namespace nimbra::identityformat
