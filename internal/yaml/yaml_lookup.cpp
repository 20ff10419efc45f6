// Member look-up through merge keys, with copies that keep edits local.
#include <algorithm>

#include "yaml/yaml.h"

namespace nimbra::yaml {
namespace {

fault::Error conflict() { return fault::Error("setup_host_config_conflict", 409); }
fault::Error invalid() { return fault::Error("setup_host_config_invalid", 409); }

bool keyIs(const Node* key, std::string_view name) {
    const Node* k = key->kind == Kind::Alias ? key->target : key;
    return k && k->kind == Kind::Scalar && !isMergeKey(*key) && k->value == name;
}

}  // namespace

Result<std::size_t> ownMember(const Node& parent, std::string_view key) {
    if (parent.kind != Kind::Mapping) return std::unexpected(conflict());
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < parent.content.size(); i += 2) {
        if (!keyIs(parent.content[i], key)) continue;
        if (found != std::string_view::npos) return std::unexpected(conflict());
        found = i + 1;
    }
    return found;
}

Result<Node*> inherited(Node* node, std::string_view key, std::vector<const Node*>& visiting) {
    if (!node) return nullptr;
    if (std::find(visiting.begin(), visiting.end(), node) != visiting.end()) return std::unexpected(conflict());
    // A chain of merges deeper than any file nests is refused like a deep file.
    if (visiting.size() >= protocol::kMaxNestingDepth) return std::unexpected(invalid());
    visiting.push_back(node);
    struct Leave {
        std::vector<const Node*>& v;
        ~Leave() { v.pop_back(); }
    } leave{visiting};
    switch (node->kind) {
        case Kind::Alias: return inherited(node->target, key, visiting);
        case Kind::Sequence:
            for (Node* item : node->content)
                if (Node* hit = TRY(inherited(item, key, visiting))) return hit;
            return nullptr;
        case Kind::Mapping: {
            auto own = TRY(ownMember(*node, key));
            if (own != std::string_view::npos) return node->content[own];
            for (std::size_t i = 0; i + 1 < node->content.size(); i += 2)
                if (isMergeKey(*node->content[i]))
                    if (Node* hit = TRY(inherited(node->content[i + 1], key, visiting))) return hit;
            return nullptr;
        }
        default: return std::unexpected(conflict());
    }
}

Result<Node*> member(Document& document, Node* parent, std::string_view key, bool create) {
    if (!parent || parent->kind != Kind::Mapping) return std::unexpected(conflict());
    Node* found = nullptr;
    auto own = TRY(ownMember(*parent, key));
    if (own != std::string_view::npos) {
        Node*& value = parent->content[own];
        if (value->kind == Kind::Alias) value = clone(document, value);
        found = value;
    } else {
        std::vector<const Node*> visiting{parent};
        for (std::size_t i = 0; i + 1 < parent->content.size() && !found; i += 2)
            if (isMergeKey(*parent->content[i])) found = TRY(inherited(parent->content[i + 1], key, visiting));
        if (found) {
            found = clone(document, found);
            parent->content.push_back(freshString(document, std::string(key)));
            parent->content.push_back(found);
            own = parent->content.size() - 1;
        }
    }
    if (!create) return found;
    if (!found) {
        parent->content.push_back(freshString(document, std::string(key)));
        parent->content.push_back(document.make(Node{.kind = Kind::Mapping, .fresh = true}));
        return parent->content.back();
    }
    if (isNull(*found)) {
        parent->content[own] = document.make(Node{.kind = Kind::Mapping, .fresh = true});
        return parent->content[own];
    }
    return found;
}

}  // namespace nimbra::yaml
