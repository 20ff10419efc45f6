// Credential redaction over JSON values, with RE2 patterns so that any text is
// scanned in linear time.
#include "localdata/redaction.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "jstext/jstext.h"
#include "protocol/ordered.h"

namespace nimbra::localdata {

namespace {

using protocol::Value;
using re2::RE2;
using re2::StringPiece;

// Each pattern is built once and never destroyed, so threads still running
// at exit can match safely.
const RE2& compile(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    // Room for the lazy DFA on multi-megabyte texts, so it does not fall back
    // to the slower (still linear) NFA.
    options.set_max_mem(int64_t{64} << 20);
    const RE2* re = new RE2(pattern, options);
    if (!re->ok()) {
        std::fprintf(stderr, "redaction pattern does not compile: %s\n", re->error().c_str());
        std::abort();
    }
    return *re;
}

std::string withSpace(std::string pattern) {
    // "WS" inside a class stands for the white-space set.
    for (std::size_t at = pattern.find("WS"); at != std::string::npos; at = pattern.find("WS", at))
        pattern.replace(at, 2, kWhiteSpaceClass);
    return pattern;
}

// Member names whose value is a credential whatever it holds (compared
// after removing '-', '_' and white space, letter case ignored).
const RE2& credentialName() {
    static const RE2& re = compile(
        "(?i)^(?:password|passwd|pwd|passphrase|secret|clientsecret|apikey|accesskey|secretaccesskey|accesskeyid|"
        "accesstoken|refreshtoken|idtoken|token|authorization|proxyauthorization|cookie|setcookie|privatekey|"
        "privatekeypem|credentials|credential|env|processenv|environmentvariables)$");
    return re;
}

// A private-key PEM block up to its end marker, or to the end of the text.
std::string privateKeyBlockText() {
    return "-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----(?s:.*?)(?:-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----|\\z)";
}

const RE2& privateKeyBlock() {
    static const RE2& re = compile(privateKeyBlockText());
    return re;
}

// Bearer and Basic credentials and the well-known prefixed API tokens.
std::string bearerLikeText() {
    return withSpace(
        "\\b(?:Bearer[WS]+[A-Za-z0-9_.~+/-]{8,}=*"
        "|Basic[WS]+[A-Za-z0-9+/]{8,}={0,2}"
        "|github_pat_[A-Za-z0-9_]{10,}"
        "|gh[pousr]_[A-Za-z0-9]{20,}"
        "|sk-(?:proj-|ant-)?[A-Za-z0-9_-]{16,}"
        "|xox[baprs]-[A-Za-z0-9-]{12,}"
        "|AKIA[A-Z0-9]{16})\\b");
}

const RE2& bearerLike() {
    static const RE2& re = compile(bearerLikeText());
    return re;
}

// The value forms after a key: a quoted text on one line, or a bare run.
constexpr std::string_view kKeyedValue = "(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^WS,;\"']+)";

std::string assignmentText() {
    return withSpace(
        "(?i)([\"']?(?:password|passwd|passphrase|密码|口令|私钥|api[ _-]?key|secret[ _-]?access[ _-]?key|"
        "client[ _-]?secret|access[ _-]?token|refresh[ _-]?token)[\"']?[WS]*(?:[:=：]|\\bis\\b)[WS]*)" +
        std::string(kKeyedValue));
}

const RE2& assignment() {
    static const RE2& re = compile(assignmentText());
    return re;
}

std::string urlCredentialsText() {
    return withSpace("(?i)\\b([a-z][a-z0-9+.-]*://)[^WS/@:]+:[^WS/@]+@");
}

const RE2& urlCredentials() {
    static const RE2& re = compile(urlCredentialsText());
    return re;
}

std::string commandLineFlagText() {
    return withSpace("(?i)((?:--api-key|--password|--passwd|--token|--client-secret|--private-key)(?:=|[WS]+))" +
                     std::string(kKeyedValue));
}

const RE2& commandLineFlag() {
    static const RE2& re = compile(commandLineFlagText());
    return re;
}

std::string queryParameterText() {
    return withSpace("(?i)([?&](?:token|key|api[_-]?key|access[_-]?token|client[_-]?secret)=)([^WS&#]+)");
}

const RE2& queryParameter() {
    static const RE2& re = compile(queryParameterText());
    return re;
}

// Whether any pattern of redactText matches somewhere in text, told by one
// pass of their combined automaton instead of one pass for each. A text none
// of them matches is left as it is: each step of redactText changes the text
// only where its pattern matches. Answers true when the automaton could not
// tell (out of memory), so that every pattern then runs on its own.
bool mayHoldCredentialText(std::string_view text) {
    static const RE2::Set* set = [] {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_max_mem(int64_t{64} << 20);
        auto* all = new RE2::Set(options, RE2::UNANCHORED);
        for (const std::string& pattern : {privateKeyBlockText(), bearerLikeText(), assignmentText(),
                                           urlCredentialsText(), commandLineFlagText(), queryParameterText()}) {
            std::string error;
            if (all->Add(pattern, &error) < 0) {
                std::fprintf(stderr, "redaction pattern does not compile: %s\n", error.c_str());
                std::abort();
            }
        }
        if (!all->Compile()) {
            std::fprintf(stderr, "redaction patterns do not compile together\n");
            std::abort();
        }
        return all;
    }();
    RE2::Set::ErrorInfo info{};
    if (set->Match(StringPiece(text.data(), text.size()), nullptr, &info)) return true;
    return info.kind != RE2::Set::kNoError;
}

const RE2& inlineBinary() {
    static const RE2& re = compile("(?i)^data:[^,]*;base64,");
    return re;
}

// Rewrites every match of the pattern, left to right. rewrite appends the
// replacement of one match (its submatches given) and answers whether it
// differs from the match; a match it keeps may move the next search back to
// `resume` (at most the match's end, after its start), so that a shorter
// match inside it is still found. Answers whether anything changed. The new
// text is built in scratch and swapped in, so a long text reuses two buffers.
template <class Rewrite>
bool rewriteAll(const RE2& re, std::string& text, std::string& scratch, Rewrite rewrite) {
    constexpr int kGroups = 3;
    const int groups = std::min(re.NumberOfCapturingGroups() + 1, kGroups);
    std::array<StringPiece, kGroups> m;
    const StringPiece input(text);
    std::string& out = scratch;
    out.clear();
    std::size_t pos = 0, copied = 0;
    bool changed = false;
    while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), groups)) {
        const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
        const std::size_t end = start + m[0].size();
        if (out.capacity() < text.size()) out.reserve(text.size() + text.size() / 8);
        out.append(text, copied, start - copied);
        copied = start;
        const std::size_t before = out.size();
        std::size_t resume = end;
        if (rewrite(m, out, resume)) {
            changed = true;
            copied = end;
            pos = end > start ? end : end + 1;
        } else {
            // The kept match is copied with the text that follows it.
            out.resize(before);
            pos = resume > start && resume <= end ? resume : (end > start ? end : end + 1);
        }
    }
    if (!changed) return false;
    out.append(text, copied, std::string::npos);
    std::swap(text, out);
    return true;
}

