// What of one archived conversation window may leave the machine. Pure.
#pragma once

#include "fault/fault.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// {data, uploadStarted false}: data holds the window's nimbraId, session,
// messages, nextAfter, coverage, completeConversation and selectedCoverage
// (those it has, unchanged). Refused with
// upload_privacy_conversation_scope_not_allowed (409) unless the level is
// "conversation-archive" with full conversations on for the window's
// archiveSessionId, and with local_work_credentials_excluded (409) when the
// messages carry a credential.
Result<protocol::Value> ProjectConversationForUpload(const UploadPrivacySettings& settings,
                                                     const protocol::Value& window);

}  // namespace nimbra::native
