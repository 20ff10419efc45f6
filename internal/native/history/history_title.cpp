// Work titles from prompts: white space folded, a cut on a word boundary.
#include "native/history/history_title.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "protocol/json.h"

namespace nimbra::native {

namespace {

constexpr char16_t kEllipsis = u'\u2026';

// Runs of white space as one space, without white space at either end.
std::u16string folded(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    bool space = false;
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c;
        std::size_t start = i;
        U16_NEXT(text.data(), i, text.size(), c);
        if (u_isUWhiteSpace(c)) {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(u' ');
        space = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

// The last word boundary at or before `limit`, above 0; 0 when there is none.
std::size_t boundaryBefore(const std::u16string& text, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> words(
        ubrk_open(UBRK_WORD, "", reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                  &status),
        &ubrk_close);
    if (U_FAILURE(status) || !words) return 0;
    int32_t at = ubrk_preceding(words.get(), static_cast<int32_t>(limit) + 1);
    return at == UBRK_DONE || at < 0 ? 0 : static_cast<std::size_t>(at);
}

}  // namespace

std::string promptTitle(std::string_view prompt, std::size_t units) {
    std::u16string text = folded(protocol::toUtf16(prompt));
    if (text.size() <= units) return protocol::fromUtf16(text);
    if (units == 0) return "";
    const std::size_t room = units - 1;  // for the ellipsis
    std::size_t cut = boundaryBefore(text, room);
    while (cut > 0 && text[cut - 1] == u' ') --cut;
    if (cut == 0) {
        cut = room;
        if (cut > 0 && U16_IS_LEAD(text[cut - 1])) --cut;
    }
    text.resize(cut);
    text.push_back(kEllipsis);
    return protocol::fromUtf16(text);
}

}  // namespace nimbra::native
