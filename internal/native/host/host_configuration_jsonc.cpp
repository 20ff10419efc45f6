// Editing JSON with comments by positions in a comment-free copy of the text.
#include "native/host/host_configuration_jsonc.h"

#include <algorithm>
#include <optional>

#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

fault::Error invalidText() { return hostConfigurationFailure("setup_opencode_config_invalid"); }

// The position just after the string whose opening quote is at pos, or npos
// when it does not end.
std::size_t stringEnd(std::string_view text, std::size_t pos) {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

std::size_t skipSpace(std::string_view text, std::size_t pos) {
    while (std::size_t n = hostSpace(text, pos)) pos += n;
    return pos;
}

bool onlySpace(std::string_view text) {
    std::size_t pos = skipSpace(text, 0);
    return pos >= text.size();
}

// The line break the text uses: that of its first line, else a line feed.
std::string_view lineBreak(std::string_view text) {
    auto lf = text.find('\n');
    return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

// The blanks and tabs that open the line holding pos.
std::string_view lineIndent(std::string_view text, std::size_t pos) {
    auto lf = text.substr(0, pos).rfind('\n');
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    std::size_t end = start;
    while (end < pos && (text[end] == ' ' || text[end] == '\t')) ++end;
    return text.substr(start, end - start);
}

// The comment-free text made strict JSON: trailing commas and ECMAScript
// white space become blanks, byte for byte.
std::string strictText(std::string clean) {
    std::size_t i = 0;
    while (i < clean.size()) {
        if (clean[i] == '"') {
            i = std::min(stringEnd(clean, i), clean.size());
            continue;
        }
        if (clean[i] == ',') {
            std::size_t next = skipSpace(clean, i + 1);
            if (next < clean.size() && (clean[next] == '}' || clean[next] == ']')) clean[i] = ' ';
            ++i;
            continue;
        }
        if (std::size_t width = hostSpace(clean, i)) {
            for (std::size_t j = 0; j < width; ++j) clean[i + j] = ' ';
            i += width;
            continue;
        }
        ++i;
    }
    return clean;
}

// The encoded value with each of its line breaks written as eol followed by indent.
std::string indented(std::string_view encoded, std::string_view eol, std::string_view indent) {
    std::string out;
    out.reserve(encoded.size());
    for (char c : encoded) {
        if (c != '\n') {
            out += c;
            continue;
        }
        out += eol;
        out += indent;
    }
    return out;
}

Result<std::string> setAt(std::string_view text, std::string_view clean, const std::vector<std::string>& path,
                          std::size_t depth, const protocol::Value& value, std::size_t open) {
    if (depth >= path.size() || open >= clean.size()) return std::unexpected(invalidText());
    auto object = TRY(hostMembers(clean, open));
    const HostConfigMember* member = nullptr;
    for (const auto& m : object.members) {
        if (m.key != path[depth]) continue;
        // Removal refuses a name held twice; an install it could not undo is refused alike.
        if (member != nullptr) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        member = &m;
    }
    if (member != nullptr && depth + 1 < path.size()) {
        if (clean[member->begin] != '{') return std::unexpected(hostConfigurationFailure("setup_opencode_config_conflict"));
        return setAt(text, clean, path, depth + 1, value, member->begin);
    }
    const std::string_view eol = lineBreak(text);
    if (member != nullptr) {
        // A value already equal stays as it is written.
        const std::string_view written = clean.substr(member->begin, member->end - member->begin);
        auto current = protocol::Parse(strictText(std::string(written)));
        if (current && protocol::JSONEqual(*current, value)) return std::string(text);
    }
    protocol::Value wrapped = value;
    for (std::size_t i = path.size() - 1; i > depth; --i) {
        protocol::Object inner;
        inner[path[i]] = std::move(wrapped);
        wrapped = protocol::Value(std::move(inner));
    }
    std::string encoded = TRY(hostJSON(wrapped));
    encoded.pop_back();
    if (member != nullptr) {
        // The nested lines follow the member's own line, as an inserted member's do.
        std::string out(text.substr(0, member->begin));
        out += indented(encoded, eol, lineIndent(text, member->begin));
        out += text.substr(member->end);
        return out;
    }

    const std::size_t close = object.close;
    std::string head(text.substr(0, close));
    // A person's trailing comma after the last member is kept after the new one.
    bool trailingComma = false;
    if (!object.members.empty()) {
        const std::size_t last = object.members.back().end;
        trailingComma = clean.substr(last, close - last).find(',') != std::string_view::npos;
        if (!trailingComma) head.insert(last, 1, ',');
    }
    std::string indent;
    if (auto lf = text.substr(0, close).rfind('\n'); lf != std::string_view::npos) {
        std::string_view line = text.substr(lf + 1, close - lf - 1);
        if (onlySpace(line)) indent = line;
    }
    if (head.empty() || head.back() != '\n') head += eol;
    std::string out = std::move(head);
    out += indent;
    out += "  ";
    protocol::appendQuoted(out, path[depth]);
    out += ": ";
    out += indented(encoded, eol, indent + "  ");
    if (trailingComma) out += ',';
    out += eol;
    out += indent;
    out += text.substr(close);
    return out;
}

// The end of a removed member's line: just after the line feed that follows
// the value when only white space lies between, else end itself.
std::size_t lineEndAfter(std::string_view text, std::string_view clean, std::size_t end, std::size_t limit) {
    std::size_t pos = end;
    while (pos < limit) {
        if (clean[pos] == '\n') {
            // A comment of the person's after the member keeps the line.
            if (text.substr(end, pos - end) != clean.substr(end, pos - end)) return end;
            return pos + 1;
        }
        std::size_t n = hostSpace(clean, pos);
        if (n == 0) return end;
        pos += n;
    }
    return end;
}

// What stood before an object's closing brace when the member was inserted
// there, read back from the bytes around the member: an insert writes
// before = W [eol] indent "  " ahead of the key and after = [","] eol indent
// between the value and the brace, W being what stood before the brace and
// indent its last line when that is blank. The line break after W is there
// only when W did not end a line, which the bytes cannot always tell: W with
// its line break is the first reading, W without it the second (absent when
// the line break cannot have been added). Absent when the member does not sit
// the way an insert leaves it. trailing tells whether after began with a comma.
struct InsertedGap {
    std::string_view withBreak;
    std::optional<std::string_view> withoutBreak;
};

std::optional<InsertedGap> insertedGap(std::string_view before, std::string_view after, std::string_view eol,
                                       bool& trailing) {
    trailing = after.starts_with(',');
    if (trailing) after.remove_prefix(1);
    if (!after.starts_with(eol)) return std::nullopt;
    const std::string_view indent = after.substr(eol.size());
    if (indent.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
    if (!before.ends_with(std::string(indent) + "  ")) return std::nullopt;
    std::string_view gap = before.substr(0, before.size() - indent.size() - 2);
    if (!gap.ends_with(eol)) return std::nullopt;
    std::string_view shorter = gap.substr(0, gap.size() - eol.size());
    // A blank indent came from a blank last line before the brace, which the
    // insert ended with its own line break.
    if (!indent.empty()) return InsertedGap{.withBreak = shorter};
    return InsertedGap{.withBreak = gap, .withoutBreak = shorter};
}

// The text an insert started from, of the two readings of its gap: the
// line break after W is taken as the insert's own when the object stood on
// one line before the member (as "{"a": 1}" does), else as the person's
// (as after the last member of a pretty-printed object). A reading that no
// longer reads as an object (a line comment that would swallow the brace) is
// never taken.
std::string restoredText(std::string_view text, std::size_t cutFrom, std::string_view kept, const InsertedGap& gap,
                         std::size_t close, bool oneLine) {
    auto with = [&](std::string_view middle) {
        std::string out(text.substr(0, cutFrom));
        out += kept;
        out += middle;
        out += text.substr(close);
        return out;
    };
    std::string longer = with(gap.withBreak);
    if (!gap.withoutBreak) return longer;
    std::string shorter = with(*gap.withoutBreak);
    const bool shorterLine = oneLine && gap.withoutBreak->find('\n') == std::string_view::npos;
    std::string& first = shorterLine ? shorter : longer;
    std::string& second = shorterLine ? longer : shorter;
    if (!hostConfigurationAsWritten(first) && hostConfigurationAsWritten(second)) return std::move(second);
    return std::move(first);
}

Result<std::string> removeAt(std::string_view text, std::string_view clean, const std::vector<std::string>& path,
                             std::size_t depth, std::size_t open) {
    auto object = TRY(hostMembers(clean, open));
    const auto& members = object.members;
    std::size_t found = members.size();
    int count = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].key == path[depth]) {
            found = i;
            ++count;
        }
    }
    if (count > 1) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
    if (count == 0) return std::unexpected(hostConfigurationFailure("setup_host_config_changed"));
    const HostConfigMember& member = members[found];
    if (depth + 1 < path.size()) {
        if (clean[member.begin] != '{') return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        return removeAt(text, clean, path, depth + 1, member.begin);
    }

    std::size_t from = found == 0 ? open + 1 : members[found - 1].end;
    while (from < member.begin) {
        if (clean[from] == ',') {
            ++from;
        } else if (std::size_t n = hostSpace(clean, from)) {
            from += n;
        } else {
            break;
        }
    }
    std::size_t to = member.end;
    auto cut = [&](std::size_t a, std::size_t b) {
        std::string out(text.substr(0, a));
        out += text.substr(b);
        return out;
    };
    if (found + 1 < members.size()) {
        std::size_t comma = clean.substr(0, object.close).find(',', to);
        if (comma == std::string_view::npos) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        return cut(from, comma + 1);
    }
    const std::string_view eol = lineBreak(text);
    const std::string_view after = text.substr(to, object.close - to);
    bool trailing = false;
    if (found == 0) {
        // The only member, inserted into an empty object: the object's blanks come back.
        auto gap = insertedGap(text.substr(open + 1, from - open - 1), after, eol, trailing);
        if (!gap || trailing) return cut(from, to);
        return restoredText(text, open + 1, "", *gap, object.close, true);
    }

    const std::size_t previousEnd = members[found - 1].end;
    std::size_t comma = clean.substr(previousEnd, from - previousEnd).rfind(',');
    if (comma == std::string_view::npos) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
    comma += previousEnd;
    const bool oneLine = text.substr(open, comma - open).find('\n') == std::string_view::npos;
    if (auto gap = insertedGap(text.substr(comma + 1, from - comma - 1), after, eol, trailing)) {
        // The member as an insert wrote it: the separator, any trailing comma
        // and what stood before the brace come back as they were.
        return restoredText(text, comma, trailing ? "," : "", *gap, object.close, oneLine);
    }
    const std::size_t gap = from - comma - 1;
    if (text.substr(comma + 1, gap) == clean.substr(comma + 1, gap)) return cut(comma, to);

    // A comment sits between the separating comma and the key (as after an
    // insert behind "a": 1 // note): cutting from the comma would take the
    // comment along. Cut the comma alone, and the member from the line after
    // the last comment through its own line end, so that the comment stays.
    std::size_t commentEnd = comma + 1;
    for (std::size_t i = comma + 1; i < from; ++i)
        if (text[i] != clean[i]) commentEnd = i + 1;
    std::size_t start = from;
    if (std::size_t lf = clean.find('\n', commentEnd); lf < from) start = lf + 1;
    std::size_t end = start == from ? to : lineEndAfter(text, clean, to, object.close);
    std::string out(text.substr(0, comma));
    out += text.substr(comma + 1, start - comma - 1);
    out += text.substr(end);
    return out;
}

}  // namespace

