// Writing an edited document by splicing: untouched bytes stay, changed
// collection members are cut, replaced or appended, and new nodes are written
// in the style of the collection that receives them.
#include <algorithm>

#include "protocol/json.h"
#include "yaml/yaml.h"

namespace nimbra::yaml {
namespace {

fault::Error conflict() { return fault::Error("setup_host_config_conflict", 409); }

struct Splice {
    std::size_t begin, end;
    std::string text;
};

void appendHex(std::string& out, char prefix, unsigned value, int width) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '\\';
    out += prefix;
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// A double-quoted scalar; every character YAML does not print is escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = protocol::decodeUtf8(s, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case 0x85: out += "\\N"; continue;
            case 0xA0: out += "\\_"; continue;
            case 0x2028: out += "\\L"; continue;
            case 0x2029: out += "\\P"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) appendHex(out, 'x', c, 2);
        else if ((c >= 0x80 && c <= 0x9F) || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
            appendHex(out, 'u', c, 4);
        else out.append(s.substr(start, i - start));
    }
    return out + "\"";
}

bool safePlainKey(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    static const std::vector<std::string_view> words = {"null", "Null", "NULL", "true", "True", "TRUE",
                                                        "false", "False", "FALSE", "yes", "no",
                                                        "Yes", "No", "YES", "NO", "on", "off", "On", "Off", "ON", "OFF"};
    return std::find(words.begin(), words.end(), s) == words.end();
}

std::string scalarText(const Node& node, bool key) {
    if (key && node.fresh && safePlainKey(node.value)) return node.value;
    if (node.style == ScalarStyle::Plain && node.tag.empty()) {
        auto decoded = decode(&node);
        if (decoded && !decoded->isString()) return node.value.empty() ? "null" : node.value;
    }
    return quoted(node.value);
}

std::string flowText(const Node& node, bool key = false) {
    switch (node.kind) {
        case Kind::Alias: return "*" + node.anchor;
        case Kind::Scalar: return scalarText(node, key);
        case Kind::Sequence: {
            std::string out = "[";
            for (std::size_t i = 0; i < node.content.size(); ++i) out += (i ? ", " : "") + flowText(*node.content[i]);
            return out + "]";
        }
        case Kind::Mapping: {
            std::string out = "{";
            for (std::size_t i = 0; i + 1 < node.content.size(); i += 2)
                out += (i ? ", " : "") + flowText(*node.content[i], true) + ": " + flowText(*node.content[i + 1]);
            return out + "}";
        }
    }
    return "";
}

struct Writer {
    Document& document;
    std::vector<Splice> splices;
    const std::string& s = document.text;
    const std::string& eol = document.lineEnd;

    bool simple(const Node& node) const {
        return node.kind == Kind::Scalar || node.kind == Kind::Alias || node.content.empty() ||
               (node.kind == Kind::Sequence &&
                std::all_of(node.content.begin(), node.content.end(), [](const Node* n) { return n->kind == Kind::Scalar; }));
    }

    // What follows "key:" or "-" for a node whose nested lines start at col.
    std::string after(const Node& node, std::size_t col) const {
        if (simple(node)) return " " + flowText(node);
        std::string out, pad(col, ' ');
        if (node.kind == Kind::Mapping) {
            for (std::size_t i = 0; i + 1 < node.content.size(); i += 2)
                out += eol + pad + flowText(*node.content[i], true) + ":" + after(*node.content[i + 1], col + 2);
        } else {
            for (const Node* item : node.content) out += eol + pad + "-" + itemText(*item, col + 2);
        }
        return out;
    }

    std::string itemText(const Node& node, std::size_t col) const {
        if (node.kind != Kind::Mapping || node.content.empty()) return after(node, col);
        std::string out = " ", pad(col, ' ');
        for (std::size_t i = 0; i + 1 < node.content.size(); i += 2)
            out += (i ? eol + pad : "") + flowText(*node.content[i], true) + ":" + after(*node.content[i + 1], col + 2);
        return out;
    }

