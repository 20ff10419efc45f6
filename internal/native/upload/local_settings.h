// The combined local settings a person saves at once (upload level, local
// conversation archive, private-account copies) and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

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
        protocol::field("autoCleanAfterDays", &NativeLocalSettingsInput::autoCleanAfterDays, protocol::kNullable),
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

// Applies a combined change after the person accepted it under scope (an
// empty owner: native_connection_choice_required, 409). Journals it in the
// record local-settings:<endpoint>:<owner>:<choiceId> ({input, completed}),
// checks the target account in mode "cloud" before writing anything, then
// saves the archive capture settings, resolves the chosen sessions' archived
// ids, sets the upload level (full conversations of exactly those ids in mode
// "cloud"), records the archive sync choice, completes the record and wakes
// private sync once. A completed record with the same input answers at once;
// another input under the same choice id fails with
// local_settings_original_choice_changed (409). Nothing is rolled back: a
// failed step leaves the steps before it applied and the record incomplete,
// and the same save repeated runs every step again. Answers {saved: true}.
Result<protocol::Value> SaveLocalSettingsReviewed(Runtime& runtime, const Context& ctx,
                                                  const NativeLocalSettingsInput& input, const ChoiceScope& scope);

namespace testhooks {
// Called before the capture (1), privacy (2) and archive choice (3) steps of
// a combined save; a failure ends the save there.
inline Result<void> (*beforeLocalSettingsStep)(int step) = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
