// The source query: the requests of one call read one after another, and,
// when a session is named, their basis and query records kept in its file.
#include <set>
#include <string>

#include "native/help/help_sources.h"
#include "native/help/help_view.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// The query records a session keeps, newest last.
constexpr std::size_t kKeptQueries = 32;

Array& list(Value& record, std::string_view name) {
    Value* member = record.find(name);
    if (member == nullptr || !member->isArray())
        member = &record.object().insert_or_assign(std::string(name), Value(Array{})).first->second;
    return member->array();
}

void collectKeys(const Value& holder, std::set<std::string>& keys) {
    const Value* listed = holder.isAnyObject() ? holder.find("basisKeys") : nullptr;
    if (listed == nullptr || !listed->isArray()) return;
    for (const Value& key : listed->array()) keys.insert(key.isString() ? key.string() : std::string());
}

// Adds the call's records and query records to the session, keeps the last
// queries and only the basis records a kept query or an offer still lists.
void record(Value& session, const Array& results, const Array& requests) {
    Array& basis = list(session, "basis");
    Array& queries = list(session, "queries");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Value& result = results[i];
        Array keys;
        for (const Value& entry : result.find("basis")->array()) {
            keys.push_back(*entry.find("key"));
            helpUpsert(basis, "key", entry);
        }
        helpUpsert(queries, "requestId",
                   Value(Object{{"requestId", *result.find("requestId")},
                                {"kind", *result.find("kind")},
                                {"state", *result.find("state")},
                                {"checkedAt", *result.find("checkedAt")},
                                {"basisKeys", Value(std::move(keys))},
                                {"request", requests[i]}}));
    }
    if (queries.size() > kKeptQueries) queries.erase(queries.begin(), queries.end() - kKeptQueries);

    std::set<std::string> referenced;
    for (const Value& query : queries) collectKeys(query, referenced);
    for (const Value& offer : list(session, "offers")) collectKeys(offer, referenced);
    Array kept;
    for (Value& entry : basis) {
        const std::string* key = entry.isAnyObject() ? entry.findString("key") : nullptr;
        if (key != nullptr && referenced.contains(*key)) kept.push_back(std::move(entry));
    }
    basis = std::move(kept);
}

}  // namespace

Result<Value> helpLease::query(const Context& ctx, std::string_view sessionId, const Value& input) {
    if (!sessionId.empty()) TRY(get(ctx, sessionId));
    const Value* given = input.find("requests");
    const Array requests = given != nullptr && given->isArray() ? given->array() : Array{};

    Array results;
    std::set<std::string> seen;
    for (const Value& request : requests) {
        const Value* requestId = request.isObject() ? request.find("requestId") : nullptr;
        const std::string id = requestId != nullptr && requestId->isString() ? requestId->string() : std::string();
        if (!seen.insert(id).second) return fail("help_operation_failed", 409);

        auto read = source(ctx, request);
        Object result;
        result.insert_or_assign("requestId", requestId != nullptr ? *requestId : Value());
        result.insert_or_assign("kind", request.find("kind") ? *request.find("kind") : Value());
        result.insert_or_assign("checkedAt", Value(static_cast<long long>(helpNow(*host))));
        if (!read) {
            TRY(check(ctx));
            result.insert_or_assign("state", Value("failed"));
            result.insert_or_assign("basis", Value(Array{}));
            result.insert_or_assign("data", Value());
            result.insert_or_assign("error", Value(helpSourceError(read.error())));
        } else {
            const Value* items = read->page.find("items");
            const bool ready = items != nullptr && items->isArray() && !items->array().empty();
            result.insert_or_assign("state", Value(ready ? "ready" : "empty"));
            result.insert_or_assign("basis", Value(std::move(read->records)));
            result.insert_or_assign("data", std::move(read->page));
        }
        results.push_back(Value(std::move(result)));
    }

    if (sessionId.empty()) {
        TRY(check(ctx));
        return Value(Object{{"results", Value(std::move(results))},
                            {"queryDoesNotPublish", Value(true)},
                            {"sessionCreated", Value(false)},
                            {"coverage", Value("requested-visible-pages-only")}});
    }
    const Value written = TRY(update(ctx, sessionId, std::nullopt, [&](Value& session) -> Result<void> {
        record(session, results, requests);
        return {};
    }));
    return Value(Object{{"session", helpView(written)},
                        {"results", Value(std::move(results))},
                        {"queryDoesNotPublish", Value(true)},
                        {"coverage", Value("requested-visible-pages-only")}});
}

}  // namespace nimbra::native
