// The contact event check, step by step; the first failing step refuses the
// event. The discovery checks of the context and the reference are shared
// with the service's own; identifiers are held to the stricter contact form.
#include "chat/contact_schema.h"

#include <algorithm>
#include <array>
#include <string>

#include <re2/re2.h>

#include "opportunities/opportunities.h"
#include "protocol/members.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::chat {

using protocol::Value;

namespace {

constexpr int64_t kRevisionMax = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kTitleLength = 120;
constexpr std::size_t kNoteLength = 2000;
constexpr std::array<std::string_view, 4> kPurposes = {"conversation", "reuse", "collaboration", "recruitment"};

Result<Value> refused() { return std::unexpected(fault::Error(std::string(kInvalidContact), kInvalidContactStatus)); }

bool sameLetters(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'F' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != pattern[i]) return false;
    }
    return true;
}

// A UUID of versions 1 to 8 with variant 8, 9, a or b: the nil and the
// all-f UUID, which the shared pattern admits, are refused.
bool contactUuid(const Value* value) {
    if (value == nullptr || !value->isString()) return false;
    const std::string& text = value->string();
    if (!RE2::FullMatch(text, servicepatterns::uuidPattern())) return false;
    return !sameLetters(text, "00000000-0000-0000-0000-000000000000") &&
           !sameLetters(text, "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

bool subject(const Value* value) {
    return value != nullptr && value->isString() && RE2::FullMatch(value->string(), servicepatterns::subjectPattern());
}

// The member's text trimmed, when it has min to max code points.
std::optional<std::string> trimmedText(const Value* value, std::size_t min, std::size_t max) {
    if (value == nullptr || !value->isString()) return std::nullopt;
    const std::string_view trimmed = trim(value->string());
    const std::size_t length = protocol::CodePointCount(trimmed);
    if (length < min || length > max) return std::nullopt;
    return std::string(trimmed);
}

bool setTrimmed(Value& event, std::string_view name, std::size_t min) {
    auto text = trimmedText(event.find(name), min, name == "note" ? kNoteLength : kTitleLength);
    if (!text) return false;
    *event.find(name) = Value(std::move(*text));
    return true;
}

}  // namespace

std::string_view trim(std::string_view text) { return opportunities::trim(text); }

std::optional<int64_t> integer(const Value& value, int64_t min, int64_t max) {
    return opportunities::safeInt(value, static_cast<double>(min), static_cast<double>(max));
}

bool normalizeInteger(Value& object, std::string_view name, int64_t min, int64_t max) {
    Value* member = object.find(name);
    if (member == nullptr) return false;
    const auto number = integer(*member, min, max);
    if (!number) return false;
    *member = Value(static_cast<long long>(*number));
    return true;
}

std::optional<Value> functionTags(const Value& value, bool atLeastOne) {
    auto tags = opportunities::Tags(value, atLeastOne);
    if (!tags) return std::nullopt;
    return std::move(*tags);
}

std::optional<Value> parseContactContext(const Value& value) {
    auto context = opportunities::ParseContext(&value);
    if (!context) return std::nullopt;
    const Value* kind = context->find("kind");
    if (kind != nullptr && kind->isString() && kind->string() == "project" && !contactUuid(context->find("projectId")))
        return std::nullopt;
    return std::move(*context);
}

std::optional<Value> parseOpportunityRef(const Value& value) {
    auto reference = opportunities::ParseRef(&value);
    if (!reference) return std::nullopt;
    for (std::string_view name : {"projectId", "statementId", "documentEventId", "policyEventId", "recruitmentId",
                                  "eventId"})
        if (const Value* id = reference->find(name); id != nullptr && !contactUuid(id)) return std::nullopt;
    if (!subject(reference->find("subjectId"))) return std::nullopt;
    return std::move(*reference);
}

Result<Value> parseContactEvent(std::string_view bytes) {
    auto decoded = protocol::Parse(bytes, {.strict = true});
    if (!decoded || !decoded->isObject()) return refused();
    Value event = std::move(*decoded);
    if (!contactUuid(event.find("operationId")) || !contactUuid(event.find("contactId"))) return refused();
    if (!normalizeInteger(event, "expectedRevision", 0, kRevisionMax)) return refused();
    const Value* kind = event.find("kind");
    const std::string text = kind != nullptr && kind->isString() ? kind->string() : std::string();
    if (text == "send") {
        if (!protocol::HasOnlyMembers(event, {"operationId", "contactId", "expectedRevision", "kind", "recipientId",
                                              "purpose", "context", "opportunityRef", "roomTitle", "note"}))
            return refused();
        if (!subject(event.find("recipientId"))) return refused();
        const Value* purpose = event.find("purpose");
        if (purpose == nullptr || !purpose->isString() ||
            std::find(kPurposes.begin(), kPurposes.end(), purpose->string()) == kPurposes.end())
            return refused();
        const Value* context = event.find("context");
        auto normalized = context ? parseContactContext(*context) : std::nullopt;
        if (!normalized) return refused();
        *event.find("context") = std::move(*normalized);
        const Value* reference = event.find("opportunityRef");
        auto checked = reference ? parseOpportunityRef(*reference) : std::nullopt;
        if (!checked) return refused();
        *event.find("opportunityRef") = std::move(*checked);
        if (event.find("roomTitle") == nullptr) event.object().insert_or_assign("roomTitle", Value(kDefaultRoomTitle));
        if (!setTrimmed(event, "roomTitle", 1) || !setTrimmed(event, "note", 1)) return refused();
        return event;
    }
    if (text == "accept" || text == "decline" || text == "withdraw") {
        if (!protocol::HasOnlyMembers(event, {"operationId", "contactId", "expectedRevision", "kind", "note"}))
            return refused();
        if (event.find("note") == nullptr) event.object().insert_or_assign("note", Value(""));
        if (!setTrimmed(event, "note", 0)) return refused();
        return event;
    }
    return refused();
}

}  // namespace nimbra::chat
