// The observation ingress queue (RecordHostIngress, DrainHostIngress,
// HasPendingHostIngress) on work-history/history.sqlite.
#include "native/history/history_ingress.h"

#include <chrono>
#include <cstdio>

#include "identityformat/sign.h"
#include "native/history/history_spool.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kIdUnits = 512;
// The longest a drain keeps taking the lock without leaving it free.
constexpr auto kDrainSlice = std::chrono::seconds(1);
// Rows replayed in one transaction at most.
constexpr std::size_t kDrainBatch = 64;
// A batch takes no further row once its replay has held the lock this long,
// so that a host write arriving meanwhile waits for a few rows and one
// commit, not for a whole batch.
constexpr auto kBatchHold = std::chrono::milliseconds(8);
// The most deliveries one identity's queue holds; each is one bounded
// observation (an excerpt of 4000 units, details of 16 KiB).
constexpr std::size_t kQueueLimit = 2048;
// The longest pause between two tries of a row while the history file is busy.
constexpr auto kBusyPauseMax = std::chrono::seconds(1);

constexpr std::string_view kReceiptInsert =
    "INSERT OR IGNORE INTO host_observation_receipts(owner_id,delivery_id,payload_digest,observation_id,delivered_at) "
    "VALUES(?,?,?,?,?)";

std::unexpected<fault::Error> invalid() {
    return fail("local_work_input_invalid", 400);
}
std::unexpected<fault::Error> ingressInvalid() {
    return fail("local_work_ingress_invalid", 409);
}

// The queued row at the head of an owner's queue.
struct QueuedRow {
    std::string owner;
    std::string deliveryId;
    std::string payload;
    std::string exclusions;
};

// A replay failure that will recur on every later drain: the row can never
// be recorded, so it must not hold up the rows behind it.
bool permanent(const fault::Error& error) {
    return error.status() == 400 || error.code() == "local_work_source_revision_conflict" ||
           error.code() == "local_work_ingress_invalid";
}

// The row's observation as the replay records it, or ingress_invalid.
Result<WorkObservationInput> decodeRow(const QueuedRow& row, std::vector<localdata::Exclusion>& exclusions) {
    auto parsed = protocol::DecodeOrdered(row.payload);
    if (!parsed) return ingressInvalid();
    WorkObservationInput input;
    if (!protocol::FromValue(*parsed, input, protocol::DecodeContext{.strict = false})) return ingressInvalid();
    input.nimbraId = row.owner;
    auto list = protocol::DecodeOrdered(row.exclusions);
    if (!list || !protocol::FromValue(*list, exclusions, protocol::DecodeContext{.strict = false}))
        return ingressInvalid();
    return input;
}

// The source ids of the gaps the queue records, one per lost delivery.
constexpr std::string_view kGapPrefix = "ingress-gap:";

// The member name of a payload that is a JSON object, or empty text.
std::string payloadText(const Value* payload, std::string_view name) {
    const std::string* found = payload != nullptr && payload->isAnyObject() ? payload->findString(name) : nullptr;
    return found != nullptr ? *found : std::string();
}

// The work of the queue itself, which holds the gaps of deliveries whose
// payload cannot be read, and so names no session of their own.
constexpr std::string_view kQueueHost = "nimbra";
constexpr std::string_view kQueueSession = "ingress-queue";

