// PackUse facts: one PackUse per Worker association, pinned on the
// association when first prepared, journalled before its consent is signed,
// sent once per reviewed choice and cleared only by an acknowledged receipt.
#include <regex>
#include <set>

#include "builders/packuse.h"
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/authorization/authorization.h"
#include "native/connection/connection.h"
#include "native/worker/worker_consent.h"
#include "native/worker/worker_host.h"
#include "native/worker/worker_use_journal.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Value;

using namespace workeruse;

namespace {

constexpr int64_t kDeadlineLimit = 2'592'000;

fault::Error mismatch() { return workerError("original PackUse content, scope or authorization mismatch"); }

bool workerUseBusinessRejected(const fault::Error& error) {
    auto failure = connectionHTTPFailure(error);
    if (!failure || failure->Outcome != kOutcomeRejected) return false;
    if (failure->Status < 400 || failure->Status > 499) return false;
    if (failure->Status == 401 || failure->Status == 408 || failure->Status == 429) return false;
    for (std::string_view code : {"unauthorized", "binding_revoked", "invalid_session", "session_expired",
                                  "access_denied"})
        if (failure->Code == code) return false;
    return true;
}

bool viewerList(const Value* viewers) {
    static const std::regex pattern("^XQID[0-9A-Z]{28}$");
    if (viewers == nullptr || !viewers->isArray() || viewers->array().size() > 16) return false;
    std::set<std::string> seen;
    for (const Value& viewer : viewers->array())
        if (!viewer.isString() || !std::regex_match(viewer.string(), pattern) || !seen.insert(viewer.string()).second)
            return false;
    return true;
}

}  // namespace

Result<int64_t> workeruse::workerOriginalUse(const nativeIdentityLease& lease, std::string_view endpoint,
                                         const Value& entry) {
    const Value* payload = entry.find("payload");
    const std::string* payloadJson = entry.findString("payloadJson");
    if (payload == nullptr || payloadJson == nullptr) return std::unexpected(mismatch());
    auto bytes = builders::PackUseWire(*payload);
    if (!bytes) return std::unexpected(mismatch());
    auto decoded = protocol::Parse(*payloadJson, {.strict = true});
    auto again = protocol::Parse(*bytes, {.strict = true});
    if (!decoded || !again || !connectionEqual(*decoded, *payload) || !connectionEqual(*decoded, *again))
        return std::unexpected(mismatch());
    if (!isText(entry.find("type"), "worker-pack") || !isText(entry.find("path"), kEventsPath))
        return std::unexpected(mismatch());
    if (!same(payload->find("operationId"), entry.find("operationId")) ||
        !isText(entry.find("payloadHash"), identityformat::Digest(*payloadJson)))
        return std::unexpected(mismatch());
    const std::string* visibility = entry.findString("visibility");
    const Value* viewers = entry.find("viewers");
    if (visibility == nullptr || (*visibility != "Private" && *visibility != "Public") || !viewerList(viewers) ||
        (*visibility == "Public" && !viewers->array().empty()))
        return std::unexpected(mismatch());
    const Value* expires = entry.find("authorizationExpiresAt");
    int64_t deadline = 0;
    if (expires != nullptr) {
        auto [value, ok] = a2aSafeInteger(*expires);
        if (!ok) return std::unexpected(mismatch());
        deadline = value;
    }
    const Value* prepared = entry.find("prepared");
    const Value* submission = entry.find("submission");
    if (prepared != nullptr && prepared->isAnyObject()) {
        std::optional<nativeAuthorizationIntent> intent;
        TRY(nativeAuthorizationPrepared(lease, endpoint, *prepared, intent));
        const auto fields = TRY(nativeAuthorizationFields(*bytes));
        const int64_t expected = deadline != 0 ? deadline : intent->expiresAt;
        if (!isText(prepared->find("payloadJson"), *payloadJson) || intent->recipient != endpoint ||
            intent->action != "builder.publish" || !isText(entry.find("operationId"), intent->objectId) ||
            !isText(entry.find("payloadHash"), intent->payloadHash) || intent->visibility != *visibility ||
            intent->purpose != (*visibility == "Public" ? "public-profile" : "operational") ||
            intent->fields != fields || intent->viewers != workerTexts(viewers) || expected != intent->expiresAt)
            return std::unexpected(mismatch());
        if (submission != nullptr && submission->isAnyObject() &&
            (!isText(submission->find("consentId"), intent->id) ||
             !isText(submission->find("payloadJson"), *payloadJson)))
            return std::unexpected(mismatch());
    } else if (present(prepared) || present(submission)) {
        return std::unexpected(mismatch());
    }
    return deadline;
}

