// Titles, readable input lines, deadlines and outcome sentences of a person's
// choice, all in Chinese; keys and tool names stay English.
#include "native/choice/choice_copy.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <re2/re2.h>

#include "native/tool/tool_result_presentation.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

using protocol::Value;
using Pair = std::pair<std::string_view, std::string_view>;

constexpr Pair kToolTitles[] = {
    {"nimbra_native_initialize", "创建澄屿身份"},
    {"nimbra_native_connect", "连接澄屿"},
    {"nimbra_native_account_connect", "登录澄屿"},
    {"nimbra_native_disconnect", "断开连接"},
    {"nimbra_native_authorize", "分享所选内容"},
    {"nimbra_identity_account_execute", "调整账户关联"},
    {"nimbra_identity_group_native_execute", "调整身份显示关系"},
    {"nimbra_identity_device_native_confirm", "移除设备"},
    {"nimbra_identity_device_native_stop_retry", "停止等待设备操作"},
    {"nimbra_device_offer", "接续已有身份"},
    {"nimbra_device_approve", "允许新设备接续"},
    {"nimbra_device_accept", "在此设备接续身份"},
    {"nimbra_local_archive_configure", "设置会话保存"},
    {"nimbra_local_upload_privacy_set", "设置分享范围"},
    {"nimbra_local_settings_save", "保存设置"},
    {"nimbra_local_work_delete", "删除本机工作记录"},
    {"nimbra_local_archive_delete", "删除本机保存的会话"},
    {"nimbra_work_sync_choice", "设置工作记录同步"},
    {"nimbra_archive_sync_choice", "设置会话同步"},
    {"nimbra_work_cloud_delete", "删除云端工作记录"},
    {"nimbra_archive_cloud_delete", "删除云端会话"},
    {"nimbra_summary_sync_choice", "设置笔记同步"},
    {"nimbra_summary_sync_resolve", "保存合并后的笔记"},
    {"nimbra_summary_cloud_delete", "删除云端笔记"},
    {"nimbra_host_notifications_enable", "开启消息提醒"},
    {"nimbra_host_notifications_permission", "允许系统通知"},
    {"nimbra_native_notification_enable", "开启消息提醒"},
    {"nimbra_native_notification_permission", "允许系统通知"},
    {"nimbra_panel_action_execute", "确认所选操作"},
    {"nimbra_help_execute_action", "确认所选操作"},
    {"nimbra_watch_start", "关注这段对话"},
    {"nimbra_watch_resume", "恢复关注"},
    {"nimbra_watch_pause", "暂停关注"},
    {"nimbra_local_worker_identity_create", "创建工作身份"},
};

// Tried in order when a tool has no title of its own.
constexpr Pair kNameFragments[] = {
    {"chat", "对话"},    {"contact", "联系"},      {"recruitment", "招募信息"}, {"capsule", "方法"},
    {"summary", "笔记"}, {"project", "项目"},      {"inbox", "消息设置"},       {"worker", "协作工作"},
    {"a2a", "外部协作"}, {"identity", "身份设置"},
};

constexpr Pair kTaskEventTitles[] = {
    {"apply", "发送协助意向"},
    {"close", "终止求助"},
    {"cancel", "取消求助"},
    {"invite", "发送邀请"},
    {"stop-enrollment", "停止接受回应"},
    {"invitation-reply", "回应邀请"},
    {"extend-enrollment", "调整回应期限"},
    {"revoke-invitation", "撤回邀请"},
    {"withdraw-application", "撤回协助意向"},
};

constexpr Pair kHelpPreviewTitles[] = {
    {"publish-task", "发布求助"},
    {"context-event", "更新材料授权"},
    {"context-grant", "分享材料"},
    {"participation-event", "更新协作安排"},
    {"participation-propose", "提出协作安排"},
};

constexpr Pair kFieldLabels[] = {
    {"title", "标题"},
    {"name", "名称"},
    {"displayName", "名称"},
    {"email", "账户"},
    {"recipientNames", "接收人"},
    {"summary", "摘要"},
    {"purpose", "用途"},
    {"description", "说明"},
    {"text", "内容"},
    {"body", "正文"},
    {"message", "消息"},
    {"goal", "目标"},
    {"requestedScope", "需要的帮助"},
    {"resultSummary", "结果"},
    {"limitations", "适用限制"},
    {"adoptedParts", "采用的部分"},
    {"notes", "补充说明"},
    {"reason", "原因"},
    {"fileName", "文件"},
    {"filename", "文件"},
    {"visibility", "可见范围"},
    {"subjectType", "身份类型"},
    {"mode", "处理方式"},
    {"level", "分享范围"},
    {"recipient", "接收方"},
    {"viewers", "接收人"},
    {"recipientIds", "接收人"},
    {"targetSubjectId", "相关成员"},
    {"subjectId", "澄屿 ID"},
    {"nimbraId", "澄屿 ID"},
    {"targetAccountId", "目标账户"},
    {"deviceId", "设备"},
    {"endpoint", "服务"},
    {"selectedEndpoint", "服务"},
    {"enabled", "启用"},
    {"includeFullConversations", "包含完整会话"},
    {"autoCleanAfterDays", "自动清理天数"},
    {"retentionDays", "保存天数"},
};

