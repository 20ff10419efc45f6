// Help offers, the person's local choice among them and their review against
// a fresh read of the sources they cite.
#include "native/help/help_flow.h"

#include <map>
#include <set>
#include <string>

#include "jstext/jstext.h"
#include "native/connection/connection.h"
#include "native/help/help_sources.h"
#include "native/help/help_view.h"
#include "protocol/number_of.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// The members an agent writes; compose sets the others.
constexpr std::string_view kAuthored[] = {"id",           "path",      "helpDescription",        "userFacingReason",
                                          "participants", "interventionKinds", "basisKeys", "environmentDifferences",
                                          "conditions"};

fault::Error failure(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

bool isReuseSource(const Value& record) {
    const std::string kind = text(record.find("kind"));
    return kind == "capsule" || kind == "case" || kind == "history";
}

// Whether the basis record names the participant.
bool names(const Value& record, const std::string& participant) {
    for (const Value& id : helpRows(record.find("participantIds")))
        if (id.isString() && id.string() == participant) return true;
    const std::string kind = text(record.find("kind"));
    return (kind == "worker" || kind == "hub") && text(record.find("id")) == participant;
}

// The input offer completed with its generated members, checked against the
// session as loaded.
Result<Value> composed(const Value& input, const Value& session, const std::set<std::string>& known, int64_t now) {
    Value offer = jstext::ScriptCopy(input);
    if (!offer.isObject()) return std::unexpected(failure("help_operation_failed"));
    const Value* basis = session.find("basis");
    Array refs;
    bool reuse = false;
    std::set<std::string> own;
    for (const Value& key : helpRows(offer.find("basisKeys"))) {
        const std::string k = text(&key);
        const Value* record = helpFind(basis, "key", k);
        if (!known.contains(k) || record == nullptr) return std::unexpected(failure("help_basis_not_observed"));
        reuse = reuse || isReuseSource(*record);
        own.insert(k);
        refs.push_back(*record);
    }
    if (text(offer.find("path")) == "capsule-or-history" && !reuse)
        return std::unexpected(failure("help_reuse_source_required"));
    for (const Value& participant : helpRows(offer.find("participants"))) {
        const std::string key = text(participant.find("basisKey"));
        const Value* record = helpFind(basis, "key", key);
        if (!own.contains(key) || record == nullptr || !names(*record, text(participant.find("id"))))
            return std::unexpected(failure("help_participant_not_observed"));
    }
    Object& out = offer.object();
    out.insert_or_assign("generatedBy", Value("user-agent"));
    out.insert_or_assign("evidenceMeaning", Value("references-not-capability-verification"));
    out.insert_or_assign("availability", Value("unknown"));
    out.insert_or_assign("kind", Value(refs.empty() ? "guidance" : "source-backed-option"));
    out.insert_or_assign("basisRefs", Value(std::move(refs)));
    out.insert_or_assign("checkedAt", Value(static_cast<long long>(now)));
    return offer;
}

Value authored(const Value& offer) {
    Object out;
    for (std::string_view name : kAuthored)
        if (const Value* value = offer.find(name)) out.insert_or_assign(std::string(name), *value);
    return Value(std::move(out));
}

}  // namespace

Value* helpFind(Value* rows, std::string_view key, std::string_view value) {
    if (rows == nullptr || !rows->isArray()) return nullptr;
    for (Value& row : rows->array()) {
        const Value* member = row.isAnyObject() ? row.find(key) : nullptr;
        if (member != nullptr && member->isString() && member->string() == value) return &row;
    }
    return nullptr;
}

const Value* helpFind(const Value* rows, std::string_view key, std::string_view value) {
    return helpFind(const_cast<Value*>(rows), key, value);
}

const Array& helpRows(const Value* list) {
    static const Array none;
    return list != nullptr && list->isArray() ? list->array() : none;
}

Result<Value> helpLease::compose(const Context& ctx, std::string_view sessionId, const Value& input) {
    const Array& given = helpRows(input.find("offers"));
    std::set<std::string> ids;
    for (const Value& offer : given)
        if (!ids.insert(text(offer.find("id"))).second) return std::unexpected(failure("help_operation_failed"));
    const int64_t now = helpNow(*host);
    const Value written = TRY(update(ctx, sessionId, protocol::TruncatedInteger(input.find("expectedRevision")), [&](Value& session) -> Result<void> {
        const std::set<std::string> known = helpKnown(session);
        Array fresh;
        for (const Value& offer : given) fresh.push_back(TRY(composed(offer, session, known, now)));
        std::set<std::string> selected;
        for (const Value& id : helpRows(session.find("selectedHelpIds"))) selected.insert(text(&id));
        Array offers;
        for (const Value& stored : helpRows(session.find("offers"))) {
            const std::string id = text(stored.find("id"));
            if (!selected.contains(id)) continue;
            const Value* again = helpFind(input.find("offers"), "id", id);
            if (again == nullptr) {
                offers.push_back(stored);
            } else if (!connectionEqual(*again, authored(stored))) {
                return std::unexpected(failure("help_selected_offer_immutable"));
            }
        }
        for (Value& offer : fresh) offers.push_back(std::move(offer));
        session.object().insert_or_assign("offers", Value(std::move(offers)));
        return {};
    }));
    return helpView(written);
}