std::shared_ptr<WorkerPreview> NativeWorkerHost::acknowledgedUse(const nativeIdentityLease& lease, const Value& row,
                                                                 const Value& receipt) {
    auto preview = std::make_shared<WorkerPreview>();
    preview->host = this;
    preview->lease = lease;
    preview->row = row;
    preview->used = true;
    protocol::OrderedObject value;
    value.set("state", Value("acknowledged"));
    value.set("originalOperationRetained", Value(true));
    value.set("receipt", receipt);
    preview->value = Value(std::move(value));
    return preview;
}

Result<std::shared_ptr<WorkerPreview>> NativeWorkerHost::prepareUse(const Context& ctx,
                                                                    const nativeIdentityLease& lease,
                                                                    const Value& input) {
    const std::string associationId = *input.findString("associationId");
    const Value row = TRY(workerSelected(ctx, lease, associationId));
    const useJournal journal{*this, ctx, lease};
    const Value* saved = row.find("packUse");
    const bool pinned = saved != nullptr && saved->isAnyObject();
    if (pinned) {
        const Value receipt = TRY(reconcileUse(ctx, lease, row));
        if (isText(receipt.find("state"), "acknowledged")) return acknowledgedUse(lease, row, receipt);
        auto entry = TRY(journal.find(saved->find("operationId")));
        if (entry) {
            if (isText(entry->find("state"), "stopped-local"))
                return workerFail("local PackUse retry stopped; only query original receipt");
            auto preview = prepareInner(lease, "pack-use-retry", row, nullptr);
            preview->value.ordered().set("operationId", *saved->find("operationId"));
            preview->operation = *entry;
            return preview;
        }
    }
    const std::string workerId = row.findString("workerId") ? *row.findString("workerId") : "";
    TRY(manifest(ctx, lease, worker(workerId)));
    protocol::Object readInput;
    readInput["peerId"] = row.find("peerId") ? *row.find("peerId") : Value();
    readInput["action"] = "get";
    readInput["associationId"] = associationId;
    if (!peers_.read) return a2aFail("operation unavailable");
    const Value association = TRY(peers_.read(ctx, Value(std::move(readInput))));
    const Value* peerView = association.find("peer");
    const Value* imported = association.find("resultImportV2");
    if (imported == nullptr && peerView != nullptr && peerView->isAnyObject()) imported = peerView->find("resultImportV2");
    if (imported == nullptr || !isText(imported->find("state"), "acknowledged"))
        return workerFail("reconcile separately accepted original Worker Result first");

    const Value* taskId = row.find("taskId");
    protocol::Object caseBody;
    if (present(taskId)) caseBody["taskId"] = *taskId;
    const std::string caseId = row.findString("caseId") ? *row.findString("caseId") : "";
    const Value caseRead = TRY(lease.call(ctx, "/v2/cases/" + caseId + "/read", Value(std::move(caseBody)), false));
    const Value* attempt = row.find("attempt");
    auto integer = [](const Value* value) { return value != nullptr ? a2aSafeInteger(*value) : std::pair<int64_t, bool>{0, false}; };
    const auto wantedVersion = integer(attempt ? attempt->find("version") : nullptr);
    const Value* draft = imported->find("draft");
    const Value* event = draft != nullptr ? draft->find("event") : nullptr;
    const Value* eventId = event != nullptr ? event->find("eventId") : nullptr;
    const Value* foundAttempt = nullptr;
    const Value* foundResult = nullptr;
    if (const Value* attempts = caseRead.find("attempts"); attempts != nullptr && attempts->isArray())
        for (const Value& item : attempts->array())
            if (attempt != nullptr && same(item.find("id"), attempt->find("id")) && wantedVersion.second &&
                integer(item.find("version")) == wantedVersion)
                foundAttempt = &item;
    if (const Value* results = caseRead.find("results"); results != nullptr && results->isArray())
        for (const Value& item : results->array())
            if (same(item.find("id"), eventId) && integer(item.find("version")) == std::pair<int64_t, bool>{1, true})
                foundResult = &item;
    const Value* origin = foundResult != nullptr ? foundResult->find("origin") : nullptr;
    const Value* configurationRef = foundAttempt != nullptr ? foundAttempt->find("configurationRef") : nullptr;
    if (foundAttempt == nullptr || foundResult == nullptr || origin == nullptr || !origin->isAnyObject() ||
        !isText(origin->find("kind"), "attempt") || !same(origin->find("id"), attempt->find("id")) ||
        integer(origin->find("version")) != wantedVersion || configurationRef == nullptr ||
        row.find("configuration") == nullptr || !connectionEqual(*configurationRef, *row.find("configuration")))
        return workerFail("exact Worker Attempt, Result or Configuration no longer readable");

    Value payload;
    if (pinned && saved->find("payload") != nullptr) {
        payload = *saved->find("payload");
    } else {
        protocol::OrderedObject record;
        record.set("schemaVersion", Value(2));
        record.set("operationId", Value(TRY(identityformat::RandomUUID())));
        record.set("id", Value(TRY(identityformat::RandomUUID())));
        record.set("expectedVersion", Value(0));
        record.set("kind", Value("record"));
        record.set("pack", row.find("pack") ? *row.find("pack") : Value());
        record.set("caseId", Value(caseId));
        record.set("attempt", *attempt);
        record.set("configuration", *row.find("configuration"));
        protocol::OrderedObject result;
        result.set("id", *foundResult->find("id"));
        result.set("version", *foundResult->find("version"));
        record.set("result", Value(std::move(result)));
        record.set("evidenceRefs", Value(Array{}));
        record.set("verificationRefs", Value(Array{}));
        record.set("follows", Value());
        payload = Value(std::move(record));
    }
    const std::string bytes = TRY(builders::PackUseWire(payload));
    const std::string hash = identityformat::Digest(bytes);
    if (pinned && !isText(saved->find("payloadHash"), hash)) return workerFail("original Worker PackUse bytes changed");

    const Value* disclosure = pinned ? saved->find("disclosure") : nullptr;
    const Value& source = disclosure != nullptr ? *disclosure : input;
    const std::string* visibility = source.findString("visibility");
    Array viewers;
    std::set<std::string> seen;
    for (const std::string& viewer : workerTexts(source.find("viewers")))
        if (viewer != lease.scope.Owner && seen.insert(viewer).second) viewers.push_back(Value(viewer));
    if (visibility == nullptr || (*visibility != "Private" && *visibility != "Public") ||
        (*visibility == "Public" && !viewers.empty()))
        return workerFail("explicit public or selected private PackUse viewers required");

    const Value event2 = TRY(protocol::DecodeOrdered(bytes));
    protocol::OrderedObject seed;
    seed.set("grantKind", Value());
    seed.set("type", Value("worker-pack"));
    seed.set("operationId", *event2.find("operationId"));
    seed.set("payload", event2);
    seed.set("payloadJson", Value(bytes));
    seed.set("payloadHash", Value(hash));
    seed.set("visibility", Value(*visibility));
    seed.set("viewers", Value(viewers));
    seed.set("path", Value(std::string(kEventsPath)));

    Value written = workerClone(row);
    protocol::OrderedObject packUse;
    packUse.set("operationId", *event2.find("operationId"));
    packUse.set("payloadHash", Value(hash));
    packUse.set("id", *event2.find("id"));
    packUse.set("payload", event2);
    protocol::OrderedObject disclosed;
    disclosed.set("visibility", Value(*visibility));
    disclosed.set("viewers", Value(viewers));
    packUse.set("disclosure", Value(std::move(disclosed)));
    if (!written.isOrdered()) written = TRY(protocol::DecodeOrdered(TRY(protocol::EncodeJSValue(written))));
    written.ordered().set("packUse", Value(std::move(packUse)));
    TRY(workerPutRow(ctx, lease, written, row, false));

    auto preview = prepareInner(lease, "pack-use", written, nullptr);
    preview->value.ordered().set("operationId", *event2.find("operationId"));
    preview->value.ordered().set("preview", Value(seed));
    preview->operation = Value(std::move(seed));
    return preview;
}

