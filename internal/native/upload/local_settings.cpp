// Checks of the combined local settings.
#include "native/upload/local_settings.h"

#include "native/privacy/upload_privacy.h"

namespace nimbra::native {

bool localSettingsUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

Result<void> validateNativeLocalSettings(const NativeLocalSettingsInput& input) {
    auto invalid = [] { return fail("local_settings_invalid", 409); };
    if (!localSettingsUUID(input.choiceId)) return invalid();
    if (input.level != kLevelLocalOnly && input.level != kLevelHistoryOverview && input.level != kLevelWorkContent &&
        input.level != kLevelConversationArchive)
        return invalid();
    const std::string& mode = input.conversationMode;
    if (mode != "off" && mode != "local" && mode != "cloud") return invalid();
    if (input.sessions.size() > 500 || (mode != "off" && input.sessions.empty())) return invalid();
    for (const ArchiveSession& session : input.sessions) {
        const std::size_t host = protocol::TextLength(session.host);
        const std::size_t id = protocol::TextLength(session.sessionId);
        if (host < 1 || host > 512 || id < 1 || id > 512) return invalid();
    }
    if (input.restoreArchiveSessionIds.size() > 500) return invalid();
    for (const std::string& id : input.restoreArchiveSessionIds)
        if (!localSettingsUUID(id)) return invalid();
    if (input.autoCleanAfterDays && (*input.autoCleanAfterDays < 1 || *input.autoCleanAfterDays > 36500))
        return invalid();
    if (input.targetAccountId && !localSettingsUUID(*input.targetAccountId)) return invalid();
    if (mode == "cloud" && (input.level != kLevelConversationArchive || !input.targetAccountId)) return invalid();
    return {};
}

}  // namespace nimbra::native
