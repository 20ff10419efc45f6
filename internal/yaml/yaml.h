// A YAML document tree read from libyaml's parser events in which every node
// keeps its byte span in the source, so that an edit can splice only the
// changed spans and every other byte (comments, spacing, quoting, line ends)
// stays as the person wrote it.
#pragma once

#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::yaml {

enum class Kind { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// One node. Parsed nodes carry their source span; fresh nodes (added by an
// edit or copied) have none and are written whole.
struct Node {
    Kind kind = Kind::Scalar;
    ScalarStyle style = ScalarStyle::Plain;
    bool flow = false;        // a collection written in flow style
    std::string tag;          // the tag as resolved by the parser, or empty
    std::string value;        // scalar text
    std::string anchor;
    Node* target = nullptr;   // an alias's anchored node
    std::vector<Node*> content;  // sequence items; mapping keys and values alternating
    bool fresh = false;
    std::size_t begin = 0, end = 0;  // byte span of a parsed node (anchor and tag included)
    std::vector<Node*> parsed;       // the content as parsed, for the writer
};

// A parsed file: the source text, the owned nodes and the root of the single document.
struct Document {
    std::string text;
    std::deque<Node> nodes;
    Node* root = nullptr;
    std::string lineEnd = "\n";  // the file's first line break
    std::size_t lastAlias = std::string::npos;  // where the text's last alias begins, npos when it has none

    Node* make(Node node);
};

// Parses text holding exactly one document whose content is one node.
// Malformed YAML, invalid UTF-8, an empty text and collections nested deeper
// than protocol::kMaxNestingDepth fail with setup_host_config_invalid (409)
// before the parser goes further; several documents fail with
// setup_host_config_conflict (409).
Result<Document> parse(std::string text);

// Whether a mapping key is a merge key: the text "<<" in plain style or the tag "!!merge".
bool isMergeKey(const Node& key);

// The node with its alias chain followed (stops at a node met twice).
Node* resolve(Node* node);

// Whether a scalar decodes to null under the core schema.
bool isNull(const Node& node);

// The node decoded into generic values: plain scalars by the YAML 1.2 core
// schema, aliases followed, merge keys applied, the first of repeated keys
// kept. A cycle, a non-scalar key, or a document too large or nested deeper
// than protocol::kMaxNestingDepth once aliases are expanded fail with
// setup_host_config_invalid.
Result<protocol::Value> decode(const Node* node);

// A deep copy for use elsewhere in the same document: aliases in the tree
// stay aliases of their node, anchors are cleared.
Node* clone(Document& document, Node* node);

// A fresh node holding value: strings double-quoted, object members in byte order.
Node* fromValue(Document& document, const protocol::Value& value);
// A fresh plain-keyed scalar.
Node* freshString(Document& document, std::string text);

// The text of the edited document: every parsed node whose content was not
// changed keeps its bytes, changed collections are spliced, fresh nodes are
// written (block style inside block collections, flow style inside flow
// ones). The result is read again (readsChanged) and must hold the edited
// tree, member for member and value for value; otherwise
// setup_host_config_conflict (409).
Result<std::string> write(Document& document);

// Whether text reads as one document holding exactly the tree root: the same
// nodes in the same order, scalars of equal text and style or of equal value,
// aliases where root has aliases to the same nodes. Reads libyaml's events
// without building a second tree.
bool reads(std::string_view text, const Node* root);

// One change of a document's text: the parsed bytes [begin, end) replaced
// by size bytes.
struct Change {
    std::size_t begin = 0, end = 0, size = 0;
};

// Whether text, the document's text with changes made (sorted, not
// overlapping), reads as exactly the tree root, as reads() decides. When the
// root is a block mapping whose keys start their lines and every change lies
// after the first byte of one of its members, with no alias at or after the
// first changed member, only the changed members are read again, each run of
// them on its own: every other byte is the parsed one, read from the same
// state of the reader (a key at the start of a line of the root mapping), so
// it reads as it did. Whatever that shorter check does not confirm is decided
// by reading the whole text.
bool readsChanged(const Document& document, std::string_view text, std::span<const Change> changes);

// The member key of mapping parent, following merge keys. The parent must
// be a mapping and may define key once (else setup_host_config_conflict). An
// own alias value is replaced by a copy of its node; a member supplied by a
// merge value is copied into parent itself; with create, a missing member
// (or a null one) becomes a new empty mapping. Absent without create: nullptr.
Result<Node*> member(Document& document, Node* parent, std::string_view key, bool create);

// The member key that merge value node supplies, searching aliases, sequences
// of merge values and the merges of the mappings it reaches, first hit
// first. visiting holds the chain being followed: a node met again on it is
// a cycle (setup_host_config_conflict); any other kind of node is a conflict;
// a chain longer than protocol::kMaxNestingDepth is setup_host_config_invalid.
Result<Node*> inherited(Node* node, std::string_view key, std::vector<const Node*>& visiting);

// The index in parent's content of the value of the own member key, or
// npos; a key defined twice is setup_host_config_conflict.
Result<std::size_t> ownMember(const Node& parent, std::string_view key);

}  // namespace nimbra::yaml
