// The selected-text screen: a length limit and one secret pattern.
#include "selectedtext/text.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "localdata/redaction.h"
#include "protocol/json.h"

namespace nimbra::selectedtext {

namespace {

// Written for the lower-cased copy; "WS" in a class is the white-space set.
const re2::RE2& secretPattern() {
    static const re2::RE2& re = []() -> const re2::RE2& {
        std::string pattern =
            "-----begin (?:[a-z0-9]+ )?private key-----"
            "|\\b(?:bearer[WS]+[a-z0-9_.~-]{16,}"
            "|github_pat_[a-z0-9_]+"
            "|gh[pousr]_[a-z0-9]{20,}"
            "|sk-(?:proj-)?[a-z0-9_-]{20,})"
            "|(?:password|api[_-]?key|access[_-]?token|client[_-]?secret)[WS]*[:=][WS]*[^WS]{8,}";
        for (std::size_t at = pattern.find("WS"); at != std::string::npos; at = pattern.find("WS", at))
            pattern.replace(at, 2, localdata::kWhiteSpaceClass);
        re2::RE2::Options options;
        options.set_log_errors(false);
        const re2::RE2* compiled = new re2::RE2(pattern, options);
        if (!compiled->ok()) {
            std::fprintf(stderr, "selected-text pattern does not compile: %s\n", compiled->error().c_str());
            std::abort();
        }
        return *compiled;
    }();
    return re;
}

}  // namespace

std::string regexUnits(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = protocol::decodeUtf8(text, i);
        if (c > 0xFFFF) {
            protocol::appendUtf8(out, 0xE000);
            protocol::appendUtf8(out, 0xE000);
        } else if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            protocol::appendUtf8(out, c);
        }
    }
    return out;
}

bool Valid(std::string_view text) {
    if (protocol::CodePointCount(text) > kMaxSelectedCodePoints) return false;
    return !re2::RE2::PartialMatch(regexUnits(text), secretPattern());
}

}  // namespace nimbra::selectedtext