Result<Value> NativeWorkerHost::executeUse(const Context& ctx, const nativeIdentityLease& lease,
                                           WorkerPreview& preview) {
    const useJournal journal{*this, ctx, lease};
    if (preview.kind == "pack-use-retry") {
        const Value current = TRY(journal.load());
        const Value* active = current.find("active");
        const Value* packUse = preview.row.find("packUse");
        const Value* disclosure = packUse != nullptr ? packUse->find("disclosure") : nullptr;
        if (present(active) && packUse != nullptr && disclosure != nullptr &&
            same(active->find("operationId"), packUse->find("operationId")) &&
            same(active->find("payloadHash"), packUse->find("payloadHash")) &&
            same(active->find("visibility"), disclosure->find("visibility")) && active->find("viewers") != nullptr &&
            disclosure->find("viewers") != nullptr &&
            connectionEqual(*active->find("viewers"), *disclosure->find("viewers")))
            return resumeUse(ctx, lease, *active);
        return workerFail("review original active PackUse retry");
    }
    protocol::OrderedObject entry;
    for (std::string_view name :
         {"type", "operationId", "grantKind", "payload", "payloadJson", "payloadHash", "visibility", "viewers", "path"}) {
        const Value* member = preview.operation.find(name);
        entry.set(std::string(name), member != nullptr ? *member : Value());
    }
    entry.set("authorizationExpiresAt", Value(static_cast<long long>(nowSeconds() + kConsentDefaultLife)));
    entry.set("authorizationBindingId", Value(lease.connection.bindingID));
    const Value created(std::move(entry));
    TRY(workerUpdate(ctx, lease, useKey(lease), [&](std::optional<Value> current) -> Result<Value> {
        Value state = TRY(workerUseState(current));
        if (present(state.find("active"))) return workerFail("inspect or stop previous original PackUse before another");
        state.ordered().set("active", created);
        return state;
    }));
    return sendUse(ctx, lease, created);
}

