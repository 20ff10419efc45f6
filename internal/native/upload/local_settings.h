// The combined local settings a person saves at once (upload level, local
// conversation archive, private-account copies) and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "protocol/json.h"

namespace nimbra::native {

// The native record family of a combined settings save: the prefix, then
// endpoint, ":", owner, ":" and the choice id. Its value is {input, completed}.
inline constexpr std::string_view kLocalSettingsRecordPrefix = "local-settings:";

// The combined local settings the person chose.
struct NativeLocalSettingsInput {
    std::string choiceId;
    std::optional<std::string> nimbraId;
    std::string level;
    std::string conversationMode;
    std::vector<ArchiveSession> sessions;
    std::optional<std::string> targetAccountId;
    std::optional<int64_t> autoCleanAfterDays;
    std::vector<std::string> restoreArchiveSessionIds;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("choiceId", &NativeLocalSettingsInput::choiceId),
        protocol::field("nimbraId", &NativeLocalSettingsInput::nimbraId),
        protocol::field("level", &NativeLocalSettingsInput::level),
        protocol::field("conversationMode", &NativeLocalSettingsInput::conversationMode),
        protocol::field("sessions", &NativeLocalSettingsInput::sessions),
        protocol::field("targetAccountId", &NativeLocalSettingsInput::targetAccountId),
        protocol::field("autoCleanAfterDays", &NativeLocalSettingsInput::autoCleanAfterDays),
        protocol::field("restoreArchiveSessionIds", &NativeLocalSettingsInput::restoreArchiveSessionIds),
    };
};

// Whether text is a UUID in its 36-character hyphenated form, either case.
bool localSettingsUUID(std::string_view text);

// local_settings_invalid (409) unless: choiceId a UUID; a known level; mode
// "off", "local" or "cloud"; at most 500 sessions, at least one unless the
// mode is "off", each host and session id 1 to 512 UTF-16 code units; at
// most 500 restore ids, each a UUID; autoCleanAfterDays absent or 1..36500;
// targetAccountId, when given, a UUID; "cloud" only at level
// "conversation-archive" with a target account.
Result<void> validateNativeLocalSettings(const NativeLocalSettingsInput& input);

}  // namespace nimbra::native
