// Settling the ingress rows of a deleted work session.
#include "native/history/ingress_deletion.h"

#include "native/history/history_learning.h"
#include "native/values/record_values.h"

namespace nimbra::native {

Result<void> deleteHostIngressWithin(const Context& ctx, const Database& db, const std::string& owner,
                                     const std::string& workId, const std::string& host,
                                     const std::string& sessionId) {
    if (!TRY(historyTableExists(ctx, db, "host_observation_ingress"))) return {};
    TRY(db.exec(kHostIngressSchema));
    TRY(rowsMaps(ctx, db,
                 "UPDATE host_observation_receipts SET payload_digest='',observation_id='' WHERE owner_id=? AND "
                 "observation_id IN (SELECT id FROM work_observations WHERE work_id=?)",
                 {owner, workId}));
    TRY(rowsMaps(ctx, db,
                 "INSERT OR IGNORE INTO host_observation_receipts(owner_id,delivery_id,payload_digest,observation_id,"
                 "delivered_at) SELECT owner_id,delivery_id,'','',? FROM host_observation_ingress WHERE owner_id=? AND "
                 "json_extract(payload_json,'$.host')=? AND json_extract(payload_json,'$.sessionId')=?",
                 {localNow(), owner, host, sessionId}));
    TRY(rowsMaps(ctx, db,
                 "DELETE FROM host_observation_ingress WHERE owner_id=? AND json_extract(payload_json,'$.host')=? AND "
                 "json_extract(payload_json,'$.sessionId')=?",
                 {owner, host, sessionId}));
    return {};
}

}  // namespace nimbra::native
