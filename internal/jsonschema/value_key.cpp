// Equality keys for JSON values.
#include "jsonschema/value_key.h"

#include "jsonschema/decimal.h"

namespace nimbra::jsonschema {

namespace {

bool hasUnpairedSurrogate(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

bool appendKey(std::string& out, const protocol::Value& v, int depth) {
    using Kind = protocol::Value::Kind;
    if (depth > protocol::kMaxNestingDepth) return false;
    switch (v.kind()) {
        case Kind::Null: out += 'n'; return true;
        case Kind::Bool: out += v.asBool() ? 't' : 'f'; return true;
        case Kind::Number: {
            auto d = Decimal::parse(v.number().text);
            if (!d) return false;
            out += '#';
            out += d->key();
            out += ';';
            return true;
        }
        case Kind::String: protocol::appendQuoted(out, v.string()); return true;
        case Kind::Units:
            // Units text equals the UTF-8 text of the same characters; only an
            // unpaired surrogate (which UTF-8 cannot hold) keeps its escape.
            if (hasUnpairedSurrogate(v.units()))
                protocol::appendQuotedUnits(out, v.units());
            else
                protocol::appendQuoted(out, protocol::fromUtf16(v.units()));
            return true;
        case Kind::Array:
            out += '[';
            for (const auto& item : v.array()) {
                if (!appendKey(out, item, depth + 1)) return false;
                out += ',';
            }
            out += ']';
            return true;
        case Kind::Object:
        case Kind::Ordered: {
            const protocol::Object& members = v.isObject() ? v.object() : v.ordered().values();
            out += '{';
            for (const auto& [name, member] : members) {  // byte order of the names
                protocol::appendQuoted(out, name);
                out += ':';
                if (!appendKey(out, member, depth + 1)) return false;
                out += ',';
            }
            out += '}';
            return true;
        }
        case Kind::Raw: {
            auto parsed = protocol::Parse(v.raw().text);
            return parsed && appendKey(out, *parsed, depth + 1);
        }
    }
    return false;
}

}  // namespace

bool AppendValueKey(std::string& out, const protocol::Value& value) { return appendKey(out, value, 0); }

}  // namespace nimbra::jsonschema