Result<Value> NativeWorkerHost::sendUse(const Context& ctx, const nativeIdentityLease& lease, const Value& given) {
    const useJournal journal{*this, ctx, lease};
    const Value current = TRY(journal.load());
    const Value* active = current.find("active");
    if (active == nullptr || !connectionEqual(*active, given)) return workerFail("original PackUse changed");
    Value entry = *active;
    // Each write below is the one a crash must find before the next request
    // leaves: the signed Consent and the mark that it may have reached the
    // service before the Consent is submitted, the accepted submission and
    // the mark that the event may have reached the service before it is
    // sent. Nothing leaves the machine between the members of one write, so
    // each pair is recorded in one guarded change.
    if (!present(entry.find("submission"))) {
        Value next = workerClone(entry);
        if (!present(entry.find("prepared"))) {
            const Value prepared = TRY(workerPreparedAuthorization(
                ctx, lease, endpoint(), *entry.findString("payloadJson"), "builder.publish",
                *entry.findString("operationId"), *entry.findString("visibility"), workerTexts(entry.find("viewers")),
                a2aSafeInteger(*entry.find("authorizationExpiresAt")).first, ""));
            next.ordered().set("prepared", prepared);
        }
        next.ordered().set("authorizationAttempted", Value(true));
        entry = TRY(journal.replace(entry, next));
        std::optional<nativeAuthorizationIntent> intent;
        TRY(nativeAuthorizationPrepared(lease, endpoint(), *entry.find("prepared"), intent));
        const Value submission =
            TRY(submitSavedAuthorization(*runtime_, ctx, lease, *entry.find("prepared"), *intent));
        next = workerClone(entry);
        next.ordered().set("submission", submission);
        next.ordered().set("businessAttempted", Value(true));
        next.ordered().erase("automaticRetryBlock");
        entry = TRY(journal.replace(entry, next));
    } else {
        Value next = workerClone(entry);
        next.ordered().set("businessAttempted", Value(true));
        next.ordered().erase("automaticRetryBlock");
        entry = TRY(journal.replace(entry, next));
    }
    auto sent = lease.call(ctx, kEventsPath, *entry.find("submission"), false);
    if (!sent) {
        if (workerUseBusinessRejected(sent.error())) {
            const auto failure = *connectionHTTPFailure(sent.error());
            protocol::OrderedObject block;
            block.set("code", Value(runtimeErrorCode(sent.error())));
            block.set("status", Value(failure.Status));
            block.set("rejectedAt", Value(static_cast<long long>(nowSeconds())));
            (void)journal.patch(entry, {{"automaticRetryBlock", Value(std::move(block))},
                                        {"state", Value("business-rejected")}});
        }
        return std::unexpected(sent.error());
    }
    const Value receipt = TRY(journal.receipt(entry));
    if (isText(receipt.find("state"), "acknowledged")) {
        TRY(journal.clear(entry));
        return receipt;
    }
    return workerFail("PackUse has no exact acknowledgement; query original receipt");
}