// Records, in the work of the lost delivery's host session, a gap: the
// person and the model see that an observation of that session is missing,
// what kind it was and since when. Its source id is the delivery's, so a
// second loss of the same delivery records nothing more. A payload that
// cannot be read names no session: its gap goes to the queue's own work
// (reason "undecodable" unless the queue was full). A gap that cannot be recorded leaves nothing of
// itself (a savepoint) and is reported on standard error; with strict, its
// failure is returned instead.
Result<void> recordGapWithin(const Context& ctx, const Database& db, const std::string& owner, const QueuedRow& row,
                             std::string_view reason, std::string_view queuedAt, bool strict = false) {
    auto parsed = protocol::DecodeOrdered(row.payload);
    const Value* payload = parsed ? &*parsed : nullptr;
    WorkObservationInput gap;
    gap.host = payloadText(payload, "host");
    gap.sessionId = payloadText(payload, "sessionId");
    if (!requiredText(gap.host, kIdUnits) || !requiredText(gap.sessionId, kIdUnits)) {
        gap.host = std::string(kQueueHost);
        gap.sessionId = std::string(kQueueSession);
        if (reason == "not-recordable") reason = "undecodable";
    }
    gap.sourceId = std::string(kGapPrefix) + identityformat::Digest(row.deliveryId).substr(0, 40);
    gap.kind = "gap";
    gap.occurredAt = payloadText(payload, "occurredAt");
    gap.title = reason == "queue-full"    ? "An observation was lost: the ingress queue was full"
                : reason == "undecodable" ? "An observation was lost: its queued copy could not be read"
                : reason == "not-kept"    ? "An observation was lost: it could not be kept while the service did not answer"
                                          : "An observation was lost: it could not be recorded";
    gap.source.kind = "host-event";
    protocol::Object details{{"reason", std::string(reason)}, {"deliveryId", row.deliveryId}};
    if (const std::string kind = payloadText(payload, "kind"); !kind.empty()) details.try_emplace("lostKind", kind);
    if (const std::string id = payloadText(payload, "sourceId"); !id.empty()) details.try_emplace("lostSourceId", id);
    if (!queuedAt.empty()) details.try_emplace("queuedAt", std::string(queuedAt));
    gap.details = Value(std::move(details));
    TRY(db.exec("SAVEPOINT ingress_gap"));
    auto recorded = [&]() -> Result<void> {
        TRY(normalizeWorkObservation(gap));
        TRY(checkWorkObservation(gap));
        TRY(observeWorkWithin(ctx, db, owner, gap, nullptr));
        return {};
    }();
    if (recorded) return db.exec("RELEASE ingress_gap");
    TRY(db.exec("ROLLBACK TO ingress_gap; RELEASE ingress_gap"));
    if (strict) return std::unexpected(std::move(recorded).error());
    std::string line = "WARN native host ingress gap not recorded code=" + std::string(recorded.error().code()) +
                       " delivery=" + row.deliveryId + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
}

// Cancels a delivery that will never be recorded: a receipt with an empty
// digest and observation id (a repeated delivery under that id changes
// nothing), the row removed, and a gap in its session's work.
Result<void> cancelRowWithin(const Context& ctx, const Database& db, const QueuedRow& row, std::string_view reason,
                             std::string_view queuedAt, std::string_view code) {
    TRY(rowsMaps(ctx, db, kReceiptInsert, {row.owner, row.deliveryId, std::string(), std::string(), localNow()}));
    TRY(rowsMaps(ctx, db, "DELETE FROM host_observation_ingress WHERE owner_id=? AND delivery_id=?",
                 {row.owner, row.deliveryId}));
    TRY(recordGapWithin(ctx, db, row.owner, row, reason, queuedAt));
    std::string line = "WARN native host ingress delivery cancelled reason=" + std::string(reason) +
                       " code=" + std::string(code) + " delivery=" + row.deliveryId + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
}

// Records the receipt of a replayed row and removes it, merging the row's
// exclusions into the stored observation.
Result<void> settleRowWithin(const Context& ctx, const Database& db, const QueuedRow& row,
                             const std::vector<localdata::Exclusion>& exclusions, const std::string& observationId) {
    auto stored = TRY(oneMap(ctx, db, "SELECT exclusions_json FROM work_observations WHERE id=?", {observationId}));
    if (!stored) return ingressInvalid();
    auto merged = mergeExclusions(workExclusions(*stored), exclusions);
    TRY(rowsMaps(ctx, db, "UPDATE work_observations SET exclusions_json=? WHERE id=?",
                 {jsJSON(merged), observationId}));
    TRY(rowsMaps(ctx, db, kReceiptInsert,
                 {row.owner, row.deliveryId, identityformat::Digest(row.payload), observationId, localNow()}));
    TRY(rowsMaps(ctx, db, "DELETE FROM host_observation_ingress WHERE owner_id=? AND delivery_id=?",
                 {row.owner, row.deliveryId}));
    return {};
}