// The value of a keyed match is already the marker.
bool alreadyExcluded(std::string_view text, const std::array<StringPiece, 3>& m) {
    const StringPiece key = m[1], value = m[2];
    const std::size_t afterKey = static_cast<std::size_t>(key.data() - text.data()) + key.size();
    if (text.substr(afterKey).starts_with(kCredentialMarker)) return true;
    std::string_view trimmed(value.data(), value.size());
    while (!trimmed.empty() && (trimmed.front() == '"' || trimmed.front() == '\'')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == '"' || trimmed.back() == '\'')) trimmed.remove_suffix(1);
    return trimmed == kCredentialMarker;
}

// A keyed match becomes its key part and the marker, unless its value is
// already the marker. keep may leave a match to a later rule; the search then
// goes on right after the match's key part.
template <class Keep>
bool replaceKeyed(const RE2& re, std::string& text, std::string& scratch, Keep keep) {
    return rewriteAll(re, text, scratch,
                      [&](const std::array<StringPiece, 3>& m, std::string& out, std::size_t& resume) {
                          const StringPiece key = m[1];
                          if (alreadyExcluded(text, m)) return false;
                          if (keep(static_cast<std::size_t>(m[0].data() - text.data()))) {
                              resume = static_cast<std::size_t>(key.data() - text.data()) + key.size();
                              return false;
                          }
                          out.append(key.data(), key.size());
                          out += kCredentialMarker;
                          return true;
                      });
}

bool replaceKeyed(const RE2& re, std::string& text, std::string& scratch) {
    return replaceKeyed(re, text, scratch, [](std::size_t) { return false; });
}

bool replaceWhole(const RE2& re, std::string& text, std::string& scratch) {
    return rewriteAll(re, text, scratch, [](const std::array<StringPiece, 3>&, std::string& out, std::size_t&) {
        out += kCredentialMarker;
        return true;
    });
}

bool isWhiteSpace(char32_t c) {
    return c <= 0xFFFF && jstext::IsSpace(static_cast<char16_t>(c));
}

// A name that paths show as it is: a letter or '_', then up to 63 letters,
// digits, '_' or '-'.
bool safeFieldName(std::string_view name) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (name.empty() || name.size() > 64 || !letter(name[0])) return false;
    for (char c : name.substr(1))
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
    return true;
}