Result<Value> NativeWorkerHost::resumeUse(const Context& ctx, const nativeIdentityLease& lease, const Value& entry) {
    const useJournal journal{*this, ctx, lease};
    const int64_t deadline = TRY(workerOriginalUse(lease, endpoint(), entry));
    const Value receipt = TRY(journal.receipt(entry));
    if (isText(receipt.find("state"), "acknowledged")) {
        TRY(journal.clear(entry));
        return receipt;
    }
    const int64_t now = nowSeconds();
    if (deadline == 0 || deadline <= now) return receiptWith(receipt, "authorization-expired");
    if (deadline > now + kDeadlineLimit) return receiptWith(receipt, "authorization-deadline-invalid");
    Value copy = workerClone(entry);
    copy.ordered().set("authorizationExpiresAt", Value(static_cast<long long>(deadline)));
    const Value* prepared = entry.find("prepared");
    if (prepared != nullptr && prepared->isAnyObject()) {
        auto consent = savedAuthorizationReceipt(ctx, lease, endpoint(), *prepared);
        if (!consent) {
            if (consent.error().code() == "consent_receipt_not_active_or_mismatched")
                return receiptWith(receipt, "original-authorization-unavailable");
            return std::unexpected(consent.error());
        }
        if (isText(consent->find("state"), "acknowledged")) {
            protocol::OrderedObject submission;
            submission.set("consentId", *consent->find("consentId"));
            submission.set("payloadJson", *consent->find("payloadJson"));
            copy.ordered().set("submission", Value(std::move(submission)));
        } else {
            const Value& intent = *prepared->find("intent");
            if (!isText(intent.find("bindingId"), lease.connection.bindingID))
                return receiptWith(receipt, "original-binding-changed");
            copy.ordered().set("submission", Value());
            const auto issued = a2aSafeInteger(intent.find("issuedAt") ? *intent.find("issuedAt") : Value());
            if (issued.second && issued.first < now - kConsentFreshSeconds) {
                Value* history = copy.ordered().find("authorizationHistory");
                Array items = history != nullptr && history->isArray() ? history->array() : Array{};
                protocol::OrderedObject renewal;
                renewal.set("prepared", *prepared);
                const Value* submission = entry.find("submission");
                renewal.set("submission", submission != nullptr ? *submission : Value());
                renewal.set("reason", Value("same-binding-signature-renewal"));
                items.push_back(Value(std::move(renewal)));
                copy.ordered().set("authorizationHistory", Value(std::move(items)));
                copy.ordered().set("authorizationBindingId", *intent.find("bindingId"));
                copy.ordered().erase("prepared");
                copy.ordered().erase("authorizationAttempted");
            }
        }
    }
    if (!present(copy.find("prepared"))) {
        const Value* binding = copy.find("authorizationBindingId");
        if (!isText(binding, lease.connection.bindingID))
            return receiptWith(receipt, present(binding) ? "original-binding-changed" : "original-binding-unavailable");
    }
    const Value replaced = TRY(journal.replace(entry, copy));
    return sendUse(ctx, lease, replaced);
}

Result<Value> NativeWorkerHost::reconcileUse(const Context& ctx, const nativeIdentityLease& lease, const Value& row) {
    const Value* packUse = row.find("packUse");
    if (packUse == nullptr || !packUse->isAnyObject()) return workerFail("no original PackUse prepared");
    const useJournal journal{*this, ctx, lease};
    const Value receipt = TRY(journal.receipt(*packUse));
    if (isText(receipt.find("state"), "acknowledged")) {
        auto entry = TRY(journal.find(packUse->find("operationId")));
        if (entry) TRY(journal.clear(*entry));
    }
    return receipt;
}

}  // namespace nimbra::native