// Replays one queued row inside the drain's transaction, in a savepoint of its
// own so that a row that fails leaves nothing of itself. Returns the recorded
// result, or none when the row was cancelled or dropped; a failure that may
// pass (a busy file, a full disk) ends the whole transaction.
Result<std::optional<Value>> replayRowWithin(const Context& ctx, const Database& db, const QueuedRow& row) {
    TRY(db.exec("SAVEPOINT ingress_row"));
    auto replayed = [&]() -> Result<Value> {
        std::vector<localdata::Exclusion> exclusions;
        auto input = TRY(decodeRow(row, exclusions));
        const WorkIngressReplay replay{row.deliveryId, exclusions};
        auto observed = TRY(observeWorkWithin(ctx, db, row.owner, input, &replay));
        const Value* observation = observed.find("observation");
        const std::string* id = observation ? observation->findString("id") : nullptr;
        if (id == nullptr) return ingressInvalid();
        TRY(settleRowWithin(ctx, db, row, exclusions, *id));
        return observed;
    }();
    if (replayed) {
        TRY(db.exec("RELEASE ingress_row"));
        return std::optional<Value>(std::move(*replayed));
    }
    TRY(db.exec("ROLLBACK TO ingress_row; RELEASE ingress_row"));
    const fault::Error& error = replayed.error();
    if (error.code() == "local_work_ingress_cancelled") return std::optional<Value>();
    if (!permanent(error)) return std::unexpected(error);
    TRY(cancelRowWithin(ctx, db, row, "not-recordable", "", error.code()));
    return std::optional<Value>();
}

// Keeps the owner's queue at kQueueLimit rows: the oldest beyond it are
// cancelled, each leaving a gap in its session's work and a line on standard
// error; answers their delivery ids, oldest first.
Result<protocol::Array> dropOverflowWithin(const Context& ctx, const Database& db, const std::string& owner) {
    auto over = TRY(rowsMaps(ctx, db,
                             "SELECT delivery_id,payload_json AS payload,created_at FROM "
                             "host_observation_ingress WHERE owner_id=? ORDER BY rowid "
                             "LIMIT max(0,(SELECT count(*) FROM host_observation_ingress WHERE owner_id=?)-?)",
                             {owner, owner, static_cast<int64_t>(kQueueLimit)}));
    protocol::Array dropped;
    for (const auto& row : over) {
        const QueuedRow queued{owner, text(row.at("delivery_id")), text(row.at("payload")), std::string()};
        TRY(cancelRowWithin(ctx, db, queued, "queue-full", text(row.at("created_at")), "local_work_ingress_queue_full"));
        dropped.push_back(Value(queued.deliveryId));
    }
    return dropped;
}

}  // namespace

Result<HostIngressInput> decodeHostIngress(std::string_view bytes) {
    auto parsed = protocol::DecodeOrdered(bytes);
    if (!parsed) return invalid();
    HostIngressInput input;
    if (!protocol::FromValue(*parsed, input, protocol::DecodeContext{.strict = true})) return invalid();
    return input;
}

