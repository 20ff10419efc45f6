// The query of the calls on owned cloud copies and the journal of cloud
// deletions: native records "cloud-delete:..." written before a delete request
// leaves and kept until its local clean-up has finished.
#pragma once

#include <cstdint>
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

}  // namespace nimbra::native