fault::Error hostFileFailure(fault::Error error) {
    static constexpr std::pair<std::string_view, std::string_view> kHostCodes[] = {
        {"setup_opencode_config_invalid", "setup_host_config_invalid"},
        {"setup_opencode_config_conflict", "setup_host_config_conflict"},
        {"setup_opencode_config_changed", "setup_host_config_changed"},
    };
    if (!error.coded()) return error;
    for (auto [opencode, host] : kHostCodes) {
        if (error.message() != opencode) continue;
        if (const fault::Error* cause = error.cause())
            return fault::Error::wrapCoded(std::string(host), error.ownStatus(), *cause);
        return fault::Error(std::string(host), error.ownStatus());
    }
    return error;
}

std::size_t hostSpace(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    std::size_t i = pos;
    char32_t cp = protocol::decodeUtf8(text, i);
    std::size_t length = i - pos;
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
        return length;
    return 0;
}

Result<std::string> hostWithoutComments(std::string_view text) {
    std::string out(text);
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            std::size_t end = stringEnd(text, i);
            if (end == std::string_view::npos) return std::unexpected(invalidText());
            i = end;
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') out[i++] = ' ';
            continue;
        }
        if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            std::size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos) return std::unexpected(invalidText());
            for (std::size_t j = i; j < close + 2; ++j)
                if (text[j] != '\n' && text[j] != '\r') out[j] = ' ';
            i = close + 2;
            continue;
        }
        ++i;
    }
    return out;
}