Result<std::vector<HostIngressInput>> decodeHostIngressList(std::string_view bytes, bool& list) {
    auto parsed = protocol::DecodeOrdered(bytes);
    if (!parsed) return invalid();
    list = parsed->isArray();
    std::vector<HostIngressInput> inputs;
    if (!list) {
        inputs.emplace_back();
        if (!protocol::FromValue(*parsed, inputs.back(), protocol::DecodeContext{.strict = true})) return invalid();
        return inputs;
    }
    if (parsed->array().empty() || parsed->array().size() > kMaxHostIngressList) return invalid();
    if (!protocol::FromValue(*parsed, inputs, protocol::DecodeContext{.strict = true})) return invalid();
    return inputs;
}

namespace {

// One delivery checked, normalized and redacted as the replay needs it.
struct PreparedIngress {
    std::string deliveryId;
    std::string owner;
    std::string payload;
    std::string exclusions;
    std::string digest;
};

Result<PreparedIngress> prepareIngress(const HostIngressInput& in) {
    const auto& o = in.observation;
    if (!requiredText(in.deliveryId, kIdUnits) || !requiredText(o.host, kIdUnits) ||
        !requiredText(o.sessionId, kIdUnits) || !requiredText(o.sourceId, kIdUnits))
        return invalid();
    WorkObservationInput observation = o;
    TRY(normalizeWorkObservation(observation));
    TRY(checkWorkObservation(observation));
    auto redaction = TRY(localdata::Redact(observation));
    PreparedIngress out{in.deliveryId, observation.nimbraId, jsJSON(redaction.value), jsJSON(redaction.exclusions), ""};
    out.digest = identityformat::Digest(out.payload);
    return out;
}

// Queues one prepared delivery inside the write: its answer, or
// local_work_ingress_conflict for a delivery id taken by another payload.
Result<Value> queueWithin(const Context& ctx, const Database& db, const std::string& owner, const PreparedIngress& in) {
    auto receipt =
        TRY(oneMap(ctx, db, "SELECT payload_digest FROM host_observation_receipts WHERE owner_id=? AND delivery_id=?",
                   {owner, in.deliveryId}));
    protocol::Object out{{"deliveryId", in.deliveryId}, {"queued", true}};
    if (receipt) {
        const std::string stored = text(receipt->at("payload_digest"));
        if (stored.empty() || stored == in.digest) return Value(std::move(out));
        return fail("local_work_ingress_conflict", 409);
    }
    auto queued =
        TRY(oneMap(ctx, db, "SELECT payload_json FROM host_observation_ingress WHERE owner_id=? AND delivery_id=?",
                   {owner, in.deliveryId}));
    if (queued) {
        if (text(queued->at("payload_json")) == in.payload) return Value(std::move(out));
        return fail("local_work_ingress_conflict", 409);
    }
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO host_observation_ingress(owner_id,delivery_id,payload_json,exclusions_json,created_at) "
                 "VALUES(?,?,?,?,?)",
                 {owner, in.deliveryId, in.payload, in.exclusions, localNow()}));
    auto dropped = TRY(dropOverflowWithin(ctx, db, owner));
    if (!dropped.empty()) out.try_emplace("dropped", Value(std::move(dropped)));
    return Value(std::move(out));
}

}  // namespace

Result<Value> RecordHostIngress(const Context& ctx, const Store& store, const HostIngressInput& in) {
    const auto prepared = TRY(prepareIngress(in));
    Value answer;
    TRY(historyWrite(ctx, store, std::nullopt, prepared.owner,
                     [&](const Database& db, const std::string& owner) -> Result<void> {
                         TRY(db.exec(kHostIngressSchema));
                         answer = TRY(queueWithin(ctx, db, owner, prepared));
                         return {};
                     }));
    return answer;
}

