// Reading YAML into the span-keeping node tree, decoding it into generic
// values, and copying nodes.
#include "yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace nimbra::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Decoding stops here, so that a small file of nested aliases cannot take
// the memory of its fully expanded form.
constexpr std::size_t kDecodeLimit = 1'000'000;
// Collections nest at most as deep as the JSON reader allows, in the file and
// once aliases are followed: every walk over a tree is recursive, and the
// YAML library's scanner slows down with every open flow collection.
constexpr std::size_t kMaxDepth = protocol::kMaxNestingDepth;

fault::Error invalid() { return fault::Error("setup_host_config_invalid", 409); }
fault::Error conflict() { return fault::Error("setup_host_config_conflict", 409); }

struct Parser {
    yaml_parser_t parser{};
    Parser() { yaml_parser_initialize(&parser); }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

struct Event {
    yaml_event_t event{};
    ~Event() { yaml_event_delete(&event); }
};

std::string text_of(const yaml_char_t* chars) { return chars ? std::string(reinterpret_cast<const char*>(chars)) : ""; }

ScalarStyle styleOf(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
        default: return ScalarStyle::Plain;
    }
}

// libyaml counts characters (each of CR LF included); the writer needs byte
// offsets. Marks arrive nearly in order, so a cursor that walks from the
// previous mark keeps the conversion linear without a table per character.
class ByteOffsets {
public:
    ByteOffsets(std::string_view text, std::size_t start) : s_(text), byte_(start) {}
    std::size_t at(std::size_t index) {
        while (index > char_ && byte_ < s_.size()) {
            ++byte_;
            while (byte_ < s_.size() && (static_cast<unsigned char>(s_[byte_]) & 0xC0) == 0x80) ++byte_;
            ++char_;
        }
        while (index < char_ && byte_ > 0) {
            --byte_;
            while (byte_ > 0 && (static_cast<unsigned char>(s_[byte_]) & 0xC0) == 0x80) --byte_;
            --char_;
        }
        return byte_;
    }

private:
    std::string_view s_;
    std::size_t char_ = 0, byte_;
};

}  // namespace

Node* Document::make(Node node) { return &nodes.emplace_back(std::move(node)); }

bool isMergeKey(const Node& key) {
    if (key.kind != Kind::Scalar) return false;
    if (key.tag == std::string(kTagPrefix) + "merge") return true;
    return key.tag.empty() && key.style == ScalarStyle::Plain && key.value == "<<";
}

Node* resolve(Node* node) {
    std::unordered_set<Node*> seen;
    while (node && node->kind == Kind::Alias && node->target && seen.insert(node).second) node = node->target;
    return node;
}

