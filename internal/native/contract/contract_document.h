// A contract document: the tools of a family with their descriptions, flags
// and input schemas, decoded strictly and compiled once when it is loaded.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "jsonschema/schema.h"
#include "protocol/json.h"

namespace nimbra::native {

// One tool of a contract document, fixed when the document is loaded.
struct remoteContractEntry {
    protocol::Value entry;   // the entry object as written
    protocol::Value schema;  // the input schema, text-form patterns filled in
    std::string description;  // empty when the entry's is not text
    bool write = false;       // only a boolean true counts
    bool needsChoice = false;
    jsonschema::Schema compiled;
};

// A family's contract document: tool names to entries, in ascending byte
// order of the names. Immutable once loaded; any thread may read it.
class remoteContract {
public:
    // Decodes the document strictly and compiles every entry's schema. The
    // members named in schemas are schemas the family reads for itself, not
    // tools: they are kept apart (schema) and never registered. Fails with a
    // plain text naming the tool for a document that is not one JSON object
    // of entry objects, another name outside nimbra_, or a schema that does
    // not compile.
    static Result<remoteContract> parse(std::string_view text, std::initializer_list<std::string_view> schemas = {});
    // parse, or the process stops with "invalid Native tool schema": a
    // contract is part of the program.
    static remoteContract load(std::string_view family, std::string_view text,
                               std::initializer_list<std::string_view> schemas = {});
    // A copy with one entry added (or replaced) whose schema is used exactly
    // as written: no text-form pattern is filled in beside its formats. An
    // entry that does not compile stops the process as load does.
    remoteContract with(std::string_view family, const std::string& tool, const protocol::Value& entry) const;

    // The entry of a tool; nullptr when the document has none.
    const remoteContractEntry* find(std::string_view tool) const;
    const std::map<std::string, remoteContractEntry, std::less<>>& entries() const { return entries_; }
    // One of the document's schemas named at parse; nullptr when it has none.
    const remoteContractEntry* schema(std::string_view name) const;

private:
    std::map<std::string, remoteContractEntry, std::less<>> entries_;
    std::map<std::string, remoteContractEntry, std::less<>> schemas_;
};

}  // namespace nimbra::native