Result<protocol::Array> RecordHostIngressList(const Context& ctx, const Store& store,
                                              const std::vector<HostIngressInput>& inputs) {
    std::vector<PreparedIngress> prepared;
    prepared.reserve(inputs.size());
    for (const auto& input : inputs) prepared.push_back(TRY(prepareIngress(input)));
    protocol::Array answers;
    // The deliveries of one identity in a row, in one write.
    for (std::size_t from = 0; from < prepared.size();) {
        std::size_t to = from + 1;
        while (to < prepared.size() && prepared[to].owner == prepared[from].owner) ++to;
        protocol::Array part;
        TRY(historyWrite(
            ctx, store, std::nullopt, prepared[from].owner,
            [&](const Database& db, const std::string& owner) -> Result<void> {
                part.clear();
                TRY(db.exec(kHostIngressSchema));
                for (std::size_t i = from; i < to; ++i) {
                    auto answer = queueWithin(ctx, db, owner, prepared[i]);
                    if (!answer && answer.error().code() != "local_work_ingress_conflict")
                        return std::unexpected(std::move(answer).error());
                    part.push_back(
                        answer ? std::move(*answer)
                               : Value(protocol::Object{
                                     {"deliveryId", prepared[i].deliveryId},
                                     {"error", Value(protocol::Object{{"code", "local_work_ingress_conflict"}})}}));
                }
                return {};
            }));
        for (auto& answer : part) answers.push_back(std::move(answer));
        from = to;
    }
    return answers;
}

namespace {

// What a delivery refused by its check names of itself, for its gap.
std::string lostPayload(const HostIngressInput& in) {
    const auto& o = in.observation;
    protocol::Object lost{{"host", o.host}, {"sessionId", o.sessionId}, {"kind", o.kind}, {"sourceId", o.sourceId}};
    auto text = protocol::EncodeJSValue(Value(std::move(lost)));
    return text ? *text : std::string();
}

// A failure a later try of the same delivery meets again.
bool refusal(const fault::Error& error) {
    return error.status() == 400 || error.code() == "local_work_identity_changed" ||
           error.code() == "local_work_ingress_conflict";
}

}  // namespace

Result<void> QueueSpooledHostIngress(const Context& ctx, const Store& store,
                                     const std::vector<HostIngressInput>& inputs) {
    struct Item {
        std::optional<PreparedIngress> prepared;
        QueuedRow refused;
    };
    std::vector<Item> items;
    items.reserve(inputs.size());
    for (const auto& input : inputs) {
        auto prepared = prepareIngress(input);
        if (prepared) {
            items.push_back(Item{std::move(*prepared), {}});
            continue;
        }
        if (!refusal(prepared.error())) return std::unexpected(std::move(prepared).error());
        items.push_back(Item{std::nullopt, QueuedRow{"", input.deliveryId, lostPayload(input), ""}});
    }
    // The deliveries of one requested identity in a row, in one write; a
    // group whose identity is no longer current leaves its gaps under the
    // current one.
    for (std::size_t from = 0; from < items.size();) {
        const std::string requested = items[from].prepared ? items[from].prepared->owner : std::string();
        std::size_t to = from + 1;
        while (to < items.size() && (items[to].prepared ? items[to].prepared->owner : std::string()) == requested) ++to;
        auto write = [&](bool asGaps) {
            return historyWrite(ctx, store, std::nullopt, asGaps ? std::string() : requested,
                                [&](const Database& db, const std::string& owner) -> Result<void> {
                                    TRY(db.exec(kHostIngressSchema));
                                    for (std::size_t i = from; i < to; ++i) {
                                        const Item& item = items[i];
                                        if (!item.prepared || asGaps) {
                                            QueuedRow row = item.prepared ? QueuedRow{owner, item.prepared->deliveryId,
                                                                                      lostPayload(inputs[i]), ""}
                                                                          : item.refused;
                                            row.owner = owner;
                                            TRY(rowsMaps(ctx, db, kReceiptInsert,
                                                         {owner, row.deliveryId, std::string(), std::string(), localNow()}));
                                            TRY(recordGapWithin(ctx, db, owner, row, "not-recordable", "", true));
                                            continue;
                                        }
                                        auto answer = queueWithin(ctx, db, owner, *item.prepared);
                                        if (!answer && answer.error().code() != "local_work_ingress_conflict")
                                            return std::unexpected(std::move(answer).error());
                                        if (!answer) {
                                            std::string line = "WARN native host ingress spooled delivery conflicts delivery=" +
                                                               item.prepared->deliveryId + "\n";
                                            std::fwrite(line.data(), 1, line.size(), stderr);
                                        }
                                    }
                                    return {};
                                });
        };
        auto written = write(false);
        if (!written && written.error().code() == "local_work_identity_changed") written = write(true);
        if (!written) return std::unexpected(std::move(written).error());
        from = to;
    }
    return {};
}

