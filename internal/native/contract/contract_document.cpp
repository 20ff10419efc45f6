// Loading a contract document: the strict decode, the text-form patterns and
// the compiled schema of every entry.
#include "native/contract/contract_document.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "native/contract/contract_schema.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Result<remoteContractEntry> contractEntry(const std::string& tool, const Value& entry, bool fillPatterns,
                                          bool isTool = true) {
    if (isTool && !tool.starts_with("nimbra_")) return std::unexpected(fault::Error::plain("tool name outside nimbra_"));
    if (!entry.isObject()) return std::unexpected(fault::Error::plain("entry is not an object"));
    const Value* schemaMember = entry.find("schema");
    if (!schemaMember || !schemaMember->isObject()) return std::unexpected(fault::Error::plain("no schema object"));
    Value schema = *schemaMember;
    if (fillPatterns) TRY(remoteSchemaPatterns(schema));
    auto compiled = TRY(jsonschema::Compile(schema));
    const Value* description = entry.find("description");
    const Value* write = entry.find("write");
    const Value* needsChoice = entry.find("needsChoice");
    return remoteContractEntry{
        .entry = entry,
        .schema = std::move(schema),
        .description = description && description->isString() ? description->string() : std::string(),
        .write = write && write->isBool() && write->asBool(),
        .needsChoice = needsChoice && needsChoice->isBool() && needsChoice->asBool(),
        .compiled = std::move(compiled),
    };
}

}  // namespace

Result<remoteContract> remoteContract::parse(std::string_view text, std::initializer_list<std::string_view> schemas) {
    auto document = TRY(protocol::Decode<Value>(text));
    if (!document.isObject()) return std::unexpected(fault::Error::plain("contract is not a JSON object"));
    remoteContract contract;
    for (const auto& [tool, entry] : document.object()) {
        const bool named = std::find(schemas.begin(), schemas.end(), tool) != schemas.end();
        auto made = contractEntry(tool, entry, true, !named);
        if (!made) return std::unexpected(fault::Error::wrap(tool, std::move(made).error()));
        (named ? contract.schemas_ : contract.entries_).emplace(tool, std::move(*made));
    }
    return contract;
}

remoteContract remoteContract::load(std::string_view family, std::string_view text,
                                    std::initializer_list<std::string_view> schemas) {
    auto contract = parse(text, schemas);
    if (!contract) {
        std::fprintf(stderr, "invalid Native tool schema: %.*s contract: %s\n", static_cast<int>(family.size()),
                     family.data(), contract.error().text().c_str());
        std::abort();
    }
    return std::move(*contract);
}

remoteContract remoteContract::with(std::string_view family, const std::string& tool, const Value& entry) const {
    auto made = contractEntry(tool, entry, false);
    if (!made) {
        std::fprintf(stderr, "invalid Native tool schema: %.*s contract: %s: %s\n", static_cast<int>(family.size()),
                     family.data(), tool.c_str(), made.error().text().c_str());
        std::abort();
    }
    remoteContract out = *this;
    out.entries_.insert_or_assign(tool, std::move(*made));
    return out;
}

const remoteContractEntry* remoteContract::find(std::string_view tool) const {
    auto it = entries_.find(tool);
    return it == entries_.end() ? nullptr : &it->second;
}

const remoteContractEntry* remoteContract::schema(std::string_view name) const {
    auto it = schemas_.find(name);
    return it == schemas_.end() ? nullptr : &it->second;
}

}  // namespace nimbra::native
