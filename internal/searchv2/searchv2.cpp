// The search query and reference checks, step by step in the service's
// order; the first failing step refuses the request.
#include "searchv2/searchv2.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "searchv2/history_query.h"
#include "opportunities/opportunities.h"
#include "protocol/ordered.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::searchv2 {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::subjectPattern;
using servicepatterns::hashPattern;
using servicepatterns::capabilityPattern;

constexpr std::size_t kQueryLength = 200;
constexpr std::size_t kSearchTerms = 8;
constexpr std::size_t kIdLength = 160;
constexpr double kLimitMax = 20;
constexpr long long kLimitDefault = 8;
constexpr long long kOpportunityLimit = 8;


fault::Error refused() {
    return fault::Error(std::string(kInvalidQuery), 400);
}

bool matches(const Value* value, const RE2& pattern) {
    return value && value->isString() && RE2::FullMatch(value->string(), pattern);
}

bool oneOf(const Value* value, std::initializer_list<std::string_view> allowed) {
    return value && value->isString() &&
           std::find(allowed.begin(), allowed.end(), std::string_view(value->string())) != allowed.end();
}

// JavaScript white space (every such code point lies in one UTF-16 unit).
bool white(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The text lower-cased under English rules (final sigma, dotted capital I).
std::optional<std::u16string> lower(std::string_view text) {
    const std::u16string units = protocol::toUtf16(text);
    std::u16string out(units.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length = u_strToLower(out.data(), static_cast<int32_t>(out.size()), units.data(),
                                            static_cast<int32_t>(units.size()), "en_US", &status);
        if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
            out.resize(static_cast<std::size_t>(length));
            return out;
        }
        if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
        out.assign(static_cast<std::size_t>(length) + 1, u'\0');
    }
    return std::nullopt;
}

