// Upload privacy: the four levels that decide which local work data may ever
// leave the machine, and the rules that normalise and change one identity's
// choice. Pure values; storage is in upload_settings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// Level ids, lowest first.
inline constexpr std::string_view kLevelLocalOnly = "local-only";
inline constexpr std::string_view kLevelHistoryOverview = "history-overview";
inline constexpr std::string_view kLevelWorkContent = "work-content";
inline constexpr std::string_view kLevelConversationArchive = "conversation-archive";

// Most session ids a choice holds, and the longest one in UTF-16 code units.
inline constexpr std::size_t kMaxUploadSessions = 500;
inline constexpr std::size_t kMaxUploadSessionUnits = 512;

// One row of the level table.
struct UploadPrivacyLevel {
    std::string id;
    int64_t number = 0;
    std::string title;
    std::string titleEn;
    std::string description;
    bool defaultSelected = false;
    std::vector<std::string> dataTypes;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("id", &UploadPrivacyLevel::id),
        protocol::field("number", &UploadPrivacyLevel::number),
        protocol::field("title", &UploadPrivacyLevel::title),
        protocol::field("titleEn", &UploadPrivacyLevel::titleEn),
        protocol::field("description", &UploadPrivacyLevel::description),
        protocol::field("defaultSelected", &UploadPrivacyLevel::defaultSelected),
        protocol::field("dataTypes", &UploadPrivacyLevel::dataTypes),
    };
};

// The saved choice of one identity. The defaults are the choice of an
// identity that never chose: nothing leaves the machine.
struct UploadPrivacySettings {
    int64_t version = 1;
    int64_t revision = 0;
    std::string level{kLevelLocalOnly};
    bool includeFullConversations = false;
    std::vector<std::string> sessionIds;  // archive sessions whose full text may leave
    std::optional<std::string> updatedAt;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &UploadPrivacySettings::version),
        protocol::field("revision", &UploadPrivacySettings::revision),
        protocol::field("level", &UploadPrivacySettings::level),
        protocol::field("includeFullConversations", &UploadPrivacySettings::includeFullConversations),
        protocol::field("sessionIds", &UploadPrivacySettings::sessionIds),
        protocol::field("updatedAt", &UploadPrivacySettings::updatedAt),
    };
    bool operator==(const UploadPrivacySettings&) const = default;
};

// A requested change; an empty level keeps the current level, an absent
// sessionIds the current list.
struct UploadPrivacySelection {
    std::string level;
    std::optional<bool> includeFullConversations;
    std::optional<std::vector<std::string>> sessionIds;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("level", &UploadPrivacySelection::level, protocol::kOmitEmpty),
        protocol::field("includeFullConversations", &UploadPrivacySelection::includeFullConversations),
        protocol::field("sessionIds", &UploadPrivacySelection::sessionIds),
    };
};

// The level table, lowest level first; a new list on each call.
std::vector<UploadPrivacyLevel> UploadPrivacyLevels();

// Settings from any stored value (nothing, an object, a record); never fails.
// An unknown or missing level gives the whole default, whatever else the
// value holds; malformed members fall back one by one.
UploadPrivacySettings NormalizeUploadPrivacy(const protocol::Value* value);
UploadPrivacySettings NormalizeUploadPrivacy(const UploadPrivacySettings& settings);

// The settings after the selection, the only way a choice changes. A choice
// equal to the current one (session ids compared as a set) returns the
// current normalised settings unchanged, revision and updatedAt included;
// otherwise the revision goes up by one and updatedAt becomes changedAt (left
// out when empty). Refusals, all 409: upload_privacy_level_invalid,
// upload_privacy_session_scope_invalid,
// upload_privacy_conversation_level_required, upload_privacy_session_scope_required.
Result<UploadPrivacySettings> SelectUploadPrivacy(const UploadPrivacySettings& current,
                                                  const UploadPrivacySelection& selection, std::string_view changedAt);

// The data types the settings let leave the machine, in the fixed order
// history-metadata, environment-versions, work-summary, work-content,
// work-artifact, full-conversation.
std::vector<std::string> AllowedUploadDataTypes(const UploadPrivacySettings& settings);

}  // namespace nimbra::native
