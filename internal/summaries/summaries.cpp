// The personal summary check, rule by rule in a fixed order; the first rule
// that fails refuses the whole request without saying which.
#include "summaries/summaries.h"

#include <cmath>
#include <initializer_list>
#include <set>
#include <string>

#include <re2/re2.h>

#include "jstext/jstext.h"

namespace nimbra::summaries {

using protocol::Value;

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;
constexpr std::size_t kMaxList = 100;
constexpr std::size_t kMaxLabel = 120;
constexpr std::size_t kMaxFragmentText = 8000;

const RE2& uuidPattern() {
    static const RE2 pattern(
        "(?i)^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
        "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return pattern;
}
const RE2& sequencePattern() {
    static const RE2 pattern("^[0-9]+$");
    return pattern;
}

std::unexpected<fault::Error> refused() {
    return fail(std::string(kInvalidRequest), 400);
}

bool uuid(const Value* value) {
    return value != nullptr && value->isString() && RE2::FullMatch(value->string(), uuidPattern());
}

bool sequence(const Value* value) {
    return value != nullptr && value->isString() && RE2::FullMatch(value->string(), sequencePattern());
}

// a <= b for two sequence texts read as whole numbers of any size.
bool sequenceOrdered(std::string_view a, std::string_view b) {
    auto significant = [](std::string_view text) {
        const std::size_t first = text.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : text.substr(first);
    };
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size()) return a.size() < b.size();
    return a <= b;
}

// A finite whole number between min and 2^53 - 1.
bool integerAtLeast(const Value* value, double min) {
    double d = 0;
    if (value == nullptr || !value->isNumber() || !protocol::detail::decodeDouble(*value, d)) return false;
    return std::isfinite(d) && std::trunc(d) == d && d >= min && d <= kMaxSafeInteger;
}

// A text of min to max code points; a surrogate pair counts one, every other
// UTF-16 unit (an unpaired surrogate too) one.
bool textOf(const Value* value, std::size_t min, std::size_t max) {
    if (value == nullptr) return false;
    std::size_t length = 0;
    if (value->isString()) {
        length = protocol::CodePointCount(value->string());
    } else if (value->isUnits()) {
        length = jstext::String(value->units()).CodePointLen();
    } else {
        return false;
    }
    return length >= min && length <= max;
}

// An object holding every required member and nothing beyond the optional ones.
bool exactObject(const Value* value, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {}) {
    if (value == nullptr || !value->isAnyObject()) return false;
    for (std::string_view name : required)
        if (value->find(name) == nullptr) return false;
    const protocol::Object& members = value->isObject() ? value->object() : value->ordered().values();
    for (const auto& [name, member] : members) {
        bool known = false;
        for (std::string_view allowed : required) known = known || name == allowed;
        for (std::string_view allowed : optional) known = known || name == allowed;
        if (!known) return false;
    }
    return true;
}

bool sourceReference(const Value& value) {
    return exactObject(&value, {"messageId", "revision"}) && uuid(value.find("messageId")) &&
           integerAtLeast(value.find("revision"), 1);
}

bool sourceReferences(const Value* value) {
    if (value == nullptr || !value->isArray() || value->array().size() > kMaxList) return false;
    for (const Value& reference : value->array())
        if (!sourceReference(reference)) return false;
    return true;
}

bool generator(const Value* value) {
    if (!exactObject(value, {"kind"}, {"label"})) return false;
    const std::string* kind = value->findString("kind");
    if (kind == nullptr || (*kind != "user-model" && *kind != "manual")) return false;
    const Value* label = value->find("label");
    return label == nullptr || textOf(label, 0, kMaxLabel);
}

bool coverage(const Value* value) {
    if (!exactObject(value, {"fromSequence", "throughSequence", "complete"})) return false;
    const Value* from = value->find("fromSequence");
    const Value* through = value->find("throughSequence");
    if (!sequence(from) || !sequence(through) || !value->find("complete")->isBool()) return false;
    return sequenceOrdered(from->string(), through->string());
}

}  // namespace

Result<Value> parseContent(const Value& content) {
    if (!exactObject(&content, {"generator", "coverage", "fragments", "keyMessageRefs"})) return refused();
    if (!generator(content.find("generator"))) return refused();
    if (!coverage(content.find("coverage"))) return refused();
    const Value* fragments = content.find("fragments");
    if (!fragments->isArray() || fragments->array().size() > kMaxList) return refused();
    if (!sourceReferences(content.find("keyMessageRefs"))) return refused();

    std::set<std::string, std::less<>> seen;
    for (const Value& fragment : fragments->array()) {
        if (!exactObject(&fragment, {"id", "kind", "text", "sourceRefs"})) return refused();
        const Value* id = fragment.find("id");
        if (!uuid(id) || seen.contains(id->string())) return refused();
        const std::string* kind = fragment.findString("kind");
        if (kind == nullptr || (*kind != "derived" && *kind != "personal-note")) return refused();
        if (!textOf(fragment.find("text"), 1, kMaxFragmentText)) return refused();
        const Value* references = fragment.find("sourceRefs");
        if (!sourceReferences(references)) return refused();
        if (*kind == "derived" && references->array().empty()) return refused();
        seen.insert(id->string());
    }

    auto encoded = jstext::EncodeJSON(content);
    if (!encoded || encoded->size() > kMaxContentBytes) return refused();
    return content;
}

Result<Value> Parse(std::string_view action, const Value& request) {
    if (action != "put" || !request.isAnyObject()) return refused();
    Value result(request.isObject() ? request.object() : request.ordered().values());

    if (!exactObject(&request, {"versionId", "summaryId", "roomId", "baseRevision", "preferenceRevision", "content"},
                     {"resolveVersionIds"}))
        return refused();
    for (std::string_view name : {"versionId", "summaryId", "roomId"})
        if (!uuid(request.find(name))) return refused();
    for (std::string_view name : {"baseRevision", "preferenceRevision"})
        if (!integerAtLeast(request.find(name), 0)) return refused();

    result.object().insert_or_assign("content", TRY(parseContent(*request.find("content"))));
    const Value* resolve = request.find("resolveVersionIds");
    if (resolve == nullptr) {
        result.object().insert_or_assign("resolveVersionIds", protocol::Array{});
    } else {
        if (!resolve->isArray() || resolve->array().size() > kMaxList) return refused();
        for (const Value& id : resolve->array())
            if (!uuid(&id)) return refused();
    }
    return result;
}

}  // namespace nimbra::summaries