bool isCredentialName(std::string_view name) {
    std::string normalised;
    normalised.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t at = i;
        const char32_t c = protocol::decodeUtf8(name, i);
        if (c == '-' || c == '_' || isWhiteSpace(c)) continue;
        normalised.append(name.substr(at, i - at));
    }
    return RE2::FullMatch(normalised, credentialName());
}

bool truthy(const Value* v) {
    if (v == nullptr) return false;
    switch (v->kind()) {
        case Value::Kind::Null:
            return false;
        case Value::Kind::Bool:
            return v->asBool();
        case Value::Kind::Number: {
            auto text = protocol::CanonicalNumber(v->number().text);
            return !text || *text != "0";
        }
        case Value::Kind::String:
            return !v->string().empty();
        case Value::Kind::Units:
            return !v->units().empty();
        default:
            return true;
    }
}

bool isMarker(const Value& v) {
    return v.isString() && v.string() == kCredentialMarker;
}

class Walker {
public:
    explicit Walker(std::vector<Exclusion>& exclusions) : exclusions_(exclusions) {}

    Value walk(const Value& value, std::string& path, int depth) {
        if (depth > kMaxRedactionDepth) return exclude(path, kDepthLimit, kDepthLimitMarker);
        switch (value.kind()) {
            case Value::Kind::Array: {
                protocol::Array out;
                out.reserve(value.array().size());
                const std::size_t base = path.size();
                for (std::size_t i = 0; i < value.array().size(); ++i) {
                    path += '[';
                    path += std::to_string(i);
                    path += ']';
                    out.push_back(walk(value.array()[i], path, depth + 1));
                    path.resize(base);
                }
                return Value(std::move(out));
            }
            case Value::Kind::String:
                return text(value.string(), path);
            case Value::Kind::Units:
                return text(protocol::fromUtf16(value.units()), path);
            case Value::Kind::Object:
            case Value::Kind::Ordered:
                return object(value, path, depth);
            default:
                return value;
        }
    }

private:
    Value exclude(const std::string& path, std::string_view kind, std::string_view marker) {
        exclusions_.push_back(Exclusion{path, std::string(kind)});
        return Value(marker);
    }

    Value object(const Value& value, std::string& path, int depth) {
        // A JSON Web Key with private material goes as a whole.
        if (truthy(value.find("kty")) && (value.find("d") != nullptr || value.find("k") != nullptr))
            return exclude(path, kCredential, kCredentialMarker);
        std::vector<std::string> names;
        if (value.isOrdered()) {
            names = value.ordered().insertionOrder();
        } else {
            for (const auto& [name, _] : value.object()) names.push_back(name);
        }
        protocol::OrderedObject out;
        const std::size_t base = path.size();
        for (const std::string& name : names) {
            const Value& member = *value.find(name);
            path += '.';
            path += safeFieldName(name) ? std::string_view(name) : std::string_view("[field]");
            if (isCredentialName(name) && !isMarker(member))
                out.set(name, exclude(path, kCredential, kCredentialMarker));
            else
                out.set(name, walk(member, path, depth + 1));
            path.resize(base);
        }
        return Value(std::move(out));
    }

    Value text(const std::string& original, const std::string& path) {
        bool replaced = false;
        std::string result = redactText(original, replaced);
        if (replaced) exclusions_.push_back(Exclusion{path, std::string(kCredential)});
        if (RE2::PartialMatch(result, inlineBinary())) return exclude(path, kInlineBinary, kInlineBinaryMarker);
        return Value(std::move(result));
    }

    std::vector<Exclusion>& exclusions_;
};

// Whether Walker would exclude a credential somewhere in value, found without
// building the redacted copy and stopping at the first one.
bool holdsCredential(const Value& value, int depth) {
    if (depth > kMaxRedactionDepth) return false;
    switch (value.kind()) {
        case Value::Kind::Array:
            for (const Value& item : value.array())
                if (holdsCredential(item, depth + 1)) return true;
            return false;
        case Value::Kind::String: {
            bool replaced = false;
            redactText(value.string(), replaced);
            return replaced;
        }
        case Value::Kind::Units: {
            bool replaced = false;
            redactText(protocol::fromUtf16(value.units()), replaced);
            return replaced;
        }
        case Value::Kind::Object:
        case Value::Kind::Ordered: {
            if (truthy(value.find("kty")) && (value.find("d") != nullptr || value.find("k") != nullptr)) return true;
            auto member = [&](const std::string& name, const Value& v) {
                return (isCredentialName(name) && !isMarker(v)) || holdsCredential(v, depth + 1);
            };
            // Whether any member holds one does not depend on their order.
            const protocol::Object& members = value.isOrdered() ? value.ordered().values() : value.object();
            for (const auto& [name, v] : members)
                if (member(name, v)) return true;
            return false;
        }
        default:
            return false;
    }
}