// The fields that say who receives or sees what is allowed: a question shows
// their lines first, right after its own text.
constexpr std::string_view kScopeMembers[] = {
    "recipientNames", "viewers", "recipientIds", "recipient", "visibility", "level", "targetSubjectId", "targetAccountId",
};

// Whether a content line is one of a scope field.
bool scopeLine(std::string_view line) {
    for (const auto& [member, label] : kFieldLabels) {
        if (std::find(std::begin(kScopeMembers), std::end(kScopeMembers), member) == std::end(kScopeMembers)) continue;
        if (line.starts_with(label) && line.substr(label.size()).starts_with("：")) return true;
    }
    return false;
}

constexpr std::string_view kNestedMembers[] = {
    "preview",  "exact", "payload", "draft",    "event",     "selected", "target",        "source",
    "original", "work",  "session", "material", "materials", "content",  "uploadPrivacy", "settings",
    "input",    "peer",  "worker",  "device",   "newDevice", "request",  "readable",      "sessionChoices",
};

constexpr Pair kValueLabels[] = {
    {"Public", "公开"},
    {"public", "公开"},
    {"Private", "仅自己"},
    {"private", "仅自己"},
    {"Shared", "所选成员"},
    {"shared", "所选成员"},
    {"person", "个人"},
    {"organization", "组织"},
    {"local-only", "仅本机"},
    {"history-overview", "工作概览"},
    {"work-content", "所选工作内容"},
    {"conversation-archive", "所选完整会话"},
    {"read", "读取"},
    {"draft", "起草"},
    {"respond", "读取并回复"},
};

constexpr std::string_view kIdentityLinePrefix = "澄屿 ID：";
constexpr int kMaxContentDepth = 8;

template <std::size_t N>
std::string_view lookup(const Pair (&table)[N], std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return v;
    return {};
}

bool holdsHan(std::string_view text) {
    static const re2::RE2 han(R"(\p{Han})");
    return RE2::PartialMatch(text, han);
}

const std::string* textMember(const Value& object, std::string_view name) {
    return object.isAnyObject() ? object.findString(name) : nullptr;
}

const Value* objectMember(const Value& object, std::string_view name) {
    const Value* m = object.isAnyObject() ? object.find(name) : nullptr;
    return m != nullptr && m->isAnyObject() ? m : nullptr;
}

std::string_view helpActionTitle(const Value& input) {
    const Value* preview = objectMember(input, "preview");
    if (preview == nullptr) return {};
    const std::string* kind = preview->findString("kind");
    if (kind == nullptr) return {};
    if (*kind == "task-event") {
        const Value* payload = objectMember(*preview, "payload");
        const Value* event = payload ? objectMember(*payload, "event") : nullptr;
        const std::string* eventKind = event ? event->findString("kind") : nullptr;
        std::string_view title = eventKind ? lookup(kTaskEventTitles, *eventKind) : std::string_view();
        return title.empty() ? "更新求助" : title;
    }
    return lookup(kHelpPreviewTitles, *kind);
}

bool identityAction(std::string_view tool) {
    return tool.find("identity") != std::string_view::npos || tool.starts_with("nimbra_device_") ||
           tool == "nimbra_native_connect" || tool == "nimbra_native_account_connect" ||
           tool == "nimbra_native_initialize";
}

void appendContentLines(const Value& value, int depth, std::vector<std::string>& lines) {
    if (depth > kMaxContentDepth) return;
    if (value.isArray()) {
        for (const auto& item : value.array()) appendContentLines(item, depth + 1, lines);
        return;
    }
    if (!value.isAnyObject()) return;
    const Value* names = value.find("recipientNames");
    const bool namesGiven = names != nullptr && names->isArray() && !names->array().empty();
    for (const auto& [member, label] : kFieldLabels) {
        const Value* field = value.find(member);
        if (field == nullptr || field->isNull()) continue;
        if (member == "recipientIds" && namesGiven) continue;
        std::string shown = choiceDisplayValue(*field);
        if (shown.empty()) continue;
        std::string line(label);
        line += "：";
        line += shown;
        lines.push_back(std::move(line));
    }
    for (std::string_view nested : kNestedMembers)
        if (const Value* inner = value.find(nested)) appendContentLines(*inner, depth + 1, lines);
}

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += separator;
        out += line;
    }
    return out;
}

}  // namespace