    // The start of pos's line; on the first line, after a byte-order mark.
    std::size_t lineStart(std::size_t pos) const {
        auto nl = pos == 0 ? std::string::npos : s.rfind('\n', pos - 1);
        if (nl != std::string::npos) return nl + 1;
        return s.starts_with("\xEF\xBB\xBF") && pos >= 3 ? 3 : 0;
    }
    std::size_t column(std::size_t pos) const { return pos - lineStart(pos); }
    // The position of the line break ending the line of pos (or the text's end).
    std::size_t lineEnd(std::size_t pos) const {
        auto nl = s.find('\n', pos);
        if (nl == std::string::npos) return s.size();
        return nl > pos && s[nl - 1] == '\r' ? nl - 1 : nl;
    }
    // Past the line break ending the line of pos.
    std::size_t nextLine(std::size_t pos) const {
        auto nl = s.find('\n', pos);
        return nl == std::string::npos ? s.size() : nl + 1;
    }
    bool blankBefore(std::size_t pos) const {
        for (std::size_t i = lineStart(pos); i < pos; ++i)
            if (s[i] != ' ') return false;
        return true;
    }
    // The position after the ":" that follows a mapping key.
    Result<std::size_t> colonAfter(const Node& key) const {
        std::size_t i = key.end;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != ':') return std::unexpected(conflict());
        return i + 1;
    }
    // The "-" in front of a block sequence item.
    Result<std::size_t> dashBefore(const Node& item) const {
        std::size_t i = item.begin;
        while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
        if (i == 0 || s[i - 1] != '-') return std::unexpected(conflict());
        return i - 1;
    }
    static bool emptyPlain(const Node& node) {
        return node.kind == Kind::Scalar && node.value.empty() && node.style == ScalarStyle::Plain &&
               node.tag.empty() && node.anchor.empty();
    }

    // A unit is one mapping pair (key and value) or one sequence item (value only).
    struct Unit {
        Node* key = nullptr;
        Node* value = nullptr;
    };
    static std::vector<Unit> units(const Node& node, const std::vector<Node*>& content) {
        std::vector<Unit> out;
        if (node.kind == Kind::Mapping)
            for (std::size_t i = 0; i + 1 < content.size(); i += 2) out.push_back({content[i], content[i + 1]});
        else
            for (Node* item : content) out.push_back({nullptr, item});
        return out;
    }
    static std::size_t unitBegin(const Unit& u) { return u.key ? u.key->begin : u.value->begin; }

    Result<void> replaceValue(const Node& parent, const Unit& old, const Node& fresh) {
        if (parent.flow) {
            if (emptyPlain(*old.value)) return std::unexpected(conflict());
            splices.push_back({old.value->begin, old.value->end, flowText(fresh)});
            return {};
        }
        std::size_t from, col;
        if (old.key) {
            from = TRY(colonAfter(*old.key));
            col = column(old.key->begin) + 2;
        } else {
            if (emptyPlain(*old.value)) return std::unexpected(conflict());
            from = TRY(dashBefore(*old.value)) + 1;
            col = column(from - 1) + 2;
        }
        std::size_t to = emptyPlain(*old.value) ? from : old.value->end;
        if (to < from) return std::unexpected(conflict());
        splices.push_back({from, to, old.key ? after(fresh, col) : itemText(fresh, col)});
        return {};
    }

    Result<void> erase(const Node& parent, const std::vector<Unit>& all, std::size_t i) {
        const Unit& u = all[i];
        if (parent.flow) {
            if (i > 0) splices.push_back({all[i - 1].value->end, u.value->end, ""});
            else if (all.size() > 1) splices.push_back({unitBegin(u), unitBegin(all[1]), ""});
            else splices.push_back({unitBegin(u), u.value->end, ""});
            return {};
        }
        std::size_t begin = u.key ? u.key->begin : TRY(dashBefore(*u.value));
        if (!blankBefore(begin)) return std::unexpected(conflict());
        splices.push_back({lineStart(begin), nextLine(u.value->end), ""});
        return {};
    }

    // Appends fresh after the kept units; leading tells whether nothing precedes it.
    Result<void> append(const Node& parent, const std::vector<Unit>& kept, const Unit& fresh, bool leading) {
        if (parent.flow) {
            std::string text = fresh.key ? flowText(*fresh.key, true) + ": " + flowText(*fresh.value)
                                         : flowText(*fresh.value);
            if (!leading) text = ", " + text;
            if (kept.empty()) {
                if (parent.end == 0 || (s[parent.end - 1] != '}' && s[parent.end - 1] != ']'))
                    return std::unexpected(conflict());
                splices.push_back({parent.end - 1, parent.end - 1, text});
            } else {
                splices.push_back({kept.back().value->end, kept.back().value->end, text});
            }
            return {};
        }
        const Unit& first = kept.front();
        std::size_t col = first.key ? column(first.key->begin) : column(TRY(dashBefore(*first.value)));
        std::size_t at = lineEnd(kept.back().value->end);
        std::string pad(col, ' ');
        splices.push_back({at, at, fresh.key ? eol + pad + flowText(*fresh.key, true) + ":" + after(*fresh.value, col + 2)
                                             : eol + pad + "-" + itemText(*fresh.value, col + 2)});
        return {};
    }

    Result<void> collection(Node& node) {
        const auto before = units(node, node.parsed), now = units(node, node.content);
        std::vector<Unit> kept;
        std::size_t appended = 0;
        if (node.kind == Kind::Mapping) {
            std::size_t j = 0;
            for (std::size_t i = 0; i < before.size(); ++i) {
                if (j < now.size() && now[j].key == before[i].key) {
                    if (now[j].value != before[i].value) TRY(replaceValue(node, before[i], *now[j].value));
                    kept.push_back(before[i]);
                    ++j;
                } else {
                    TRY(erase(node, before, i));
                }
            }
            appended = j;
        } else if (now.size() + 1 == before.size()) {
            std::size_t gone = 0;
            while (gone < now.size() && now[gone].value == before[gone].value) ++gone;
            for (std::size_t i = gone; i < now.size(); ++i)
                if (now[i].value != before[i + 1].value) return std::unexpected(conflict());
            TRY(erase(node, before, gone));
            kept = before;
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(gone));
            appended = now.size();
        } else {
            if (now.size() < before.size()) return std::unexpected(conflict());
            for (std::size_t i = 0; i < before.size(); ++i) {
                if (now[i].value != before[i].value) TRY(replaceValue(node, before[i], *now[i].value));
                kept.push_back(before[i]);
            }
            appended = before.size();
        }
        for (std::size_t j = appended; j < now.size(); ++j) {
            if ((now[j].key && !now[j].key->fresh) || !now[j].value->fresh) return std::unexpected(conflict());
            if (kept.empty() && !node.flow) return std::unexpected(conflict());
            TRY(append(node, kept, now[j], kept.empty() && j == appended));
        }
        return {};
    }

    // A parsed block collection left without members becomes an empty flow one.
    // Aliases are not followed, so the walks below visit a tree.
    void emptied(Node* node) {
        if (!node || node->fresh || node->kind == Kind::Scalar || node->kind == Kind::Alias) return;
        for (Node*& child : node->content) {
            emptied(child);
            if (!child->fresh && !child->flow && (child->kind == Kind::Mapping || child->kind == Kind::Sequence) &&
                child->content.empty() && !child->parsed.empty())
                child = document.make(Node{.kind = child->kind, .flow = true, .fresh = true});
        }
    }

    Result<void> walk(Node* node) {
        if (!node || node->fresh || node->kind == Kind::Scalar || node->kind == Kind::Alias) return {};
        // Children first: an item appended to a nested collection that ends a
        // block goes in before a member appended to the collection around it.
        for (Node* child : node->content) TRY(walk(child));
        if (node->content != node->parsed) TRY(collection(*node));
        return {};
    }
};

}  // namespace

Result<std::string> write(Document& document) {
    Writer writer{document};
    writer.emptied(document.root);
    if (!document.root->fresh && !document.root->flow && document.root->kind != Kind::Scalar &&
        document.root->kind != Kind::Alias && document.root->content.empty() && !document.root->parsed.empty()) {
        writer.splices.push_back({document.root->begin, document.root->end,
                                  document.root->kind == Kind::Mapping ? "{}" : "[]"});
    } else {
        TRY(writer.walk(document.root));
    }
    auto& splices = writer.splices;
    if (splices.empty()) return document.text;
    std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(document.text.size() + 256);
    std::vector<Change> changes;
    changes.reserve(splices.size());
    std::size_t at = 0;
    for (const auto& splice : splices) {
        if (splice.begin < at || splice.end < splice.begin || splice.end > document.text.size())
            return std::unexpected(conflict());
        out.append(document.text, at, splice.begin - at);
        out += splice.text;
        at = splice.end;
        changes.push_back({splice.begin, splice.end, splice.text.size()});
    }
    out.append(document.text, at);

    // The spliced text must read back as exactly the edited tree.
    if (!readsChanged(document, out, changes)) return std::unexpected(conflict());
    return out;
}

}  // namespace nimbra::yaml
