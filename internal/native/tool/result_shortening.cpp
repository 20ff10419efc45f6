// Records fitted to a client's budget by windows over their long texts.
#include "native/tool/result_shortening.h"

#include <algorithm>
#include <limits>
#include <string>

#include "native/tool/result_budget.h"

namespace nimbra::native {

namespace {

using protocol::Value;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// The byte position n code points after from (the end when the text is shorter).
std::size_t advance(std::string_view text, std::size_t from, std::size_t n) {
    std::size_t at = from;
    while (n > 0 && at < text.size()) {
        protocol::decodeUtf8(text, at);
        --n;
    }
    return at;
}

struct Window {
    std::size_t offset = 0;
    std::size_t characters = kAll;  // of each long text
    std::size_t elements = kAll;    // of each array
};

struct Walk {
    bool cut = false;
    bool more = false;
    std::size_t longest = 0;  // the most characters a long text has past the offset
    std::size_t widest = 0;   // the most elements of an array
};

Value windowed(const Value& value, const Window& window, Walk& walk) {
    switch (value.kind()) {
        case Value::Kind::String: {
            const std::string& text = value.string();
            std::size_t count = protocol::CodePointCount(text);
            if (count <= kKeptTextCharacters) return value;
            std::size_t past = count > window.offset ? count - window.offset : 0;
            walk.longest = std::max(walk.longest, past);
            std::size_t start = advance(text, 0, window.offset);
            std::size_t end = window.characters == kAll ? text.size() : advance(text, start, window.characters);
            if (start == 0 && end == text.size()) return value;
            walk.cut = true;
            std::string shown = text.substr(start, end - start);
            if (end < text.size()) {
                walk.more = true;
                shown += "…";
            }
            return Value(std::move(shown));
        }
        case Value::Kind::Array: {
            const protocol::Array& all = value.array();
            walk.widest = std::max(walk.widest, all.size());
            protocol::Array kept;
            std::size_t n = std::min(all.size(), window.elements);
            if (n < all.size()) walk.cut = true;
            kept.reserve(n);
            for (std::size_t i = 0; i < n; ++i) kept.push_back(windowed(all[i], window, walk));
            return Value(std::move(kept));
        }
        case Value::Kind::Object: {
            protocol::Object out;
            for (const auto& [name, member] : value.object()) out.emplace(name, windowed(member, window, walk));
            return Value(std::move(out));
        }
        case Value::Kind::Ordered: {
            protocol::OrderedObject out;
            for (const auto& name : value.ordered().insertionOrder())
                out.set(name, windowed(value.ordered().values().at(name), window, walk));
            return Value(std::move(out));
        }
        default: return value;
    }
}

// The largest n in [0, high] for which measure(n) <= room, given that
// measure grows with n; nullopt when even measure(0) is over. What a window
// measures grows about evenly with its characters, so each step tries where
// the line between the two nearest measures meets room, and every second step
// halves the range, which keeps the worst case to twice a bisection's steps.
template <class Measure>
std::optional<std::size_t> largest(std::size_t high, std::size_t room, const Measure& measure) {
    std::size_t low = 0;
    std::size_t atLow = measure(0);
    if (atLow > room) return std::nullopt;
    if (high == 0) return 0;
    std::size_t atHigh = measure(high);
    if (atHigh <= room) return high;
    // measure(low) <= room < measure(high)
    for (bool halve = false; high - low > 1; halve = !halve) {
        std::size_t mid = low + (high - low) / 2;
        if (!halve && atHigh > atLow) {
            const double share = static_cast<double>(room - atLow) / static_cast<double>(atHigh - atLow);
            mid = low + static_cast<std::size_t>(share * static_cast<double>(high - low));
            mid = std::clamp<std::size_t>(mid, low + 1, high - 1);
        }
        std::size_t at = measure(mid);
        if (at <= room) {
            low = mid;
            atLow = at;
        } else {
            high = mid;
            atHigh = at;
        }
    }
    return low;
}

}  // namespace

std::optional<ShortenedValue> shortenedForClient(mcp::KnownClient client, const Value& value, std::size_t offset,
                                                 std::size_t reserve, bool elements) {
    const std::size_t budget = resultBudget(client);
    const std::size_t room = budget > reserve ? budget - reserve : 0;
    Value seen = protocol::Decoded(value).value_or(value);
    Walk whole;
    (void)windowed(seen, Window{.offset = 0, .characters = 0}, whole);
    const std::size_t longest = whole.longest;
    if (offset == 0 && modelReadBytes(client, seen) + reserve <= budget)
        return ShortenedValue{.value = std::move(seen), .longest = longest};
    whole = Walk{};
    (void)windowed(seen, Window{.offset = offset, .characters = 0}, whole);
    auto attempt = [&](const Window& window) {
        Walk walk;
        Value shown = windowed(seen, window, walk);
        return std::pair{std::move(shown), walk};
    };
    auto measure = [&](const Window& window) { return modelReadBytes(client, attempt(window).first); };

    Window window{.offset = offset};
    if (auto characters = largest(whole.longest, room, [&](std::size_t n) {
            return measure(Window{.offset = offset, .characters = n});
        })) {
        window.characters = *characters == whole.longest ? kAll : *characters;
    } else if (!elements) {
        return std::nullopt;
    } else {
        // Even every long text cut to nothing is over: fewer elements too,
        // then as much text as then fits. One element always goes out.
        auto fewer = largest(whole.widest, room, [&](std::size_t n) {
            return measure(Window{.offset = offset, .characters = 0, .elements = n});
        });
        window.elements = std::max<std::size_t>(fewer.value_or(1), 1);
        window.characters = largest(whole.longest, room, [&](std::size_t n) {
                                return measure(Window{.offset = offset, .characters = n, .elements = window.elements});
                            }).value_or(0);
    }
    // A window of the texts alone always moves on, by one character at least.
    if (window.characters == 0 && window.elements == kAll) window.characters = 1;
    auto [shown, walk] = attempt(window);
    ShortenedValue out{.value = std::move(shown), .cut = walk.cut || offset > 0, .longest = longest};
    if (walk.more && window.characters != 0) out.nextOffset = offset + window.characters;
    return out;
}

std::optional<JsonTextWindow> jsonTextWindow(std::string_view json, std::size_t offset, std::size_t room,
                                             const std::function<std::size_t(std::string_view window)>& measure) {
    const std::size_t start = advance(json, 0, offset);
    if (start >= json.size()) return std::nullopt;
    const std::size_t left = protocol::CodePointCount(json.substr(start));
    auto windowOf = [&](std::size_t n) { return json.substr(start, advance(json, start, n) - start); };
    auto most = largest(left, room, [&](std::size_t n) { return measure(windowOf(n)); });
    if (!most || *most == 0) return std::nullopt;
    std::size_t characters = *most;
    if (characters < left) {
        // The last end of a member or an element (a comma outside strings) in
        // the window's later half; the string state is read from the start.
        const std::size_t end = advance(json, start, characters);
        bool inString = false;
        bool escaped = false;
        std::size_t boundary = std::string_view::npos;
        for (std::size_t i = 0; i < end; ++i) {
            const char c = json[i];
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == ',' && i >= start) {
                boundary = i + 1;
            }
        }
        if (boundary != std::string_view::npos) {
            const std::size_t kept = protocol::CodePointCount(json.substr(start, boundary - start));
            if (kept * 2 >= characters) characters = kept;
        }
    }
    JsonTextWindow out{.text = std::string(windowOf(characters))};
    if (characters < left) out.nextOffset = offset + characters;
    return out;
}

std::size_t longestText(const Value& value) {
    Walk walk;
    (void)windowed(protocol::Decoded(value).value_or(value), Window{.offset = 0, .characters = 0}, walk);
    return walk.longest;
}

}  // namespace nimbra::native
