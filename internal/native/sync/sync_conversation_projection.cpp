// The conversation projection for upload: only explicitly selected archive
// sessions at the conversation-archive level, never a credential.
#include "native/sync/sync_conversation_projection.h"

#include <algorithm>

#include "native/connection/connection_privacy.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

Result<Value> ProjectConversationForUpload(const UploadPrivacySettings& settings, const Value& window) {
    const UploadPrivacySettings normalized = NormalizeUploadPrivacy(settings);
    const Value* session = window.find("session");
    const std::string* id = session != nullptr ? session->findString("archiveSessionId") : nullptr;
    const auto& selected = normalized.sessionIds;
    if (normalized.level != kLevelConversationArchive || !normalized.includeFullConversations || id == nullptr ||
        std::find(selected.begin(), selected.end(), *id) == selected.end())
        return fail("upload_privacy_conversation_scope_not_allowed", 409);
    const Value* messages = window.find("messages");
    TRY(connectionNoCredentials(messages != nullptr ? *messages : Value(nullptr)));
    Object data;
    for (std::string_view name :
         {"nimbraId", "session", "messages", "nextAfter", "coverage", "completeConversation", "selectedCoverage"})
        if (const Value* member = window.find(name)) data[name] = *member;
    return Value(Object{{"data", Value(std::move(data))}, {"uploadStarted", Value(false)}});
}

}  // namespace nimbra::native