Result<Document> parse(std::string source) {
    Document document;
    document.text = std::move(source);
    const std::string& s = document.text;
    if (!protocol::ValidUtf8(s)) return std::unexpected(invalid());
    if (auto lf = s.find('\n'); lf != std::string::npos && lf > 0 && s[lf - 1] == '\r') document.lineEnd = "\r\n";
    // libyaml detects the encoding itself and then skips a byte-order mark
    // without counting it; an explicit encoding would read the mark as content.
    ByteOffsets offsets(s, s.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    auto at = [&](const yaml_mark_t& mark) { return offsets.at(mark.index); };

    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(s.data()), s.size());

    std::vector<Node*> open;
    std::map<std::string, Node*> anchors;
    int documents = 0;
    bool tooMany = false;
    auto attach = [&](Node* node) -> bool {
        if (open.empty()) {
            if (document.root) return false;
            document.root = node;
        } else {
            open.back()->content.push_back(node);
        }
        return true;
    };
    for (;;) {
        Event e;
        if (!yaml_parser_parse(&p.parser, &e.event)) return std::unexpected(invalid());
        const auto& ev = e.event;
        if (ev.type == YAML_STREAM_END_EVENT) break;
        switch (ev.type) {
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) tooMany = true;
                anchors.clear();
                break;
            case YAML_ALIAS_EVENT: {
                auto found = anchors.find(text_of(ev.data.alias.anchor));
                if (found == anchors.end()) return std::unexpected(invalid());
                // Nodes are made in place: a node moved into the document
                // costs as much as building it.
                Node& node = document.nodes.emplace_back();
                node.kind = Kind::Alias;
                node.anchor = found->first;
                node.target = found->second;
                node.begin = at(ev.start_mark);
                node.end = at(ev.end_mark);
                document.lastAlias = node.begin;
                if (!tooMany && !attach(&node)) return std::unexpected(conflict());
                break;
            }
            case YAML_SCALAR_EVENT: {
                Node& node = document.nodes.emplace_back();
                node.kind = Kind::Scalar;
                if (ev.data.scalar.tag) node.tag = text_of(ev.data.scalar.tag);
                node.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
                if (ev.data.scalar.anchor) node.anchor = text_of(ev.data.scalar.anchor);
                node.style = styleOf(ev.data.scalar.style);
                if (node.tag == "!" ) node.tag.clear(), node.style = node.style == ScalarStyle::Plain ? ScalarStyle::SingleQuoted : node.style;
                node.begin = at(ev.start_mark);
                node.end = at(ev.end_mark);
                // A block scalar's end lies past its line breaks; keep the
                // span on its own lines.
                if (node.style == ScalarStyle::Literal || node.style == ScalarStyle::Folded)
                    while (node.end > node.begin && std::string_view(" \t\r\n").find(s[node.end - 1]) != std::string_view::npos)
                        --node.end;
                if (!node.anchor.empty()) anchors[node.anchor] = &node;
                if (!tooMany && !attach(&node)) return std::unexpected(conflict());
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
                if (open.size() >= kMaxDepth) return std::unexpected(invalid());
                Node* made = &document.nodes.emplace_back();
                made->kind = sequence ? Kind::Sequence : Kind::Mapping;
                made->flow = sequence ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                      : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                made->tag = text_of(sequence ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
                made->anchor = text_of(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
                made->begin = at(ev.start_mark);
                if (!made->anchor.empty()) anchors[made->anchor] = made;
                if (!tooMany && !attach(made)) return std::unexpected(conflict());
                open.push_back(made);
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                if (open.empty()) return std::unexpected(invalid());
                Node* node = open.back();
                open.pop_back();
                node->end = node->flow || node->content.empty() ? at(ev.end_mark) : node->content.back()->end;
                node->parsed = node->content;
                break;
            }
            default: break;
        }
    }
    if (tooMany) return std::unexpected(conflict());
    if (!document.root) return std::unexpected(invalid());
    return document;
}

bool isNull(const Node& node) {
    if (node.kind != Kind::Scalar) return false;
    if (node.tag == std::string(kTagPrefix) + "null") return true;
    if (!node.tag.empty() || node.style != ScalarStyle::Plain) return false;
    const auto& v = node.value;
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

namespace {

bool allOf(std::string_view s, std::string_view chars) {
    return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// A scalar by the core schema: null, bool, integer, float, else a string.
protocol::Value scalarValue(const Node& node) {
    const std::string& v = node.value;
    std::string tag = node.tag.starts_with(kTagPrefix) ? node.tag.substr(kTagPrefix.size()) : "";
    if (!node.tag.empty() && tag.empty()) return protocol::Value(v);  // a local tag: its text
    if (tag == "str" || tag == "binary" || tag == "timestamp") return protocol::Value(v);
    if (tag.empty() && node.style != ScalarStyle::Plain) return protocol::Value(v);
    if (isNull(node) || (tag == "null")) return protocol::Value(nullptr);
    if (v == "true" || v == "True" || v == "TRUE") return protocol::Value(true);
    if (v == "false" || v == "False" || v == "FALSE") return protocol::Value(false);
    std::string_view body = v;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) negative = body[0] == '-', body.remove_prefix(1);
    auto based = [&](std::string_view digits, int base) -> std::optional<protocol::Value> {
        unsigned long long n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
        if (ec != std::errc() || end != digits.data() + digits.size()) return protocol::Value(protocol::Number{v});
        return protocol::Value(protocol::Number{(negative && n ? "-" : "") + std::to_string(n)});
    };
    if (allOf(body, "0123456789")) return *based(body, 10);
    if (v.starts_with("0o") && allOf(std::string_view(v).substr(2), "01234567")) return *based(std::string_view(v).substr(2), 8);
    if (v.starts_with("0x") && allOf(std::string_view(v).substr(2), "0123456789abcdefABCDEF"))
        return *based(std::string_view(v).substr(2), 16);
    static const std::vector<std::string_view> special = {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"};
    for (auto sp : special)
        if (body == sp && (sp.find('n') == std::string_view::npos || sp.find('N') == std::string_view::npos || body.size() == v.size()))
            return protocol::Value(protocol::Number{v});
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::size_t i = 0, digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    }
    if (digits > 0 && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < body.size() && (body[j] == '-' || body[j] == '+')) ++j;
        if (allOf(body.substr(j), "0123456789")) i = body.size();
    }
    if (digits > 0 && i == body.size()) return protocol::Value(protocol::Number{v});
    return protocol::Value(v);
}

struct Decoder {
    // The collections being decoded, outermost first; a node met again on it is a cycle.
    std::unordered_set<const Node*> active;
    std::size_t count = 0;

    // Enters a collection: a cycle or a nesting deeper than kMaxDepth fails.
    Result<void> enter(const Node* node) {
        if (active.size() >= kMaxDepth || !active.insert(node).second) return std::unexpected(invalid());
        return {};
    }

    Result<protocol::Value> value(const Node* node) {
        if (++count > kDecodeLimit || !node) return std::unexpected(invalid());
        if (node->kind == Kind::Alias) {
            if (!node->target) return std::unexpected(invalid());
            node = node->target;
        }
        if (node->kind == Kind::Scalar) return scalarValue(*node);
        TRY(enter(node));
        auto result = node->kind == Kind::Sequence ? sequence(node) : mapping(node);
        active.erase(node);
        return result;
    }

    Result<protocol::Value> sequence(const Node* node) {
        protocol::Array items;
        for (const Node* item : node->content) items.push_back(TRY(value(item)));
        return protocol::Value(std::move(items));
    }

    using Members = std::vector<std::pair<std::string, protocol::Value>>;

    // Members that merge value from supplies, in order.
    Result<void> merge(Members& into, const Node* from) {
        const Node* target = from->kind == Kind::Alias ? from->target : from;
        if (!target) return std::unexpected(invalid());
        if (target->kind == Kind::Sequence) {
            TRY(enter(target));
            for (const Node* item : target->content) {
                auto done = merge(into, item);
                if (!done) return active.erase(target), done;
            }
            active.erase(target);
            return {};
        }
        auto merged = TRY(value(target));
        if (!merged.isObject()) return std::unexpected(invalid());
        for (auto& [k, v] : merged.object()) into.emplace_back(k, std::move(v));
        return {};
    }

    Result<protocol::Value> mapping(const Node* node) {
        Members members;
        members.reserve(node->content.size() / 2);
        std::vector<const Node*> merges;
        for (std::size_t i = 0; i + 1 < node->content.size(); i += 2) {
            const Node* key = node->content[i];
            if (isMergeKey(*key)) {
                merges.push_back(node->content[i + 1]);
                continue;
            }
            const Node* k = key->kind == Kind::Alias ? key->target : key;
            if (!k || k->kind != Kind::Scalar) return std::unexpected(invalid());
            members.emplace_back(k->value, TRY(value(node->content[i + 1])));
        }
        for (const Node* m : merges) TRY(merge(members, m));
        // The first definition of a key wins, own members before merged ones;
        // inserting in key order keeps building the object linear.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        protocol::Object object;
        object.reserve(members.size());
        for (auto& [k, v] : members)
            if (object.empty() || std::prev(object.end())->first != k) object.try_emplace(std::move(k), std::move(v));
        return protocol::Value(std::move(object));
    }
};

Node* copy(Document& document, Node* node) {
    if (node->kind == Kind::Alias) return document.make(*node);
    Node made = *node;
    made.anchor.clear();
    made.fresh = true;
    made.parsed.clear();
    made.content.clear();
    for (Node* child : node->content) made.content.push_back(copy(document, child));
    return document.make(std::move(made));
}

}  // namespace

Result<protocol::Value> decode(const Node* node) {
    Decoder decoder;
    return decoder.value(node);
}

Node* clone(Document& document, Node* node) {
    Node* target = resolve(node);
    if (target->kind == Kind::Alias) return document.make(*target);
    return copy(document, target);
}

Node* freshString(Document& document, std::string value) {
    return document.make(Node{.kind = Kind::Scalar, .style = ScalarStyle::DoubleQuoted, .value = std::move(value), .fresh = true});
}

Node* fromValue(Document& document, const protocol::Value& value) {
    if (value.isAnyObject()) {
        Node* node = document.make(Node{.kind = Kind::Mapping, .fresh = true});
        const protocol::Object& members = value.isObject() ? value.object() : value.ordered().values();
        for (const auto& [k, v] : members) {
            node->content.push_back(freshString(document, k));
            node->content.push_back(fromValue(document, v));
        }
        return node;
    }
    if (value.isArray()) {
        Node* node = document.make(Node{.kind = Kind::Sequence, .fresh = true});
        for (const auto& item : value.array()) node->content.push_back(fromValue(document, item));
        return node;
    }
    if (value.isString()) return freshString(document, value.string());
    std::string plain = value.isNull() ? "null" : value.isBool() ? (value.asBool() ? "true" : "false")
                        : value.isNumber() ? value.number().text : "null";
    return document.make(Node{.kind = Kind::Scalar, .value = std::move(plain), .fresh = true});
}

namespace {

// reads(); with open, the text is part of a document that goes on after it,
// so it may not end its document explicitly ("...").
bool readsAs(std::string_view text, const Node* root, bool open) {
    Parser p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    struct Frame {
        const Node* node;
        std::size_t next;
    };
    std::vector<Frame> frames;
    std::map<std::string, const Node*, std::less<>> anchors;
    bool rootSeen = false;
    int documents = 0;
    // The node of the edited tree that the next event must describe.
    auto expected = [&]() -> const Node* {
        if (frames.empty()) {
            if (rootSeen) return nullptr;
            rootSeen = true;
            return root;
        }
        Frame& frame = frames.back();
        return frame.next < frame.node->content.size() ? frame.node->content[frame.next++] : nullptr;
    };
    auto remember = [&](const yaml_char_t* anchor, const Node* node) {
        if (anchor) anchors[text_of(anchor)] = node;
    };
    for (;;) {
        Event e;
        if (!yaml_parser_parse(&p.parser, &e.event)) return false;
        const auto& ev = e.event;
        switch (ev.type) {
            case YAML_STREAM_END_EVENT: return documents == 1 && rootSeen && frames.empty();
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return false;
                break;
            case YAML_DOCUMENT_END_EVENT:
                if (open && !ev.data.document_end.implicit) return false;
                break;
            case YAML_ALIAS_EVENT: {
                const Node* want = expected();
                auto found = anchors.find(text_of(ev.data.alias.anchor));
                if (!want || want->kind != Kind::Alias || found == anchors.end() ||
                    resolve(const_cast<Node*>(want)) != found->second)
                    return false;
                break;
            }
            case YAML_SCALAR_EVENT: {
                const Node* want = expected();
                if (!want || want->kind != Kind::Scalar) return false;
                const std::string_view value(reinterpret_cast<const char*>(ev.data.scalar.value),
                                             ev.data.scalar.length);
                std::string_view tag = ev.data.scalar.tag ? reinterpret_cast<const char*>(ev.data.scalar.tag) : "";
                ScalarStyle style = styleOf(ev.data.scalar.style);
                if (tag == "!") tag = {}, style = style == ScalarStyle::Plain ? ScalarStyle::SingleQuoted : style;
                // The same text, style and tag is the common case: only a
                // difference needs both sides decoded.
                if (!(value == want->value && style == want->style && tag == want->tag)) {
                    Node got{.kind = Kind::Scalar, .style = style, .tag = std::string(tag), .value = std::string(value)};
                    auto a = decode(&got), b = decode(want);
                    if (!a || !b || !(*a == *b)) return false;
                }
                remember(ev.data.scalar.anchor, want);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const Node* want = expected();
                const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
                if (!want || want->kind != (sequence ? Kind::Sequence : Kind::Mapping)) return false;
                remember(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor, want);
                frames.push_back({want, 0});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (frames.empty() || frames.back().next != frames.back().node->content.size()) return false;
                frames.pop_back();
                break;
            default: break;
        }
    }
}

// Where a key at pos starts its line (on the first line, after a byte-order mark).
bool startsLine(std::string_view s, std::size_t pos) {
    return pos == 0 || s[pos - 1] == '\n' || (pos == 3 && s.starts_with("\xEF\xBB\xBF"));
}

// The shorter check of readsChanged: true only when every changed run of
// root members reads as its members of the edited tree.
bool readsChangedMembers(const Document& document, std::string_view text, std::span<const Change> changes) {
    const Node* root = document.root;
    const std::string_view s = document.text;
    if (changes.empty() || !root || root->fresh || root->kind != Kind::Mapping || root->flow || root->parsed.size() < 2)
        return false;
    // Where each parsed member starts (its key, at the start of its line); the text's end closes the last.
    std::vector<std::size_t> starts;
    std::unordered_map<const Node*, std::size_t> memberOf;
    for (std::size_t i = 0; i + 1 < root->parsed.size(); i += 2) {
        const Node* key = root->parsed[i];
        if (key->kind == Kind::Alias || !startsLine(s, key->begin)) return false;
        memberOf.emplace(key, starts.size());
        starts.push_back(key->begin);
    }
    const std::size_t members = starts.size();
    starts.push_back(s.size());

    struct Run {
        std::size_t first, last;  // member indexes
        Node expected{.kind = Kind::Mapping};
    };
    std::vector<Run> runs;
    std::size_t done = 0;
    for (const Change& c : changes) {
        if (c.begin < done || c.end < c.begin || c.end > s.size()) return false;
        done = c.end;
        // The member the change starts in, past its first byte, so that each
        // run read alone begins with the parsed key of its first member.
        auto after = std::lower_bound(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(members), c.begin);
        if (after == starts.begin()) return false;
        const std::size_t first = static_cast<std::size_t>(after - starts.begin()) - 1;
        std::size_t last = first;
        while (c.end > starts[last + 1]) ++last;
        if (!runs.empty() && first < runs.back().first) return false;
        if (!runs.empty() && first <= runs.back().last) runs.back().last = std::max(runs.back().last, last);
        else runs.push_back({first, last});
    }
    if (document.lastAlias != std::string::npos && document.lastAlias >= starts[runs.front().first]) return false;

    // The members of the edited tree each run must read as: the kept ones of
    // its members in order, and the new ones after the last member.
    std::size_t run = 0, previous = 0;
    for (std::size_t i = 0; i + 1 < root->content.size(); i += 2) {
        Node* key = root->content[i];
        std::size_t member = members;
        if (auto found = memberOf.find(key); found != memberOf.end()) member = found->second;
        else if (!key->fresh) return false;
        if (member < previous) return false;
        previous = member;
        if (member == members) {
            if (runs.back().last != members - 1) return false;
            run = runs.size() - 1;
        } else {
            while (run < runs.size() && runs[run].last < member) ++run;
            if (run == runs.size() || member < runs[run].first) continue;
        }
        runs[run].expected.content.push_back(key);
        runs[run].expected.content.push_back(root->content[i + 1]);
    }

    // Where the start of a member (or the text's end) lies in the changed
    // text: after every change that starts before it or is inserted there,
    // all of which end there at the latest.
    auto moved = [&](std::size_t at) {
        std::size_t out = at;
        for (const Change& c : changes)
            if (c.begin <= at) out = out - (c.end - c.begin) + c.size;
        return out;
    };
    for (const Run& r : runs) {
        const std::size_t from = moved(starts[r.first]), to = moved(starts[r.last + 1]);
        if (from > to || to > text.size()) return false;
        const std::string_view part = text.substr(from, to - from);
        const bool more = r.last + 1 < members;
        if (part.starts_with("---") || part.starts_with("...") || part.starts_with("\xEF\xBB\xBF")) return false;
        if (more && !part.ends_with('\n')) return false;
        if (!readsAs(part, &r.expected, more)) return false;
    }
    return true;
}

}  // namespace

bool reads(std::string_view text, const Node* root) { return readsAs(text, root, false); }

bool readsChanged(const Document& document, std::string_view text, std::span<const Change> changes) {
    return readsChangedMembers(document, text, changes) || reads(text, document.root);
}

}  // namespace nimbra::yaml
