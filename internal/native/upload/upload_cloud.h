// The query of the calls on owned cloud copies and the journal of cloud
// deletions: native records "cloud-delete:..." written before a delete request
// leaves and kept until its local clean-up has finished.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The query of a call on owned cloud copies, and the identity of a deletion:
// a work copy is named by targetAccountId and workId, an archive copy by
// targetAccountId and id.
struct UploadCloudQuery {
    std::string TargetAccountID;
    std::string ID;
    std::string WorkID;
    std::string After;
    int64_t Limit = 0;
    int64_t Sequence = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("targetAccountId", &UploadCloudQuery::TargetAccountID),
        protocol::field("id", &UploadCloudQuery::ID, protocol::kOmitEmpty),
        protocol::field("workId", &UploadCloudQuery::WorkID, protocol::kOmitEmpty),
        protocol::field("after", &UploadCloudQuery::After, protocol::kOmitEmpty),
        protocol::field("limit", &UploadCloudQuery::Limit, protocol::kOmitEmpty),
        protocol::field("sequence", &UploadCloudQuery::Sequence, protocol::kOmitEmpty),
    };
};

// "cloud-delete:<endpoint>:<owner>:<kind>:<targetAccountId>:<workId>:<id>",
// empty parts kept; kind is "work" or "archive".
std::string uploadCloudDeleteKey(std::string_view endpoint, std::string_view owner, std::string_view kind,
                                 const UploadCloudQuery& query);

// Whether a deletion of the copy that query names is open, read under the
// read lock: its record is "unknown", or "confirmed" with cleanupPending true.
// A scope that is no longer current fails with native_choice_binding_changed,
// a record of another owner or of another query (input compared whole) with
// cloud_delete_original_operation_changed (both 409), an unreadable record
// with the record reader's failure.
Result<bool> uploadPendingDelete(const Context& ctx, const Store& store, std::string_view kind,
                                 const ChoiceScope& expected, const UploadCloudQuery& query);

class Runtime;

// Nothing when query suits action on copies of kind ("work" or any other kind,
// the archives); else work_sync_input_invalid for work, archive_sync_input_invalid
// otherwise (409): the target a canonical UUID, after at most 512 UTF-16 code
// units, sequence in 0 to 2^53 - 1, a list limit of 0 to 50 (work) or 100,
// and get, export and delete naming one copy (a work id, an archive UUID).
Result<void> uploadCloudValidate(std::string_view kind, std::string_view action, const UploadCloudQuery& query);

// The request body of action on copies of kind (see uploadCloudCall).
protocol::Value uploadCloudBody(std::string_view kind, std::string_view action, const UploadCloudQuery& query);

// One call on the identity's own cloud copies: the query validated, the
// current upload scope read (and compared with expected when given:
// native_connection_selection_changed, 409), then POST
// /v2/account-work/<action> or /v2/account-archives/<action> for the query's
// target account, bound to that scope. The service's answer or failure as
// they are.
Result<protocol::Value> uploadCloudCall(const Context& ctx, Runtime& runtime, std::string_view kind,
                                        std::string_view action, const std::optional<ChoiceScope>& expected,
                                        const UploadCloudQuery& query);

// The local clean-up after a confirmed deletion: given the receipt and the
// journal record's localScopeId (null when the record has none).
using uploadCloudCleanup =
    std::function<Result<void>(const protocol::Value& receipt, const protocol::Value* localScopeId)>;

// Deletes one copy under the journal: the record is written before the
// delete request leaves, the request is sent once, an unknown outcome is
// settled by reading the copy's status, the checked receipt confirms the
// record, the clean-up runs and the record is finished. Answers the receipt,
// {state "unknown", ..., reconciliationRequired true} when the outcome cannot
// be settled now, or {state "superseded"} for a reconcile-only call on a
// finished deletion. A deletion left unknown whose copy is still present is
// sent once more unless reconcileOnly. Every journal write re-reads the record
// and fails with cloud_delete_original_operation_changed (409) when another
// call moved it on.
Result<protocol::Value> uploadCloudDelete(const Context& ctx, Runtime& runtime, std::string_view kind,
                                          const std::optional<ChoiceScope>& scope, bool reconcileOnly,
                                          const std::string& localScopeId, const UploadCloudQuery& query,
                                          const uploadCloudCleanup& cleanup);

}  // namespace nimbra::native
