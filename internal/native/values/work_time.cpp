// The UTC time text of the work history and the receipts.
#include "native/values/work_time.h"

namespace nimbra::native {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
    if (at + n > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

int daysIn(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool validWorkTime(std::string_view t) {
    if (t.empty()) return true;
    int year, month, day, hour, minute, second = 0;
    if (!digits(t, 0, 4, year) || t.size() < 17 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || t[10] != 'T' || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute))
        return false;
    std::size_t at = 16;
    if (t[at] == ':') {
        if (!digits(t, at + 1, 2, second)) return false;
        at += 3;
        if (at < t.size() && t[at] == '.') {
            std::size_t start = ++at;
            while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
            if (at == start) return false;
        }
    }
    if (at + 1 != t.size() || t[at] != 'Z') return false;
    return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month) && hour <= 23 && minute <= 59 &&
           second <= 59;
}

}  // namespace nimbra::native