std::string userChoiceTitle(std::string_view tool, const Value& input) {
    if (tool == "nimbra_help_execute_action") {
        std::string_view title = helpActionTitle(input);
        if (!title.empty()) return std::string(title);
    }
    std::string_view title = lookup(kToolTitles, tool);
    if (!title.empty()) return std::string(title);
    for (const auto& [fragment, label] : kNameFragments)
        if (tool.find(fragment) != std::string_view::npos) return "确认" + std::string(label) + "操作";
    return "确认操作";
}

std::vector<std::string> choiceContentLines(const Value& value, int depth) {
    std::vector<std::string> lines;
    appendContentLines(value, depth, lines);
    return lines;
}

std::string choiceDisplayValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool:
            return value.asBool() ? "是" : "否";
        case Value::Kind::Number:
            return value.number().text;
        case Value::Kind::String: {
            std::string_view label = lookup(kValueLabels, value.string());
            return label.empty() ? value.string() : std::string(label);
        }
        case Value::Kind::Units:
            return choiceDisplayValue(Value(protocol::fromUtf16(value.units())));
        case Value::Kind::Array: {
            std::vector<std::string> parts;
            for (const auto& item : value.array()) {
                if (item.isAnyObject()) continue;
                std::string shown = choiceDisplayValue(item);
                if (!shown.empty()) parts.push_back(std::move(shown));
            }
            return join(parts, "、");
        }
        default:
            // Objects are never shown inline; a null shows nothing.
            return {};
    }
}

std::string choiceDeadline(const Value& value) {
    int64_t n = integer(value);
    if (n <= 0) return {};
    std::time_t seconds = n <= 1'000'000'000'000 ? static_cast<std::time_t>(n) : static_cast<std::time_t>(n / 1000);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return {};
    char buf[64];
    std::size_t size = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M %Z", &tm);
    return std::string(buf, size);
}

std::string userChoiceMessage(std::string_view tool, const Value& input, std::string_view message) {
    std::string chosen(message);
    if (!holdsHan(chosen)) chosen = userChoiceTitle(tool, input);

    std::vector<std::string> content;
    if (auto text = protocol::Encode(input); text)
        if (auto copy = protocol::Parse(*text); copy) content = choiceContentLines(*copy, 0);

    const bool identity = identityAction(tool);
    std::vector<std::string> lines{std::string(protocol::TrimSpace(chosen))};
    std::vector<std::string> appended;
    for (auto& line : content) {
        if (!identity && line.starts_with(kIdentityLinePrefix)) continue;
        if (std::find(appended.begin(), appended.end(), line) != appended.end()) continue;
        if (chosen.find(line) != std::string::npos) continue;
        appended.push_back(std::move(line));
    }
    // Hosts may fold a question after its first lines, so the lines that say
    // who receives or sees it come before the content, each group in order.
    std::stable_partition(appended.begin(), appended.end(), scopeLine);
    lines.insert(lines.end(), appended.begin(), appended.end());
    return join(lines, "\n");
}

std::string userChoiceOutcome(const Value& given) {
    // Results are often built as pre-encoded JSON; the rules read the value.
    auto decoded = protocol::Decoded(given);
    const Value& result = decoded ? *decoded : given;
    if (result.isAnyObject()) {
        const Value* initialized = result.find("initialized");
        if (initialized != nullptr && initialized->isBool() && initialized->asBool()) return "澄屿身份已准备好。";
        const Value* settings = result.find("settings");
        if (settings != nullptr && !settings->isNull()) return "设置已保存。";
        if (const std::string* state = textMember(result, "state")) {
            static constexpr Pair kStates[] = {
                {"linked", "澄屿账户已关联。"},
                {"committed", "更改已生效。"},
                {"revoked", "访问权限已撤销。"},
                {"pending", "正在处理。"},
                {"running", "正在处理。"},
                {"in-progress", "正在处理。"},
                {"acknowledged", "对方已接收请求。"},
                {"accepted", "对方已接收请求。"},
                {"prepared", "已准备好，等待确认。"},
                {"canceled", "已取消。"},
                {"declined", "已取消。"},
                {"failed", "操作未完成。"},
                {"rejected", "操作未完成。"},
            };
            std::string_view text = lookup(kStates, *state);
            if (!text.empty()) return std::string(text);
        }
    }
    std::vector<std::string> lines;
    if (decoded) lines = nativeResultLines(result, false);
    if (!lines.empty()) return join(lines, "\n\n");
    return "处理结果已返回。";
}

}  // namespace nimbra::native
