// The value rules of the task payloads.
#include "taskmaterials/task_rules.h"

#include <re2/re2.h>
#include <uriparser/Uri.h>

#include <charconv>
#include <cmath>
#include <set>

#include "servicepatterns/servicepatterns.h"

namespace nimbra::taskmaterials {

using protocol::Value;

namespace {

const RE2& decimalPattern() {
    static const RE2 pattern("^(0|[1-9][0-9]{0,11})(\\.[0-9]{1,8})?$");
    return pattern;
}

bool matches(const Value* value, const RE2& pattern) {
    return value != nullptr && value->isString() && RE2::FullMatch(value->string(), pattern);
}

// A decimal amount as 12 integer and 8 fraction digits, so that text order
// is numeric order and 1.50 equals 1.5.
std::string fixedDecimal(const std::string& text) {
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    fraction.resize(8, '0');
    return std::string(12 - whole.size(), '0') + whole + fraction;
}

}  // namespace

Value* member(Value& object, std::string_view name) {
    return object.isObject() ? object.find(name) : nullptr;
}

bool validID(const Value* value) {
    return matches(value, servicepatterns::uuidPattern());
}

bool validSubject(const Value* value) {
    return matches(value, servicepatterns::subjectPattern());
}

bool validHash(const Value* value) {
    return matches(value, servicepatterns::hashPattern());
}

bool validCapability(const Value* value) {
    return matches(value, servicepatterns::capabilityPattern());
}

bool validDecimal(const Value* value) {
    return matches(value, decimalPattern());
}

double num(const Value& value) {
    const std::string& text = value.number().text;
    double d = NAN;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
    return error == std::errc() && end == text.data() + text.size() ? d : NAN;
}

bool validInt(const Value* value, int64_t min, int64_t max) {
    if (value == nullptr || !value->isNumber()) return false;
    const double d = num(*value);
    return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(min) && d <= static_cast<double>(max);
}

bool validBool(const Value* value) {
    return value != nullptr && value->isBool();
}

bool oneOf(const Value* value, Names texts) {
    if (value == nullptr || !value->isString()) return false;
    for (std::string_view text : texts)
        if (value->string() == text) return true;
    return false;
}

bool trimmed(Value& object, std::string_view name, std::size_t max) {
    Value* text = member(object, name);
    if (text == nullptr || !text->isString()) return false;
    *text = Value(protocol::TrimScriptSpace(text->string()));
    return !text->string().empty() && protocol::TextLength(text->string()) <= max;
}

bool validText(const Value* value, std::size_t max) {
    return value != nullptr && value->isString() && !value->string().empty() &&
           protocol::TextLength(value->string()) <= max;
}

bool exact(const Value& object, Names required, Names optional) {
    if (!object.isObject()) return false;
    for (const auto& [name, value] : object.object()) {
        if (value.isNull()) return false;
        bool named = false;
        for (std::string_view listed : required) named = named || listed == name;
        for (std::string_view listed : optional) named = named || listed == name;
        if (!named) return false;
    }
    for (std::string_view name : required)
        if (!object.find(name)) return false;
    return true;
}

bool validUUIDList(const Value* value, std::size_t max, bool repeats) {
    if (value == nullptr || !value->isArray() || value->array().size() > max) return false;
    std::set<std::string> seen;
    for (const Value& id : value->array()) {
        if (!validID(&id)) return false;
        if (!repeats && !seen.insert(id.string()).second) return false;
    }
    return true;
}

bool validFactReference(const Value* value) {
    return value != nullptr && exact(*value, {"id", "version"}) && validID(value->find("id")) &&
           validInt(value->find("version"), 1);
}

bool validTaskBudget(Value* value) {
    if (value == nullptr || !value->isObject()) return false;
    const Value* mode = value->find("mode");
    if (!oneOf(mode, {"fixed", "quote", "range"}) || !trimmed(*value, "unit", 24)) return false;
    if (mode->string() == "fixed") return exact(*value, {"mode", "amount", "unit"}) && validDecimal(value->find("amount"));
    if (mode->string() == "quote") return exact(*value, {"mode", "unit"});
    const Value* minimum = value->find("minimum");
    const Value* maximum = value->find("maximum");
    return exact(*value, {"mode", "minimum", "maximum", "unit"}) && validDecimal(minimum) && validDecimal(maximum) &&
           fixedDecimal(minimum->string()) <= fixedDecimal(maximum->string());
}

bool validURL(const Value* value) {
    if (value == nullptr || !value->isString()) return false;
    const std::string& text = value->string();
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error) != URI_SUCCESS) return false;
    const bool scheme = uri.scheme.first != nullptr && uri.scheme.afterLast > uri.scheme.first;
    const bool host = uri.hostText.first != nullptr && uri.hostText.afterLast > uri.hostText.first;
    uriFreeUriMembersA(&uri);
    return scheme && host;
}

}  // namespace nimbra::taskmaterials