// Whether Parse of the value's Encode gives a value that holdsCredential
// answers the same for, and cannot refuse it: Parse changes only the order of
// members and the text of numbers, which the check does not depend on, as
// long as every text is well-formed UTF-8 (Encode writes a bad byte as
// U+FFFD), no text is UTF-16 units (Parse replaces an unpaired surrogate), no
// number lies beyond the double range (Parse refuses it) and the nesting
// stays well within the reader's limit. Values nested deeper than that are
// left to the parsed copy, so the walk here is bounded too.
bool readsBackAsItself(const Value& value, int depth) {
    if (depth > kMaxRedactionDepth + 16) return false;
    switch (value.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Bool:
            return true;
        case Value::Kind::Number:
            return protocol::CanonicalNumber(value.number().text).has_value();
        case Value::Kind::String:
            return protocol::ValidUtf8(value.string());
        case Value::Kind::Array:
            for (const Value& item : value.array())
                if (!readsBackAsItself(item, depth + 1)) return false;
            return true;
        case Value::Kind::Object:
        case Value::Kind::Ordered:
            for (const auto& [name, member] : value.isOrdered() ? value.ordered().values() : value.object())
                if (!protocol::ValidUtf8(name) || !readsBackAsItself(member, depth + 1)) return false;
            return true;
        default:
            return false;
    }
}

// Numbers to their ECMAScript text, objects to index names first.
Result<Value> normalise(Value value) {
    switch (value.kind()) {
        case Value::Kind::Number:
            return Value(protocol::Number{TRY(protocol::CanonicalNumber(value.number().text))});
        case Value::Kind::Array:
            for (Value& item : value.array()) item = TRY(normalise(std::move(item)));
            return value;
        case Value::Kind::Ordered: {
            protocol::OrderedObject& in = value.ordered();
            protocol::OrderedObject out;
            for (const std::string& key : in.keys()) out.set(key, TRY(normalise(std::move(*in.find(key)))));
            return Value(std::move(out));
        }
        default:
            return value;
    }
}

}  // namespace

namespace detail {

std::string restoreLineSeparators(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\') {
            out += json[i];
            continue;
        }
        const std::string_view rest = json.substr(i);
        if (rest.starts_with("\\u2028") || rest.starts_with("\\u2029")) {
            out += rest[5] == '8' ? "\xE2\x80\xA8" : "\xE2\x80\xA9";
            i += 5;
            continue;
        }
        out += json[i];
        if (i + 1 < json.size()) out += json[++i];
    }
    return out;
}

}  // namespace detail

std::string redactText(std::string_view text, bool& replaced) {
    replaced = false;
    if (!mayHoldCredentialText(text)) return std::string(text);
    std::string result(text), scratch;
    replaced |= replaceWhole(privateKeyBlock(), result, scratch);
    replaced |= replaceWhole(bearerLike(), result, scratch);
    // An assignment whose key directly follows the '?' or '&' of a query
    // parameter is left to the query rule: its bare value would run on over
    // '&' and swallow the rest of the query string.
    replaced |= replaceKeyed(assignment(), result, scratch, [&](std::size_t start) {
        if (start == 0 || (result[start - 1] != '?' && result[start - 1] != '&')) return false;
        return queryParameter().Match(result, start - 1, result.size(), RE2::ANCHOR_START, nullptr, 0);
    });
    replaced |= rewriteAll(urlCredentials(), result, scratch,
                           [](const std::array<StringPiece, 3>& m, std::string& out, std::size_t&) {
                               out.append(m[1].data(), m[1].size());
                               out += kCredentialMarker;
                               out += '@';
                               return true;
                           });
    replaced |= replaceKeyed(commandLineFlag(), result, scratch);
    replaced |= replaceKeyed(queryParameter(), result, scratch);
    return result;
}

Result<Value> Parse(std::string_view bytes) {
    auto value = protocol::DecodeOrdered(bytes);
    if (!value) {
        if (value.error().message() == protocol::kOrderedTrailingData) return failPlain(std::string(kInvalidJSON));
        return std::unexpected(std::move(value).error());
    }
    return normalise(std::move(*value));
}

Result<Redaction> RedactJSON(std::string_view bytes) {
    const Value value = TRY(Parse(bytes));
    Redaction out;
    std::string path = "$";
    out.value = Walker(out.exclusions).walk(value, path, 0);
    return out;
}

Result<bool> ContainsCredentialJSON(std::string_view bytes) {
    const Value value = TRY(Parse(bytes));
    return holdsCredential(value, 0);
}

Result<bool> ContainsCredential(const Value& value) {
    // A value that reads back as itself has an encoding too (its numbers are
    // in range, it holds no raw text), so only the other values need one.
    if (readsBackAsItself(value, 0)) return holdsCredential(value, 0);
    return ContainsCredentialJSON(TRY(localdata::Encode(value)));
}

}  // namespace nimbra::localdata
