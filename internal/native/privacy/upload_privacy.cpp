// The level table and the normalisation, selection and allowed data types of
// an upload privacy choice.
#include "native/privacy/upload_privacy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "jstext/jstext.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kLevelIds[] = {kLevelLocalOnly, kLevelHistoryOverview, kLevelWorkContent,
                                          kLevelConversationArchive};

bool knownLevel(std::string_view level) {
    return std::find(std::begin(kLevelIds), std::end(kLevelIds), level) != std::end(kLevelIds);
}

// A whole JSON number from 0 to 2^53 - 1, however it is written (3.0, 1e3).
std::optional<int64_t> safeRevision(const Value* value) {
    if (value == nullptr || !value->isNumber()) return std::nullopt;
    const std::string& text = value->number().text;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(d) || d < 0 || d > 9007199254740991.0 || std::floor(d) != d)
        return std::nullopt;
    return static_cast<int64_t>(d);
}

std::string textOf(const Value& value) {
    if (value.isString()) return value.string();
    if (value.isUnits()) return protocol::fromUtf16(value.units());
    return {};
}

std::string trimmed(std::string_view text) {
    return jstext::From(text).Trim().Decoded();
}

fault::Error refusal(std::string code) {
    return fault::Error(std::move(code), 409);
}

}  // namespace

std::vector<UploadPrivacyLevel> UploadPrivacyLevels() {
    auto types = [](std::string_view level) {
        UploadPrivacySettings settings;
        settings.level = std::string(level);
        return AllowedUploadDataTypes(settings);
    };
    return {
        {std::string(kLevelLocalOnly), 1, "只存本机", "Local only", "不允许上传本地工作资料。", true,
         types(kLevelLocalOnly)},
        {std::string(kLevelHistoryOverview), 2, "履历概况", "History overview",
         "只允许所选工作类型、角色、时间、结果状态及来源标识和主要模型工具版本；不含任务正文、过程摘要、项目客户名或路"
         "径。",
         false, types(kLevelHistoryOverview)},
        {std::string(kLevelWorkContent), 3, "选定工作内容", "Selected work content",
         "另允许所选工作的具体说明、过程摘要和选定材料，不包含完整会话。", false, types(kLevelWorkContent)},
        {std::string(kLevelConversationArchive), 4, "完整会话可选", "Optional conversation archive",
         "完整会话仍默认排除；另行启用并选定会话后才允许该范围，凭据始终排除。", false,
         types(kLevelConversationArchive)},
    };
}

UploadPrivacySettings NormalizeUploadPrivacy(const Value* value) {
    UploadPrivacySettings out;
    std::optional<Value> object;
    if (value != nullptr) object = ObjectOrNone(*value);
    if (!object) return out;
    const Value* level = object->find("level");
    if (level == nullptr || !level->isString() || !knownLevel(level->string())) return out;
    out.level = level->string();
    out.revision = safeRevision(object->find("revision")).value_or(0);

    if (const Value* ids = object->find("sessionIds"); ids != nullptr && ids->isArray()) {
        for (const Value& item : ids->array()) {
            if (!item.isString() && !item.isUnits()) continue;
            const std::string raw = textOf(item);
            if (protocol::TextLength(raw) > kMaxUploadSessionUnits) continue;
            std::string id = trimmed(raw);
            if (id.empty() || std::find(out.sessionIds.begin(), out.sessionIds.end(), id) != out.sessionIds.end())
                continue;
            if (out.sessionIds.size() >= kMaxUploadSessions) break;
            out.sessionIds.push_back(std::move(id));
        }
    }
    const Value* include = object->find("includeFullConversations");
    out.includeFullConversations = out.level == kLevelConversationArchive && include != nullptr && include->isBool() &&
                                   include->asBool() && !out.sessionIds.empty();
    if (!out.includeFullConversations) out.sessionIds.clear();
    if (const Value* updated = object->find("updatedAt"); updated != nullptr && updated->isString())
        out.updatedAt = updated->string();
    return out;
}

UploadPrivacySettings NormalizeUploadPrivacy(const UploadPrivacySettings& settings) {
    auto value = protocol::ToValue(settings);
    return NormalizeUploadPrivacy(value ? &*value : nullptr);
}

Result<UploadPrivacySettings> SelectUploadPrivacy(const UploadPrivacySettings& current,
                                                  const UploadPrivacySelection& selection, std::string_view changedAt) {
    const UploadPrivacySettings now = NormalizeUploadPrivacy(current);
    const std::string level = selection.level.empty() ? now.level : selection.level;
    if (!knownLevel(level)) return refusal("upload_privacy_level_invalid");

    std::vector<std::string> ids = now.sessionIds;
    if (selection.sessionIds) {
        if (selection.sessionIds->size() > kMaxUploadSessions) return refusal("upload_privacy_session_scope_invalid");
        ids.clear();
        for (const auto& raw : *selection.sessionIds) {
            if (protocol::TextLength(raw) > kMaxUploadSessionUnits)
                return refusal("upload_privacy_session_scope_invalid");
            std::string id = trimmed(raw);
            if (id.empty()) return refusal("upload_privacy_session_scope_invalid");
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
        }
    }

    bool include = level == now.level ? now.includeFullConversations : false;
    if (selection.includeFullConversations) {
        include = *selection.includeFullConversations;
        if (include && level != kLevelConversationArchive) return refusal("upload_privacy_conversation_level_required");
    }
    if (level != kLevelConversationArchive) include = false;
    if (!include) ids.clear();
    if (include && ids.empty()) return refusal("upload_privacy_session_scope_required");

    // The ids are distinct on both sides, so equal sets are equal multisets.
    if (level == now.level && include == now.includeFullConversations &&
        std::set<std::string>(ids.begin(), ids.end()) ==
            std::set<std::string>(now.sessionIds.begin(), now.sessionIds.end()))
        return now;

    UploadPrivacySettings next;
    next.revision = now.revision + 1;
    next.level = level;
    next.includeFullConversations = include;
    next.sessionIds = std::move(ids);
    if (!changedAt.empty()) next.updatedAt = std::string(changedAt);
    return next;
}

std::vector<std::string> AllowedUploadDataTypes(const UploadPrivacySettings& settings) {
    const UploadPrivacySettings s = NormalizeUploadPrivacy(settings);
    std::vector<std::string> out;
    if (s.level == kLevelLocalOnly) return out;
    out = {"history-metadata", "environment-versions"};
    if (s.level == kLevelWorkContent || s.level == kLevelConversationArchive)
        out.insert(out.end(), {"work-summary", "work-content", "work-artifact"});
    if (s.includeFullConversations) out.push_back("full-conversation");
    return out;
}

}  // namespace nimbra::native