Result<protocol::Object> hostConfigurationObject(std::string_view text) {
    auto value = protocol::Parse(strictText(TRY(hostWithoutComments(text))));
    if (!value || !value->isObject()) return std::unexpected(invalidText());
    return std::move(value->object());
}

Result<protocol::Value> hostConfigurationAsWritten(std::string_view text) {
    if (!protocol::ValidUtf8(text)) return std::unexpected(invalidText());
    auto value = protocol::Parse(strictText(TRY(hostWithoutComments(text))), {.keepUnpairedSurrogates = true});
    if (!value || !value->isObject()) return std::unexpected(invalidText());
    return std::move(*value);
}

std::size_t hostValueEnd(std::string_view clean, std::size_t pos) {
    int depth = 0;
    std::size_t i = pos;
    while (i < clean.size()) {
        const char c = clean[i];
        if (c == '"') {
            std::size_t end = stringEnd(clean, i);
            if (end == std::string_view::npos) return clean.size();
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (depth == 1) return i + 1;
            --depth;
        } else if (depth == 0 && (c == ',' || hostSpace(clean, i) > 0)) {
            return i;
        }
        ++i;
    }
    return clean.size();
}

Result<HostConfigMembers> hostMembers(std::string_view clean, std::size_t open) {
    HostConfigMembers object;
    std::size_t i = open + 1;
    for (;;) {
        i = skipSpace(clean, i);
        if (i >= clean.size()) return std::unexpected(invalidText());
        if (clean[i] == ',') {
            i = skipSpace(clean, i + 1);
            continue;
        }
        if (clean[i] == '}') {
            object.close = i;
            return object;
        }
        if (clean[i] != '"') return std::unexpected(invalidText());
        std::size_t keyEnd = stringEnd(clean, i);
        if (keyEnd == std::string_view::npos) return std::unexpected(invalidText());
        auto key = protocol::Parse(clean.substr(i, keyEnd - i));
        if (!key || !key->isString()) return std::unexpected(invalidText());
        i = skipSpace(clean, keyEnd);
        if (i >= clean.size() || clean[i] != ':') return std::unexpected(invalidText());
        i = skipSpace(clean, i + 1);
        HostConfigMember member{.key = std::move(key->string()), .begin = i, .end = hostValueEnd(clean, i)};
        i = member.end;
        object.members.push_back(std::move(member));
    }
}