Result<void> RecordHostIngressLoss(const Context& ctx, const Store& store, std::string_view lossId,
                                   const protocol::Value& lost, std::string_view reason, int64_t count) {
    auto payload = TRY(protocol::EncodeJSValue(lost));
    const int64_t gaps = std::clamp<int64_t>(count, 1, static_cast<int64_t>(kMaxHostIngressList));
    return historyWrite(ctx, store, std::nullopt, "", [&](const Database& db, const std::string& owner) -> Result<void> {
        for (int64_t i = 0; i < gaps; ++i) {
            const QueuedRow row{owner, std::string(lossId) + "#" + std::to_string(i), payload, ""};
            TRY(recordGapWithin(ctx, db, owner, row, reason, payloadText(&lost, "occurredAt"), true));
        }
        return {};
    });
}

namespace {

// Replays the owner's queue until it is empty (DrainHostIngress without the spool).
Result<void> drainQueue(const Context& ctx, const Store& store, std::string_view requestedOwner, long long& delivered,
                        Value& last) {
    auto slice = std::chrono::steady_clock::now();
    // While the file is busy the batch is the head row alone, tried again
    // after a pause that doubles up to kBusyPauseMax.
    std::chrono::milliseconds busyPause{0};
    for (;;) {
        // Between two batches the lock is left free until the operations of
        // this process that wait for it have taken it (one poll interval at
        // most), and once a second for one poll interval for the waiters of
        // other processes, which this one cannot see.
        const auto now = std::chrono::steady_clock::now();
        if (now - slice >= kDrainSlice) {
            if (ctx.waitFor(lockPollInterval() + std::chrono::milliseconds(5))) return std::unexpected(contextError());
            slice = std::chrono::steady_clock::now();
        }
        for (auto until = now + lockPollInterval();
             lockWaitersInProcess() > 0 && std::chrono::steady_clock::now() < until;)
            if (ctx.waitFor(std::chrono::milliseconds(1))) return std::unexpected(contextError());

        // Up to kDrainBatch rows from the head of the queue, replayed in their
        // order in one transaction.
        bool empty = false;
        long long batchDelivered = 0;
        Value batchLast;
        auto batch = historyWrite(
            ctx, store, std::nullopt, requestedOwner, [&](const Database& db, const std::string& owner) -> Result<void> {
                TRY(db.exec(kHostIngressSchema));
                auto rows = rowsMaps(ctx, db,
                                     "SELECT owner_id,delivery_id,payload_json,exclusions_json FROM "
                                     "host_observation_ingress WHERE owner_id=? ORDER BY rowid LIMIT ?",
                                     {owner, static_cast<int64_t>(busyPause.count() > 0 ? 1 : kDrainBatch)});
                std::vector<QueuedRow> queued;
                if (!rows && rows.error().code() == "native_record_invalid") {
                    // A row whose JSON columns are not JSON: this batch is the head
                    // alone, read as plain text, so that a broken head is refused as
                    // undecodable and a sound one replays as usual.
                    auto raw = TRY(oneMap(ctx, db,
                                          "SELECT delivery_id,payload_json AS payload,exclusions_json AS exclusions "
                                          "FROM host_observation_ingress WHERE owner_id=? ORDER BY rowid LIMIT 1",
                                          {owner}));
                    if (raw)
                        queued.push_back(QueuedRow{owner, text(raw->at("delivery_id")), text(raw->at("payload")),
                                                   text(raw->at("exclusions"))});
                } else {
                    if (!rows) return std::unexpected(std::move(rows).error());
                    for (const auto& row : *rows)
                        queued.push_back(QueuedRow{text(row.at("owner_id")), text(row.at("delivery_id")),
                                                   text(row.at("payload_json")), text(row.at("exclusions_json"))});
                }
                empty = queued.empty();
                const auto held = std::chrono::steady_clock::now();
                std::size_t replayed = 0;
                for (const auto& row : queued) {
                    if (replayed++ > 0 && std::chrono::steady_clock::now() - held >= kBatchHold) break;
                    auto recorded = TRY(replayRowWithin(ctx, db, row));
                    if (!recorded) continue;
                    ++batchDelivered;
                    batchLast = std::move(*recorded);
                }
                return {};
            });
        if (!batch) {
            // A reader outside the lock (a backup, a shell) can hold the file
            // for a while: nothing of the batch was kept, and its head row is
            // tried again, alone, until the reader lets go; only the end of
            // the context ends the round.
            if (!busy(batch.error())) return std::unexpected(std::move(batch).error());
            busyPause = std::min<std::chrono::milliseconds>(
                std::max(busyPause * 2, lockPollInterval()),
                std::chrono::duration_cast<std::chrono::milliseconds>(kBusyPauseMax));
            if (ctx.waitFor(busyPause)) return std::unexpected(contextError());
            continue;
        }
        busyPause = std::chrono::milliseconds(0);
        if (empty) break;
        delivered += batchDelivered;
        if (batchDelivered > 0) last = std::move(batchLast);
    }
    return {};
}

}  // namespace