// Whether the text holds at most limit distinct lower-cased pieces.
bool withinTerms(std::string_view text, std::size_t limit) {
    const auto lowered = lower(text);
    if (!lowered) return false;
    std::vector<std::u16string_view> terms;
    const std::u16string_view all(*lowered);
    for (std::size_t i = 0; i < all.size();) {
        while (i < all.size() && white(all[i])) ++i;
        const std::size_t start = i;
        while (i < all.size() && !white(all[i])) ++i;
        if (i == start) break;
        const std::u16string_view term = all.substr(start, i - start);
        if (std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
        if (terms.size() == limit) return false;
        terms.push_back(term);
    }
    return true;
}

// An ordered object of the listed members present in the object, in list order.
OrderedObject fields(const Value& object, std::initializer_list<std::string_view> names) {
    OrderedObject out;
    for (std::string_view name : names)
        if (const Value* value = object.find(name)) out.set(std::string(name), *value);
    return out;
}

bool onlyMembers(const Object& object, const std::vector<std::string_view>& allowed) {
    for (const auto& [name, value] : object)
        if (std::find(allowed.begin(), allowed.end(), std::string_view(name)) == allowed.end()) return false;
    return true;
}

Value searchQuery(const std::string& type, Value query) {
    OrderedObject out;
    out.set("type", Value(type));
    out.set("query", std::move(query));
    return Value(std::move(out));
}

std::optional<Value> opportunity(const Value& given) {
    Value copy = given;
    if (!copy.find("limit")) copy.object().insert_or_assign("limit", Value(kOpportunityLimit));
    auto options = opportunities::parseOptions(&copy, false);
    if (!options) return std::nullopt;
    OrderedObject out;
    out.set("context",
            Value(fields(*options->find("context"), {"kind", "title", "functions", "technologies", "projectId"})));
    out.set("purposes", *options->find("purposes"));
    out.set("after", *options->find("after"));
    out.set("limit", *options->find("limit"));
    return Value(std::move(out));
}

const std::vector<std::string_view>* plainMembers(std::string_view type) {
    static const std::vector<std::string_view> capsule{"query", "capabilityId", "authorId", "after", "limit"};
    static const std::vector<std::string_view> proof{"query", "subjectId", "conclusion", "after", "limit"};
    static const std::vector<std::string_view> task{"view", "query", "after", "limit"};
    static const std::vector<std::string_view> owner{"ownerId", "query", "after", "limit"};
    if (type == "capsule") return &capsule;
    if (type == "proof") return &proof;
    if (type == "task") return &task;
    if (type == "worker" || type == "hub") return &owner;
    return nullptr;
}

std::optional<Value> plain(std::string_view type, const Value& given) {
    const std::vector<std::string_view>* allowed = plainMembers(type);
    if (!allowed || !onlyMembers(given.object(), *allowed)) return std::nullopt;
    std::string_view text;
    if (const Value* query = given.find("query")) {
        if (!query->isString()) return std::nullopt;
        text = opportunities::trim(query->string());
    }
    if (protocol::CodePointCount(text) > kQueryLength) return std::nullopt;
    if ((type == "proof" || type == "worker" || type == "hub") && !withinTerms(text, kSearchTerms)) return std::nullopt;
    OrderedObject out;
    if (type == "task") {
        const Value* view = given.find("view");
        if (view && !oneOf(view, {"open", "requested", "participating"})) return std::nullopt;
        out.set("view", view ? *view : Value("open"));
    }
    const Value* owner = given.find("ownerId");
    if (owner && !matches(owner, subjectPattern())) return std::nullopt;
    if (owner) out.set("ownerId", *owner);
    out.set("query", Value(text));
    const Value* capability = given.find("capabilityId");
    const Value* author = given.find("authorId");
    const Value* subject = given.find("subjectId");
    const Value* conclusion = given.find("conclusion");
    if ((capability && !matches(capability, capabilityPattern())) || (author && !matches(author, subjectPattern())) ||
        (subject && !matches(subject, subjectPattern())) ||
        (conclusion && !oneOf(conclusion, {"success", "failure", "neutral", "cancelled", "skipped", "timed_out",
                                           "action_required", "stale", "startup_failure"})))
        return std::nullopt;
    if (capability) out.set("capabilityId", *capability);
    if (author) out.set("authorId", *author);
    if (subject) out.set("subjectId", *subject);
    if (conclusion) out.set("conclusion", *conclusion);
    const Value* after = given.find("after");
    if (after && !matches(after, uuidPattern())) return std::nullopt;
    if (after) out.set("after", *after);
    long long limit = kLimitDefault;
    if (const Value* value = given.find("limit")) {
        const auto integer = opportunities::safeInt(*value, 1, kLimitMax);
        if (!integer) return std::nullopt;
        limit = *integer;
    }
    out.set("limit", Value(limit));
    return Value(std::move(out));
}

std::optional<Value> canonicalQuery(const Value& search) {
    if (!search.isObject() || search.object().size() != 2) return std::nullopt;
    const Value* type = search.find("type");
    const Value* query = search.find("query");
    if (!type || !query || !query->isObject()) return std::nullopt;
    if (!type->isString()) return std::nullopt;
    const std::string& name = type->string();
    if (name == "case" || name == "history") {
        auto text = protocol::EncodeJS(*query);
        if (!text) return std::nullopt;
        auto history = searchv2::ParseHistoryQuery(*text);
        if (!history) return std::nullopt;
        return searchQuery(name, std::move(*history));
    }
    std::optional<Value> out = name == "opportunity" ? opportunity(*query) : plain(name, *query);
    if (!out) return std::nullopt;
    return searchQuery(name, std::move(*out));
}

}  // namespace

Result<Value> ParseQuery(std::string_view text) {
    auto search = protocol::Parse(text);
    if (!search) return std::unexpected(refused());
    auto out = canonicalQuery(*search);
    if (!out) return std::unexpected(refused());
    return std::move(*out);
}

Result<Value> ParseReference(std::string_view text) {
    auto reference = protocol::Parse(text);
    if (!reference || !reference->isObject() || reference->object().size() != 2) return std::unexpected(refused());
    const Value* search = reference->find("search");
    const Value* ref = reference->find("ref");
    if (!search || !ref) return std::unexpected(refused());
    // The search as its JSON text would read back: the decoded value already
    // is what EncodeJS and a strict decode of it give.
    auto query = canonicalQuery(*search);
    if (!query) return std::unexpected(refused());
    Value canonical = std::move(*query);
    if (!ref->isObject() || ref->object().size() != 2) return std::unexpected(refused());
    const Value* id = ref->find("id");
    const Value* version = ref->find("version");
    if (!id || !version || !id->isString()) return std::unexpected(refused());
    const std::size_t length = protocol::CodePointCount(id->string());
    if (length < 1 || length > kIdLength || !matches(version, hashPattern())) return std::unexpected(refused());
    OrderedObject pair;
    pair.set("id", *id);
    pair.set("version", *version);
    OrderedObject out;
    out.set("search", std::move(canonical));
    out.set("ref", Value(std::move(pair)));
    return Value(std::move(out));
}

}  // namespace nimbra::searchv2
