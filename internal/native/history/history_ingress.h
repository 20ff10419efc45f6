// The observation ingress queue of host adapters in work-history/history.sqlite
// beside the work tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/history/history_capture.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The two tables of the observation ingress queue, created together.
inline constexpr std::string_view kHostIngressSchema =
    "CREATE TABLE IF NOT EXISTS host_observation_ingress(owner_id TEXT NOT NULL,delivery_id TEXT NOT NULL,"
    "payload_json TEXT NOT NULL,exclusions_json TEXT NOT NULL,created_at TEXT NOT NULL,"
    "PRIMARY KEY(owner_id,delivery_id));\n"
    "CREATE TABLE IF NOT EXISTS host_observation_receipts(owner_id TEXT NOT NULL,delivery_id TEXT NOT NULL,"
    "payload_digest TEXT NOT NULL,observation_id TEXT NOT NULL,delivered_at TEXT NOT NULL,"
    "PRIMARY KEY(owner_id,delivery_id));";

// One delivery of the ingress command.
struct HostIngressInput {
    std::string deliveryId;
    WorkObservationInput observation;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("deliveryId", &HostIngressInput::deliveryId),
        protocol::field("observation", &HostIngressInput::observation),
    };
};

// Reads exactly one strict HostIngressInput (unknown members refused at every
// level, details keeping their member order); local_work_input_invalid (400).
Result<HostIngressInput> decodeHostIngress(std::string_view bytes);

// The most deliveries one ingress call takes as a list.
inline constexpr std::size_t kMaxHostIngressList = 512;

// Reads one strict HostIngressInput, or a list of 1 to kMaxHostIngressList of
// them (list: whether it was a list); local_work_input_invalid (400).
Result<std::vector<HostIngressInput>> decodeHostIngressList(std::string_view bytes, bool& list);

// Queues one delivery: {queued: true, deliveryId}. Checks, normalizes and
// redacts the observation first, with every check the replay would make, so a
// queued row is one the drain can record. A delivery id already queued or
// delivered with the same payload, or cancelled, changes nothing; with another
// payload it fails with local_work_ingress_conflict (409). Also
// local_work_input_invalid, local_work_observation_too_large (400) and the
// write transaction's codes.
Result<protocol::Value> RecordHostIngress(const Context& ctx, const Store& store, const HostIngressInput& input);

// Queues a list of deliveries in their order, answering each as
// RecordHostIngress does. Every delivery is checked before anything is
// written: one that fails its check fails the list and nothing is queued.
// The deliveries of one identity in a row are queued in one write, all or
// none; a delivery whose id another payload holds is answered with
// {deliveryId, error: {code: local_work_ingress_conflict}} and the rest go on.
Result<protocol::Array> RecordHostIngressList(const Context& ctx, const Store& store,
                                              const std::vector<HostIngressInput>& inputs);

// Queues the deliveries of one item of the hooks' ingress spool, in their
// order (history_spool.h). Unlike RecordHostIngressList, a delivery whose
// check refuses it, or whose identity is no longer the current one, leaves
// a gap in its session's work (reason "not-recordable") in place of failing
// the item, and one whose id another payload holds is passed over; any
// other failure (a busy or full store, no identity) is returned and queues
// nothing of the rest, so that the item is taken again later, once.
Result<void> QueueSpooledHostIngress(const Context& ctx, const Store& store,
                                     const std::vector<HostIngressInput>& inputs);

// Records count gaps (at most 512) of observations lost before they reached
// the queue, under the current identity: lost is a JSON object naming what
// is known of them (host, sessionId, kind, sourceId, occurredAt), lossId
// the loss's own id, so that recording it again records nothing more.
// Unlike the queue's own gaps, a gap that cannot be written fails the call.
Result<void> RecordHostIngressLoss(const Context& ctx, const Store& store, std::string_view lossId,
                                   const protocol::Value& lost, std::string_view reason, int64_t count);

// Replays the owner's queue (empty: the current identity) oldest first, one
// write-lock period per step: {delivered, last}. A row that can never be
// recorded (undecodable, refused with a 400 code or a revision conflict) gets
// a receipt with its digest and no observation, is removed and reported on
// standard error, and the drain goes on. While the history file is busy (a
// reader outside the lock) the head row is tried again until it can be
// written or ctx ends; any other failure stops the drain with that failure
// and leaves the row at the head.
Result<protocol::Value> DrainHostIngress(const Context& ctx, const Store& store, std::string_view owner);

// What the owner's ingress queue lost on the road: the number of gaps it
// left in the work and when the last was recorded (empty when none).
struct HostIngressLosses {
    int64_t count = 0;
    std::string last;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("count", &HostIngressLosses::count),
        protocol::field("last", &HostIngressLosses::last),
    };
};

// The query that counts an owner's gaps (its parameters: the owner, the
// length of the gap prefix and the prefix); the partial index
// work_observations_gaps serves it, so it reads the gaps and never the
// whole observation table.
inline constexpr std::string_view kHostIngressLossesQuery =
    "SELECT count(*) AS n, coalesce(max(o.observed_at),'') AS last FROM work_observations o "
    "JOIN work_sessions w ON w.id=o.work_id WHERE w.owner_id=? AND o.kind='gap' AND "
    "substr(o.source_id,1,?)=?";

// The losses of the current identity's queue; creates nothing.
Result<HostIngressLosses> HostIngressLossesOf(const Context& ctx, const Store& store);

// True when the owner has a queued delivery; creates nothing.
Result<bool> HasPendingHostIngress(const Context& ctx, const Store& store, std::string_view owner);

}  // namespace nimbra::native