Result<Value> DrainHostIngress(const Context& ctx, const Store& store, std::string_view requestedOwner) {
    long long delivered = 0;
    Value last;
    // What the hooks spooled goes first, a bounded part at a time, each part
    // replayed before the next is taken, so that the queue never holds more
    // of it than one part.
    for (;;) {
        auto intake = TRY(IntakeHostIngressSpool(ctx, store));
        TRY(drainQueue(ctx, store, requestedOwner, delivered, last));
        if (!intake.more) break;
    }
    return Value(protocol::Object{{"delivered", delivered}, {"last", std::move(last)}});
}

Result<HostIngressLosses> HostIngressLossesOf(const Context& ctx, const Store& store) {
    HostIngressLosses losses;
    TRY(history(ctx, store, "", [&](const Database* db, const std::string& owner) -> Result<void> {
        if (db == nullptr || owner.empty()) return {};
        auto row = TRY(oneMap(ctx, *db, std::string(kHostIngressLossesQuery),
                              {owner, static_cast<int64_t>(kGapPrefix.size()), std::string(kGapPrefix)}));
        if (!row) return {};
        if (const auto* n = std::get_if<int64_t>(&row->at("n"))) losses.count = *n;
        losses.last = text(row->at("last"));
        return {};
    }));
    return losses;
}

Result<bool> HasPendingHostIngress(const Context& ctx, const Store& store, std::string_view requestedOwner) {
    bool pending = false;
    TRY(history(ctx, store, requestedOwner, [&](const Database* db, const std::string& owner) -> Result<void> {
        if (db == nullptr || owner.empty()) return {};
        auto table = TRY(
            oneMap(ctx, *db, "SELECT name FROM sqlite_schema WHERE type='table' AND name='host_observation_ingress'"));
        if (!table) return {};
        auto row =
            TRY(oneMap(ctx, *db, "SELECT delivery_id FROM host_observation_ingress WHERE owner_id=? LIMIT 1", {owner}));
        pending = row.has_value();
        return {};
    }));
    return pending;
}

}  // namespace nimbra::native
