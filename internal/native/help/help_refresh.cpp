// Bringing a help session up to date after work was published: every open
// operation settled from its receipt, the task and its responses read again,
// a missing case filled in; and the hand-off back to the original
// conversation.
#include <string>

#include "native/help/help_actions.h"
#include "native/help/help_flow.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/help_view.h"
#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

Value copyOf(const Value* value) {
    return value != nullptr ? *value : Value();
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

}  // namespace

Result<Value> helpLease::refresh(const Context& ctx, std::string_view sessionId) {
    const Value first = TRY(get(ctx, sessionId));
    Array entries;
    for (const char* list : {"linkedOperations", "actionOperations"}) {
        const bool linked = std::string_view(list) == "linkedOperations";
        for (const Value& row : helpRows(first.find(list))) {
            if (!helpUnsettled(row)) continue;
            const std::string operationId = text(row.find("operationId"));
            auto settled = linked ? reconcile(ctx, sessionId, operationId) : reconcileAction(ctx, sessionId, operationId);
            const Value again = TRY(get(ctx, sessionId));
            const Value* stored = helpFind(again.find(list), "operationId", operationId);
            if (stored == nullptr) return fail("help_session_changed", 409);
            Object entry{{"operationId", copyOf(stored->find("operationId"))},
                         {"kind", linked ? Value("publish-task") : copyOf(stored->find("kind"))},
                         {"taskId", copyOf(stored->find("taskId"))},
                         {"state", copyOf(stored->find("state"))}};
            for (const char* member : {"participationId", "grantId"})
                if (const Value* value = stored->find(member)) entry.insert_or_assign(member, *value);
            if (settled) {
                const Value* receipt = settled->find("receipt");
                entry.insert_or_assign("receiptState", receipt != nullptr ? copyOf(receipt->find("state")) : Value());
            } else {
                entry.insert_or_assign("receiptState", Value("unavailable"));
                entry.insert_or_assign("error", Value(helpSourceError(settled.error())));
                entry.insert_or_assign("next", Value("reconcile-original-operation"));
            }
            entries.push_back(Value(std::move(entry)));
        }
    }

    Value record = TRY(get(ctx, sessionId));
    Object result{{"state", Value("no-acknowledged-task")},
                  {"session", helpView(record)},
                  {"remote", Value()},
                  {"reconciliation", Value(Object{{"operations", Value(std::move(entries))},
                                                  {"automaticallyRetried", Value(false)},
                                                  {"currentPermissionEstablished", Value(false)}})}};
    const Value taskId = copyOf(record.find("taskId"));
    if (!helpPresent(&taskId)) return Value(std::move(result));

    auto document = task(ctx, text(&taskId));
    if (document && helpPresent(record.find("caseId")) && helpPresent(document->find("caseId")) &&
        !helpEqual(record.find("caseId"), document->find("caseId")))
        document = std::unexpected(fault::Error("help_case_mismatch", 409));
    if (!document) {
        TRY(check(ctx));
        result.insert_or_assign("state", Value("unavailable"));
        result.insert_or_assign("error", Value(helpSourceError(document.error())));
        result.insert_or_assign("previousReceiptsDoNotProveCurrentAccess", Value(true));
        return Value(std::move(result));
    }
    const int64_t revision = protocol::TruncatedInteger(record.find("revision"));
    if (protocol::TruncatedInteger(TRY(get(ctx, sessionId)).find("revision")) != revision) return fail("help_session_changed", 409);
    if (helpPresent(document->find("caseId")) && !helpPresent(record.find("caseId"))) {
        const Value caseId = *document->find("caseId");
        record = TRY(update(ctx, sessionId, revision, [&caseId](Value& session) -> Result<void> {
            session.object().insert_or_assign("caseId", caseId);
            return {};
        }));
    }
    result.insert_or_assign("session", helpView(record));
    result.insert_or_assign("remote", *document);

    auto page = call(ctx, "/v2/comments/query", Value(Object{{"taskId", taskId}, {"limit", Value(20)}}));
    TRY(check(ctx));
    result.insert_or_assign("responses",
                            page ? Value(Object{{"state", Value("ready")}, {"page", std::move(page->ordered)}})
                                 : Value(Object{{"state", Value("unavailable")},
                                                {"error", Value(helpSourceError(page.error()))}}));
    result.insert_or_assign("state", Value("refreshed"));
    result.insert_or_assign("remoteDataStoredLocally", Value(false));
    result.insert_or_assign("suggestionsAreResponses", Value(false));
    result.insert_or_assign("roomAccess", Value("requires-separate-room-grant"));
    return Value(std::move(result));
}

Result<Value> helpLease::returnToConversation(const Context& ctx, std::string_view sessionId,
                                              int64_t expectedRevision) {
    if (protocol::TruncatedInteger(TRY(get(ctx, sessionId)).find("revision")) != expectedRevision) return fail("help_session_changed", 409);
    Value result = TRY(refresh(ctx, sessionId));
    const int64_t refreshed = protocol::TruncatedInteger(result.find("session")->find("revision"));
    const Value session = TRY(update(ctx, sessionId, refreshed, [](Value& record) -> Result<void> {
        record.object().insert_or_assign("pauseState", Value("returned"));
        return {};
    }));
    Array operationRefs;
    for (const Value& row : helpRows(session.find("linkedOperations")))
        operationRefs.push_back(Value(Object{{"operationId", copyOf(row.find("operationId"))},
                                             {"taskId", copyOf(row.find("taskId"))},
                                             {"state", copyOf(row.find("state"))}}));
    Object& out = result.object();
    out.insert_or_assign("session", helpView(session));
    out.insert_or_assign("handoff", Value(Object{{"localTaskRef", copyOf(session.find("localTaskRef"))},
                                                 {"caseId", copyOf(session.find("caseId"))},
                                                 {"taskId", copyOf(session.find("taskId"))},
                                                 {"operationRefs", Value(std::move(operationRefs))},
                                                 {"actionOperationRefs", copyOf(session.find("actionOperations"))},
                                                 {"method", Value("original-conversation-and-mcp-refresh")},
                                                 {"hostCallbackVerified", Value(false)}}));
    out.insert_or_assign("remoteOperationsCanceled", Value(false));
    out.insert_or_assign("successFactsCreated", Value(false));
    out.insert_or_assign("userMustDecideExistingCommitments", Value(true));
    return result;
}

}  // namespace nimbra::native