Result<Value> helpLease::selectOffers(const Context& ctx, std::string_view sessionId, const Value& input) {
    const Value* chosen = input.find("offerIds");
    const Value written = TRY(update(ctx, sessionId, protocol::TruncatedInteger(input.find("expectedRevision")), [&](Value& session) -> Result<void> {
        const std::set<std::string> known = helpKnown(session);
        std::set<std::string> seen;
        for (const Value& id : helpRows(chosen)) {
            if (!seen.insert(text(&id)).second) return std::unexpected(failure("help_operation_failed"));
            const Value* offer = helpFind(session.find("offers"), "id", text(&id));
            if (offer == nullptr) return std::unexpected(failure("help_selection_refresh_required"));
            for (const Value& key : helpRows(offer->find("basisKeys")))
                if (!known.contains(text(&key))) return std::unexpected(failure("help_selection_refresh_required"));
        }
        session.object().insert_or_assign("selectedHelpIds", chosen != nullptr ? *chosen : Value(Array{}));
        return {};
    }));
    return helpView(written);
}

Result<Value> helpLease::review(const Context& ctx, std::string_view sessionId) {
    const Value record = TRY(get(ctx, sessionId));
    std::set<std::string> cited;
    for (const Value& offer : helpRows(record.find("offers")))
        for (const Value& key : helpRows(offer.find("basisKeys"))) cited.insert(text(&key));

    std::map<std::string, Value> statuses;
    for (const Value& query : helpRows(record.find("queries"))) {
        bool relevant = false;
        for (const Value& key : helpRows(query.find("basisKeys"))) relevant = relevant || cited.contains(text(&key));
        if (!relevant) continue;
        Array freshRecords;
        if (const Value* request = query.find("request"); request != nullptr && request->isObject()) {
            // A source that fails only leaves its keys unavailable.
            if (auto read = source(ctx, *request)) freshRecords = std::move(read->records);
            TRY(check(ctx));
        }
        for (const Value& key : helpRows(query.find("basisKeys"))) {
            const std::string k = text(&key);
            if (!cited.contains(k)) continue;
            const Value* stored = helpFind(record.find("basis"), "key", k);
            const Value* match = nullptr;
            for (const Value& fresh : freshRecords) {
                if (stored != nullptr && helpSame(fresh.find("id"), stored->find("id")) &&
                    helpSame(fresh.find("kind"), stored->find("kind"))) {
                    match = &fresh;
                    break;
                }
            }
            const char* state = match == nullptr                       ? "unavailable"
                                : text(match->find("key")) == k ? "current"
                                                                        : "changed";
            auto existing = statuses.find(k);
            if (existing != statuses.end() && text(existing->second.find("state")) != "current") continue;
            statuses.insert_or_assign(k, Value(Object{{"key", Value(k)},
                                                      {"state", Value(state)},
                                                      {"checkedAt", Value(static_cast<long long>(helpNow(*host)))}}));
        }
    }
    const Value again = TRY(get(ctx, sessionId));
    if (protocol::TruncatedInteger(again.find("revision")) != protocol::TruncatedInteger(record.find("revision")))
        return std::unexpected(failure("help_session_changed"));

    const int64_t now = helpNow(*host);
    Array entries;
    for (const Value& offer : helpRows(record.find("offers"))) {
        std::string combined = "current";
        Array basisStatuses;
        for (const Value& key : helpRows(offer.find("basisKeys"))) {
            const std::string k = text(&key);
            auto found = statuses.find(k);
            Value status = found != statuses.end()
                               ? found->second
                               : Value(Object{{"key", Value(k)},
                                              {"state", Value("unavailable")},
                                              {"checkedAt", Value(static_cast<long long>(now))}});
            const std::string state = text(status.find("state"));
            if (state == "unavailable") combined = "unavailable";
            if (state == "changed" && combined != "unavailable") combined = "changed";
            basisStatuses.push_back(std::move(status));
        }
        Object entry{{"id", offer.find("id") ? *offer.find("id") : Value()},
                     {"state", Value(combined)},
                     {"basisStatuses", Value(std::move(basisStatuses))}};
        if (combined == "current") {
            Value copy = jstext::ScriptCopy(offer);
            if (copy.isObject()) {
                copy.object().insert_or_assign("sourceStatus", Value("current-readable"));
                copy.object().insert_or_assign("checkedAt", Value(static_cast<long long>(now)));
            }
            entry.insert_or_assign("offer", std::move(copy));
        }
        entries.push_back(Value(std::move(entry)));
    }
    Value session = helpView(record);
    for (const char* name : {"offers", "basis", "queries"}) session.object().erase(name);
    return Value(Object{{"session", std::move(session)},
                        {"offers", Value(std::move(entries))},
                        {"checkedAt", Value(static_cast<long long>(now))},
                        {"sourceBodiesPersisted", Value(false)},
                        {"dataServiceProvidesModel", Value(false)}});
}

}  // namespace nimbra::native
