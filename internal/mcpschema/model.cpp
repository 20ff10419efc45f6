// Rewrites of not, oneOf, const and enum into what models read reliably.
#include <algorithm>
#include <cmath>

#include "mcpschema/projection.h"
#include "protocol/ordered.h"

namespace nimbra::mcpschema {

using protocol::Array;
using protocol::Object;

std::optional<double> modelSchemaNumber(const Value& value) {
    if (!value.isNumber()) return std::nullopt;
    auto canon = protocol::CanonicalNumber(value.number().text);
    if (!canon) return std::nullopt;
    return std::strtod(canon->c_str(), nullptr);
}

void modelSchemaDescription(Value& schema, std::string_view sentence) {
    std::string description;
    if (const std::string* d = schema.findString("description")) {
        auto trimmed = protocol::TrimSpace(*d);
        if (!trimmed.empty()) {
            description.assign(trimmed);
            description += ' ';
        }
    }
    description += sentence;
    schema.object().insert_or_assign("description", Value(std::move(description)));
}

std::string modelSchemaValues(const Value& value) {
    auto text = protocol::Encode(value);
    return text ? *text : std::string();
}

namespace {

bool isWhole(double d) { return std::floor(d) == d; }

Value numberValue(const Value& original) { return original; }

}  // namespace

void ProjectModel(Value& schema) {
    ForEachSubschema(schema, ProjectModel);
    if (!schema.isObject()) return;
    Object& o = schema.object();

    if (auto it = o.find("not"); it != o.end() && it->second.isObject()) {
        Value projected = it->second;
        ProjectModel(projected);
        if (!protocol::JSONEqual(projected, it->second)) {
            o.erase("not");
            modelSchemaDescription(schema, "Additional exclusions are validated by the server.");
        }
    }

    if (auto it = o.find("oneOf"); it != o.end() && it->second.isArray()) {
        Value former = std::move(it->second);
        o.erase("oneOf");
        if (o.contains("anyOf")) {
            auto all = o.find("allOf");
            if (all == o.end() || !all->second.isArray()) {
                o.insert_or_assign("allOf", Value(Array{}));
                all = o.find("allOf");
            }
            all->second.array().push_back(Value(Object{{"anyOf", std::move(former)}}));
        } else {
            o.insert_or_assign("anyOf", std::move(former));
        }
    }

    if (auto it = o.find("const"); it != o.end() && !it->second.isString()) {
        Value value = std::move(it->second);
        o.erase("const");
        if (auto n = modelSchemaNumber(value)) {
            if (!o.contains("type")) o.insert_or_assign("type", Value(isWhole(*n) ? "integer" : "number"));
            o.insert_or_assign("minimum", numberValue(value));
            o.insert_or_assign("maximum", numberValue(value));
        } else {
            if (value.isBool() && !o.contains("type")) o.insert_or_assign("type", Value("boolean"));
            modelSchemaDescription(schema, "Must equal " + modelSchemaValues(value) + ".");
        }
    }

    auto it = o.find("enum");
    if (it == o.end() || !it->second.isArray() || it->second.array().empty()) return;
    const Array& values = it->second.array();
    if (std::all_of(values.begin(), values.end(), [](const Value& v) { return v.isString(); })) return;
    Value former = std::move(it->second);
    o.erase("enum");
    const Array& list = former.array();
    if (std::all_of(list.begin(), list.end(), [](const Value& v) { return v.isBool(); }) && !o.contains("type"))
        o.insert_or_assign("type", Value("boolean"));
    std::vector<double> numbers;
    for (const auto& v : list)
        if (auto n = modelSchemaNumber(v)) numbers.push_back(*n);
    if (numbers.size() == list.size()) {
        bool whole = std::all_of(numbers.begin(), numbers.end(), isWhole);
        if (!o.contains("type")) o.insert_or_assign("type", Value(whole ? "integer" : "number"));
        if (!o.contains("anyOf") && !o.contains("oneOf")) {
            Array ranges;
            for (std::size_t i = 0; i < list.size(); ++i)
                ranges.push_back(Value(Object{{"type", isWhole(numbers[i]) ? "integer" : "number"},
                                              {"minimum", list[i]},
                                              {"maximum", list[i]}}));
            o.insert_or_assign("anyOf", Value(std::move(ranges)));
            return;
        }
        auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
        o.insert_or_assign("minimum", list[static_cast<std::size_t>(lo - numbers.begin())]);
        o.insert_or_assign("maximum", list[static_cast<std::size_t>(hi - numbers.begin())]);
    }
    modelSchemaDescription(schema, "Allowed values: " + modelSchemaValues(former) + ".");
}

}  // namespace nimbra::mcpschema
