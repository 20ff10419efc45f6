// The qualification query and plan checks, step by step in the service's order.
#include "qualification/qualification.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <re2/re2.h>

#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::qualification {

using protocol::Value;

namespace {

const RE2& uuidForm() {
    static const RE2 re(
        "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}"
        "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return re;
}
const RE2& subjectForm() {
    static const RE2 re("^XQID[0-9A-Z]{28}$");
    return re;
}
const RE2& capabilityForm() {
    static const RE2 re("^[A-Za-z0-9][A-Za-z0-9:._/-]{0,127}$");
    return re;
}
const RE2& expiryForm() {
    static const RE2 re("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}(?::[0-9]{2}(?:\\.[0-9]+)?)?Z$");
    return re;
}

bool matches(const Value* value, const RE2& form) {
    return value && value->isString() && RE2::FullMatch(value->string(), form);
}

bool safePositive(const Value* value) {
    if (!value || !value->isNumber()) return false;
    double d = std::strtod(value->number().text.c_str(), nullptr);
    return std::isfinite(d) && d == std::trunc(d) && d >= 1 && d <= 9007199254740991.0;
}

bool codePoints(const Value* value, std::size_t min, std::size_t max) {
    if (!value || !value->isString()) return false;
    std::size_t n = protocol::CodePointCount(value->string());
    return n >= min && n <= max;
}

// Sets the member of an object of either form.
void set(Value& object, std::string_view name, Value value) {
    if (object.isOrdered())
        object.ordered().set(std::string(name), std::move(value));
    else
        object.object()[name] = std::move(value);
}

bool uuidList(Value& evidence, std::string_view name, std::size_t max) {
    Value* list = evidence.find(name);
    if (list == nullptr) {
        set(evidence, name, Value(protocol::Array{}));
        return true;
    }
    if (!list->isArray() || list->array().size() > max) return false;
    return std::all_of(list->array().begin(), list->array().end(),
                       [](const Value& item) { return matches(&item, uuidForm()); });
}

int digits(const std::string& text, std::size_t at, std::size_t count) {
    int out = 0;
    for (std::size_t i = at; i < at + count; ++i) out = out * 10 + (text[i] - '0');
    return out;
}

// A plan expiry: the form, then a real calendar day and time of day.
bool expiry(const Value* value) {
    if (!matches(value, expiryForm())) return false;
    const std::string& t = value->string();
    const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    const int hour = digits(t, 11, 2), minute = digits(t, 14, 2);
    const int second = t[16] == ':' ? digits(t, 17, 2) : 0;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

Result<Value> refusedQuery() { return fail(std::string(kInvalidQuery), 400); }
Result<Value> refusedPlan() { return fail(std::string(kInvalidPlan), 400); }

}  // namespace

Result<Value> ParseQueryV2(std::string_view text) {
    auto decoded = protocol::Decode<Value>(text);
    if (!decoded || !decoded->isAnyObject()) return refusedQuery();
    Value query = std::move(*decoded);
    if (!protocol::HasMembers(query, {"taskId", "subjectId"},
                              {"policyId", "policyVersion", "capabilityId", "evidence", "includeSimulation"}))
        return refusedQuery();
    if (!matches(query.find("taskId"), uuidForm())) return refusedQuery();
    if (!matches(query.find("subjectId"), subjectForm())) return refusedQuery();
    if (query.find("policyId") && !codePoints(query.find("policyId"), 1, 80)) return refusedQuery();
    if (query.find("policyVersion") && !codePoints(query.find("policyVersion"), 1, 32)) return refusedQuery();
    if (query.find("capabilityId") && !matches(query.find("capabilityId"), capabilityForm())) return refusedQuery();
    if (const Value* simulation = query.find("includeSimulation")) {
        if (!simulation->isBool()) return refusedQuery();
    } else {
        set(query, "includeSimulation", Value(false));
    }
    if (!query.find("evidence")) set(query, "evidence", Value(protocol::Object{}));
    Value& evidence = *query.find("evidence");
    if (!protocol::HasMembers(evidence, {},
                              {"participationIds", "capsuleUseIds", "proofIds", "assistanceIds", "externalReviewRefs",
                               "calculationGrantId"}))
        return refusedQuery();
    if (!uuidList(evidence, "participationIds", 32) || !uuidList(evidence, "capsuleUseIds", 32) ||
        !uuidList(evidence, "proofIds", 16) || !uuidList(evidence, "assistanceIds", 16))
        return refusedQuery();
    if (evidence.find("calculationGrantId") && !matches(evidence.find("calculationGrantId"), uuidForm()))
        return refusedQuery();
    if (Value* refs = evidence.find("externalReviewRefs")) {
        if (!refs->isArray() || refs->array().size() > 32) return refusedQuery();
        for (const Value& ref : refs->array())
            if (!protocol::HasMembers(ref, {"id", "version"}) || !matches(ref.find("id"), uuidForm()) ||
                !safePositive(ref.find("version")))
                return refusedQuery();
    } else {
        set(evidence, "externalReviewRefs", Value(protocol::Array{}));
    }
    return query;
}

Result<Value> parsePlan(const Value& input) {
    if (!protocol::HasMembers(input, {"taskId", "expiresAt"}, {"participationIds", "externalReviewRefs"}))
        return refusedPlan();
    if (!matches(input.find("taskId"), uuidForm())) return refusedPlan();
    if (!expiry(input.find("expiresAt"))) return refusedPlan();
    auto listOf = [&](std::string_view name) {
        const Value* list = input.find(name);
        return list ? *list : Value(protocol::Array{});
    };
    protocol::OrderedObject evidence;
    evidence.set("participationIds", listOf("participationIds"));
    evidence.set("externalReviewRefs", listOf("externalReviewRefs"));
    protocol::OrderedObject query;
    query.set("taskId", *input.find("taskId"));
    query.set("subjectId", Value(kPlaceholderSubject));
    query.set("evidence", Value(std::move(evidence)));
    auto text = protocol::EncodeJSValue(Value(std::move(query)));
    if (!text) return refusedPlan();
    auto completed = ParseQueryV2(*text);
    if (!completed) return refusedPlan();
    const Value& checked = *completed->find("evidence");
    const Value participations = *checked.find("participationIds");
    const Value reviews = *checked.find("externalReviewRefs");
    if (participations.array().size() + reviews.array().size() < 1) return refusedPlan();
    Value plan = input;
    set(plan, "participationIds", participations);
    set(plan, "externalReviewRefs", reviews);
    return plan;
}

}  // namespace nimbra::qualification
