// The session view of a help session record.
#include "native/help/help_view.h"

#include <string_view>

#include "jstext/jstext.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kPaths[] = {"continue-current-ai", "capsule-or-history", "open-assistance",
                                       "bounty-or-expert"};

const Array& elements(const Value& record, std::string_view member) {
    static const Array none;
    const Value* list = record.find(member);
    return list != nullptr && list->isArray() ? list->array() : none;
}

}  // namespace

std::set<std::string> helpKnown(const Value& record) {
    std::set<std::string> known;
    if (!record.isObject()) return known;
    for (const Value& query : elements(record, "queries")) {
        if (!query.isObject()) continue;
        const std::string* state = query.findString("state");
        if (state == nullptr || (*state != "ready" && *state != "empty")) continue;
        for (const Value& key : elements(query, "basisKeys")) known.insert(key.isString() ? key.string() : "");
    }
    return known;
}

Value helpView(const Value& record) {
    Value view = jstext::ScriptCopy(record);
    if (!view.isObject()) view = Value(Object{});
    const std::set<std::string> known = helpKnown(record);
    Object& out = view.object();

    Array offers;
    for (const Value& offer : elements(view, "offers")) {
        Value shown = offer;
        if (shown.isObject()) {
            bool observed = true;
            for (const Value& key : elements(offer, "basisKeys"))
                observed = observed && known.contains(key.isString() ? key.string() : "");
            shown.object().insert_or_assign("sourceStatus",
                                            Value(observed ? "last-query-reference" : "refresh-required"));
            shown.object().insert_or_assign("semanticAccuracy", Value("user-agent-explanation-not-machine-certified"));
            shown.object().insert_or_assign("sourceRefreshRequiredBeforeAction", Value(true));
        }
        offers.push_back(std::move(shown));
    }

    Array paths;
    for (std::string_view path : kPaths) {
        Array ids;
        for (const Value& offer : elements(view, "offers")) {
            const std::string* offerPath = offer.isObject() ? offer.findString("path") : nullptr;
            if (offerPath != nullptr && *offerPath == path)
                if (const Value* id = offer.find("id")) ids.push_back(*id);
        }
        const bool described = !ids.empty();
        paths.push_back(Value(Object{{"path", Value(path)},
                                     {"supported", Value(true)},
                                     {"offerIds", Value(std::move(ids))},
                                     {"state", Value(described ? "options-described" : "no-concrete-option-known")}}));
    }
    out.insert_or_assign("paths", Value(std::move(paths)));
    out.insert_or_assign("offers", Value(std::move(offers)));
    out.insert_or_assign("localOnly", Value(true));
    out.insert_or_assign("dataServiceProvidesModel", Value(false));
    out.insert_or_assign("activeEntries",
                         Value(Array{Value("match"), Value("publish-task"), Value("participate-in-task")}));
    out.insert_or_assign("requestDefaults", Value(Object{{"visibility", Value("Public")},
                                                         {"disclosure", Value("reviewed-selected-summary")},
                                                         {"automaticPublication", Value(false)}}));
    out.insert_or_assign(
        "warnings",
        Value(Array{Value("No result describes this visible query scope only."),
                    Value("A source, selection or Capsule read is not successful reuse."),
                    Value("Participant history does not establish willingness; paid eligibility is checked by Task "
                          "operations.")}));
    return view;
}

}  // namespace nimbra::native