namespace {

struct ArraySpans {
    std::vector<std::pair<std::size_t, std::size_t>> elements;  // begin, end
    std::size_t close = 0;
};

// The elements of the array whose "[" is at open in the comment-free text.
Result<ArraySpans> arrayElements(std::string_view clean, std::size_t open) {
    ArraySpans spans;
    std::size_t pos = skipSpace(clean, open + 1);
    while (pos < clean.size() && clean[pos] != ']') {
        const std::size_t end = hostValueEnd(clean, pos);
        if (end <= pos || end > clean.size()) return std::unexpected(invalidText());
        spans.elements.emplace_back(pos, end);
        pos = skipSpace(clean, end);
        if (pos < clean.size() && clean[pos] == ',') pos = skipSpace(clean, pos + 1);
        else if (pos >= clean.size() || clean[pos] != ']') return std::unexpected(invalidText());
    }
    if (pos >= clean.size()) return std::unexpected(invalidText());
    spans.close = pos;
    return spans;
}

// The position of the value at path, which must be there, held once.
Result<std::size_t> valueAt(std::string_view clean, const std::vector<std::string>& path) {
    std::size_t pos = clean.find('{');
    if (pos == std::string_view::npos || path.empty()) return std::unexpected(invalidText());
    for (const auto& name : path) {
        if (clean[pos] != '{') return std::unexpected(hostConfigurationFailure("setup_opencode_config_conflict"));
        auto object = TRY(hostMembers(clean, pos));
        const HostConfigMember* member = nullptr;
        for (const auto& m : object.members) {
            if (m.key != name) continue;
            if (member != nullptr) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
            member = &m;
        }
        if (member == nullptr) return std::unexpected(hostConfigurationFailure("setup_opencode_config_changed"));
        pos = member->begin;
    }
    return pos;
}

}  // namespace

