// The account address check.
#include "native/identity/identity_linking.h"

namespace nimbra::native {

namespace {

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool nativeAccountURL(const protocol::Value& value) {
    if (!value.isString()) return false;
    const std::string& text = value.string();
    if (text.empty() || !asciiLetter(text[0])) return false;
    std::size_t colon = 1;
    while (colon < text.size() && (asciiLetter(text[colon]) || (text[colon] >= '0' && text[colon] <= '9') ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = protocol::decodeUtf8(text, i);
        if (cp <= 0x20 || cp == 0x7F || (cp == 0xFFFD && i - at == 1)) return false;
    }
    return true;
}

}  // namespace nimbra::native
