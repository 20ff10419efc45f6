// The help contract document, decoded and compiled once.
#include "native/help/help_contract.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace nimbra::embedded {
extern const std::string_view helpContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kDefaultRecovery = "reread-local-session-and-original-receipt-before-retrying-writes";

[[noreturn]] void brokenContract(const std::string& what) {
    std::fprintf(stderr, "invalid help contract: %s\n", what.c_str());
    std::abort();
}

// Every schema of the document compiled, tools by their name and record
// schemas by theirs; the document is part of the program, so a schema that
// does not compile stops it.
const std::map<std::string, jsonschema::Schema, std::less<>>& compiled() {
    static const auto schemas = [] {
        std::map<std::string, jsonschema::Schema, std::less<>> out;
        const Value& document = helpContract();
        auto add = [&](const std::string& name, const Value* schema) {
            if (schema == nullptr || !schema->isObject()) brokenContract(name);
            auto schemaCompiled = jsonschema::Compile(*schema);
            if (!schemaCompiled) brokenContract(name);
            out.emplace(name, std::move(*schemaCompiled));
        };
        for (const auto& [name, entry] : document.find("contracts")->object()) add(name, entry.find("schema"));
        for (const auto& [name, schema] : document.find("schemas")->object()) add(name, &schema);
        return out;
    }();
    return schemas;
}

}  // namespace

const Value& helpContract() {
    static const Value document = [] {
        auto decoded = protocol::Decode<Value>(embedded::helpContractDocument);
        if (!decoded || !decoded->isObject()) brokenContract("document");
        for (const char* member : {"contracts", "schemas", "recovery"}) {
            const Value* part = decoded->find(member);
            if (part == nullptr || !part->isObject()) brokenContract(member);
        }
        return std::move(*decoded);
    }();
    return document;
}

const Value* helpContractEntry(std::string_view tool) {
    const Value* entry = helpContract().find("contracts")->find(tool);
    return entry != nullptr && entry->isObject() ? entry : nullptr;
}

const Value* helpSchema(std::string_view name) {
    const Value* schema = helpContract().find("schemas")->find(name);
    return schema != nullptr && schema->isObject() ? schema : nullptr;
}

const jsonschema::Schema* helpCompiledSchema(std::string_view name) {
    auto found = compiled().find(name);
    return found == compiled().end() ? nullptr : &found->second;
}

std::string_view helpRecovery(std::string_view code) {
    const std::string* hint = helpContract().find("recovery")->findString(code);
    return hint != nullptr ? std::string_view(*hint) : kDefaultRecovery;
}

}  // namespace nimbra::native
