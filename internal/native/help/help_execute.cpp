// Executing a prepared help action once after the person's choice: the
// checks against the reviewed preview, the compare-and-set to
// "submitting", the consent for the exact payload, the one write and its
// receipt; and the reconciliation of an action from its receipt.
#include <string>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/help/help_actions.h"
#include "native/help/help_flow.h"
#include "native/help/help_store.h"
#include "native/runtime/runtime.h"
#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

fault::Error refused(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

std::string text(const Value* value) {
    return value != nullptr && value->isString() ? value->string() : std::string();
}

Value copyOf(const Value* value) {
    return value != nullptr ? *value : Value();
}

// The request id of a record: its authorizationRequestId, else its operation id.
Value requestIdOf(const Value& record) {
    return helpPresent(record.find("authorizationRequestId")) ? *record.find("authorizationRequestId")
                                                              : copyOf(record.find("operationId"));
}

std::string writePath(const Value& record) {
    const std::string kind = text(record.find("kind"));
    const std::string task = text(record.find("taskId"));
    if (kind == "publish-task") return "/v2/tasks";
    if (kind == "task-event") return "/v2/tasks/" + task + "/events";
    if (kind == "participation-propose") return "/v2/tasks/" + task + "/participations";
    if (kind == "participation-event") return "/v2/participations/" + text(record.find("participationId")) + "/events";
    if (kind == "context-grant") return "/v2/context/grants";
    return "/v2/context/" + text(record.find("grantId")) + "/events";
}

bool receiptAccepted(const Value& record, const Value& answer) {
    const std::string kind = text(record.find("kind"));
    const Value* eventId = answer.find("eventId");
    if (eventId == nullptr || !eventId->isString() || eventId->string() != text(record.find("operationId"))) return false;
    if (kind.starts_with("context-")) {
        const std::string state = text(answer.find("state"));
        return helpEqual(answer.find("grantId"), record.find("grantId")) &&
               (state == "recorded-awaiting-recipient-acceptance" || state == "accepted" || state == "declined" ||
                state == "revoked" || state == "acknowledged");
    }
    const Value* version = answer.find("version");
    if (!helpEqual(answer.find("taskId"), record.find("taskId")) || version == nullptr || !helpSafeInteger(*version) ||
        protocol::TruncatedInteger(version) < 1 || (kind == "publish-task" && protocol::TruncatedInteger(version) != 1))
        return false;
    return !helpPresent(record.find("participationId")) ||
           helpEqual(answer.find("participationId"), record.find("participationId"));
}

// Calls visit with each code point of valid UTF-8 text and its byte span.
template <class Visit>
void eachCodePoint(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t point = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        visit(point, text.substr(i, n));
        i += n;
    }
}

bool forgesLines(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029;
}

}  // namespace

std::string helpShownName(std::string_view name, std::string_view id) {
    std::size_t points = 0;
    bool unsafe = false;
    eachCodePoint(name, [&](char32_t point, std::string_view) {
        ++points;
        unsafe = unsafe || forgesLines(point);
    });
    return unsafe || points > 100 ? std::string(id) : std::string(name);
}

std::string helpShownTitle(std::string_view title) {
    std::string out;
    eachCodePoint(title, [&](char32_t point, std::string_view bytes) {
        if (forgesLines(point)) {
            out += ' ';
        } else {
            out += bytes;
        }
    });
    return out;
}