Result<std::string> hostEditArray(std::string_view text, const std::vector<std::string>& path,
                                  const std::vector<std::optional<protocol::Value>>& elements,
                                  const std::vector<protocol::Value>& appended) {
    std::string clean = TRY(hostWithoutComments(text));
    const std::size_t open = TRY(valueAt(clean, path));
    if (clean[open] != '[') return std::unexpected(hostConfigurationFailure("setup_opencode_config_conflict"));
    const ArraySpans spans = TRY(arrayElements(clean, open));
    const auto& at = spans.elements;
    if (at.size() != elements.size() || at.empty()) return std::unexpected(invalidText());
    const std::string_view eol = lineBreak(text);
    auto written = [&](const protocol::Value& value, std::size_t place) -> Result<std::string> {
        std::string encoded = TRY(hostJSON(value));
        encoded.pop_back();
        return indented(encoded, eol, lineIndent(text, place));
    };
    // Between two elements that stay the person's own separator; a new
    // element follows on a line of its own, indented as the last element.
    const std::string separator = "," + std::string(eol) + std::string(lineIndent(text, at.back().first));
    std::string out(text.substr(0, at[0].first));
    bool first = true;
    std::size_t previous = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (!elements[i]) continue;
        if (!first) out += text.substr(at[previous].second, at[previous + 1].first - at[previous].second);
        const std::string_view own = text.substr(at[i].first, at[i].second - at[i].first);
        auto current = protocol::Parse(strictText(std::string(clean.substr(at[i].first, at[i].second - at[i].first))));
        if (current && protocol::JSONEqual(*current, *elements[i])) out += own;
        else out += TRY(written(*elements[i], at[i].first));
        first = false;
        previous = i;
    }
    for (const auto& value : appended) {
        if (!first) out += separator;
        out += TRY(written(value, at.back().first));
        first = false;
    }
    if (first) {
        // Nothing stays: the list is written empty.
        std::string empty(text.substr(0, open + 1));
        return empty + "]" + std::string(text.substr(spans.close + 1));
    }
    out += text.substr(at.back().second);
    return out;
}

Result<std::string> hostSetConfiguration(std::string_view text, const std::vector<std::string>& path,
                                         const protocol::Value& value) {
    std::string clean = TRY(hostWithoutComments(text));
    std::size_t open = clean.find('{');
    if (open == std::string::npos) return std::unexpected(invalidText());
    return setAt(text, clean, path, 0, value, open);
}

Result<std::string> hostRemoveConfiguration(std::string_view text, const std::vector<std::string>& path) {
    std::string clean = TRY(hostWithoutComments(text));
    std::size_t open = clean.find('{');
    if (open == std::string::npos || path.empty()) return std::unexpected(invalidText());
    return removeAt(text, clean, path, 0, open);
}

}  // namespace nimbra::native