Result<Value> helpLease::executeAction(const Context& ctx, std::string_view sessionId, const Value& input,
                                       const std::optional<ChoiceScope>& confirmed) {
    const Value session = TRY(get(ctx, sessionId));
    const std::string operationId = text(input.find("operationId"));
    auto stored = TRY(operation(ctx, sessionId, operationId, nullptr));
    if (!stored || !helpEqual(stored->find("payloadHash"), input.find("payloadHash")))
        return std::unexpected(refused("help_action_preview_changed"));
    const Value record = std::move(*stored);
    const std::string state = text(record.find("state"));
    if (state == "acknowledged")
        return Value(Object{{"operation", TRY(helpActionPreview(record))},
                            {"receipt", copyOf(record.find("receipt"))},
                            {"currentPermissionEstablished", Value(false)}});
    const Value reviewedId =
        helpPresent(input.find("authorizationRequestId")) ? *input.find("authorizationRequestId") : Value(operationId);
    if (!connectionEqual(requestIdOf(record), reviewedId))
        return std::unexpected(refused("help_authorization_preview_changed"));
    if (helpUnsettled(record)) return std::unexpected(refused("help_reconcile_original_operation"));
    for (const Value& other : helpRows(session.find("actionOperations")))
        if (text(other.find("operationId")) != operationId && helpEqual(other.find("taskId"), record.find("taskId")) &&
            helpUnsettled(other))
            return std::unexpected(refused("help_reconcile_original_operation"));
    const Value* payloadJson = record.find("payloadJson");
    if (!confirmed || *confirmed != scope || payloadJson == nullptr || !payloadJson->isString())
        return std::unexpected(refused("help_exact_authorization_unavailable"));
    if (identityformat::Digest(payloadJson->string()) != text(input.find("payloadHash")))
        return std::unexpected(refused("help_exact_authorization_unavailable"));
    if (helpNow(*host) >= protocol::TruncatedInteger(record.find("expiresAt")))
        return std::unexpected(refused("help_authorization_refresh_required"));
    const Value preview = TRY(helpActionPreview(record));
    const Value description = TRY(describe(ctx, session, copyOf(preview.find("prepareInput"))));
    if (!helpEqual(description.find("recipientIds"), record.find("recipientIds")) ||
        !helpEqual(description.find("scope"), record.find("scope")))
        return std::unexpected(refused("help_action_scope_changed"));

    const Value readId = copyOf(record.find("authorizationRequestId"));
    const int64_t readExpiry = protocol::TruncatedInteger(record.find("expiresAt"));
    const int64_t started = helpNow(*host);
    const helpActionChange begin = [&](std::optional<Value> current) -> Result<std::optional<Value>> {
        const std::string now = current ? text(current->find("state")) : std::string();
        if (now != "prepared" && now != "absent") return std::unexpected(refused("help_reconcile_original_operation"));
        if (!helpEqual(current->find("authorizationRequestId"), &readId) || protocol::TruncatedInteger(current->find("expiresAt")) != readExpiry)
            return std::unexpected(refused("help_authorization_preview_changed"));
        current->object().insert_or_assign("state", Value("submitting"));
        current->object().insert_or_assign("checkedAt", Value(static_cast<long long>(started)));
        return current;
    };
    const Value submitting = *TRY(operation(ctx, sessionId, operationId, &begin));
    if (auto mirrored = actionReference(ctx, sessionId, submitting); !mirrored) {
        // Nothing was sent: the action goes back to what the person reviewed,
        // unless something else moved it meanwhile.
        const helpActionChange back = [&](std::optional<Value> current) -> Result<std::optional<Value>> {
            if (current && text(current->find("state")) == "submitting" &&
                helpEqual(current->find("authorizationRequestId"), &readId)) {
                current->object().insert_or_assign("state", Value(state));
                current->object().insert_or_assign("checkedAt", Value(static_cast<long long>(helpNow(*host))));
            }
            return current;
        };
        (void)operation(ctx, sessionId, operationId, &back);
        return std::unexpected(std::move(mirrored).error());
    }

    std::optional<Value> outcome;
    Object failure;
    auto failed = [&failure](std::string_view phase, const fault::Error& error) {
        failure = Object{{"phase", Value(phase)}, {"code", Value(runtimeErrorCode(error))}};
    };
    const Value request(Object{{"requestId", requestIdOf(record)},
                               {"action", copyOf(record.find("consentAction"))},
                               {"objectId", Value(operationId)},
                               {"payloadJson", *payloadJson},
                               {"visibility", copyOf(record.find("visibility"))},
                               {"viewers", copyOf(record.find("recipientIds"))},
                               {"expiresAt", copyOf(record.find("expiresAt"))}});
    auto consent = host->runtime().AuthorizeReviewed(ctx, request, confirmed);
    if (!consent && consent.error().code() == "consent_reauthorization_required") {
        // The service holds no consent for this request and the saved one may
        // no longer be sent, so nothing of this execution left the machine:
        // the action is again what the person reviewed, and only a fresh
        // authorization (prepared again under a new request id) goes on.
        failed("authorization", consent.error());
        TRY(recordAction(ctx, sessionId, operationId, state, std::nullopt, Value(Object(failure))));
        return std::unexpected(fault::Error::wrapCoded("help_authorization_refresh_required", 409, consent.error()));
    }
    if (!consent) {
        failed("authorization", consent.error());
    } else if (auto again = get(ctx, sessionId); !again) {
        failed("local-session-check", again.error());
    } else if (!helpEqual(consent->find("payloadJson"), payloadJson) ||
               !identityformat::controlUUID(copyOf(consent->find("consentId")))) {
        failed("authorization-payload-check", refused("help_authorization_payload_changed"));
    } else {
        auto sent = call(ctx, writePath(record),
                         Value(Object{{"consentId", *consent->find("consentId")}, {"payloadJson", *payloadJson}}));
        if (!sent) {
            failed("business-submit", sent.error());
        } else if (!receiptAccepted(record, sent->answer)) {
            failed("business-receipt-check", refused("help_receipt_mismatch"));
        } else {
            outcome = std::move(sent->ordered);
        }
    }
    if (!outcome) {
        const Value written =
            TRY(recordAction(ctx, sessionId, operationId, "unknown", std::nullopt, Value(Object(failure))));
        return Value(Object{{"operation", TRY(helpActionPreview(written))},
                            {"state", Value("unknown")},
                            {"failure", Value(std::move(failure))},
                            {"next", Value("reconcile-original-operation")},
                            {"automaticallyRetried", Value(false)}});
    }
    const Value written = TRY(recordAction(ctx, sessionId, operationId, "acknowledged", *outcome, std::nullopt));
    return Value(Object{{"operation", TRY(helpActionPreview(written))},
                        {"receipt", std::move(*outcome)},
                        {"currentPermissionEstablished", Value(false)},
                        {"successFactsCreated", Value(false)}});
}

Result<Value> helpLease::reconcileAction(const Context& ctx, std::string_view sessionId, std::string_view operationId) {
    auto record = TRY(operation(ctx, sessionId, operationId, nullptr));
    if (!record) return std::unexpected(refused("help_action_unavailable"));
    const Value answer = TRY(receipt(ctx, *record, text(record->find("kind")).starts_with("context-")));
    const Value written = TRY(recordAction(ctx, sessionId, operationId, text(answer.find("state")), answer, std::nullopt));
    return Value(Object{{"operation", TRY(helpActionPreview(written))},
                        {"receipt", answer},
                        {"currentPermissionEstablished", Value(false)},
                        {"automaticallyRetried", Value(false)}});
}

}  // namespace nimbra::native
