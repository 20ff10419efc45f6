// The first lines that the chat, room-watch and consent tools compose for a
// person's choice; the gate completes them with the input's readable lines.
#include "native/choice/choice_presentation.h"

#include <utility>
#include <vector>

#include "native/choice/choice_copy.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

using protocol::Value;
using Pair = std::pair<std::string_view, std::string_view>;

template <std::size_t N>
std::string_view lookup(const Pair (&table)[N], const std::string* key) {
    if (key == nullptr) return {};
    for (const auto& [k, v] : table)
        if (k == *key) return v;
    return {};
}

const std::string* text(const Value& object, std::string_view name) {
    return object.isAnyObject() ? object.findString(name) : nullptr;
}

const Value* member(const Value& object, std::string_view name) {
    return object.isAnyObject() ? object.find(name) : nullptr;
}

bool nonEmpty(const std::string* s) {
    return s != nullptr && !s->empty();
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

void addDeadline(std::vector<std::string>& lines, const Value& input) {
    const Value* expires = member(input, "expiresAt");
    std::string deadline = expires ? choiceDeadline(*expires) : std::string();
    if (!deadline.empty()) lines.push_back("有效至：" + deadline);
}

constexpr Pair kVoteChoices[] = {{"approve", "同意"}, {"reject", "反对"}, {"cancel", "撤回选择"}};

constexpr Pair kProposalActions[] = {
    {"invite", "邀请成员"},
    {"remove", "移除成员"},
    {"retention", "调整消息保存时间"},
    {"become-owner", "成为负责人"},
    {"transfer-owner", "转交负责人"},
    {"persistent", "调整房间保留设置"},
    {"dissolve", "解散房间"},
    {"join-rule", "调整加入规则"},
    {"appoint-admin", "指定管理员"},
    {"revoke-admin", "撤销管理员"},
    {"successor-owner", "指定接续负责人"},
};

constexpr Pair kJoinModes[] = {
    {"approval-required", "申请后批准"},
    {"member-invite", "成员邀请"},
    {"manager-invite", "管理员邀请"},
    {"open", "开放加入"},
};

constexpr Pair kAgentModes[] = {
    {"read", "读取消息"},
    {"draft", "读取消息和起草回复"},
    {"respond", "读取消息并发送回复"},
};

constexpr Pair kWatchFirstLines[] = {
    {"nimbra_watch_start", "开始关注这段对话"},
    {"nimbra_watch_host_activate", "让你的 AI 继续已授权的关注"},
    {"nimbra_watch_pause", "暂停关注，并撤销这次关注使用的回复权限"},
    {"nimbra_watch_resume", "按本次选择恢复关注"},
};

constexpr Pair kVisibilities[] = {{"Public", "公开"}, {"Shared", "仅所选接收人"}, {"Private", "仅自己"}};

constexpr Pair kConsentActions[] = {
    {"hub.publish", "发布站点资料"},
    {"qualification.request", "提交资质申请"},
    {"configuration.publish", "发布配置信息"},
    {"ci.observe", "提交构建验证资料"},
    {"proof.publish", "发布证明"},
    {"case.teaser.publish", "发布工作简介"},
    {"history.query", "授权读取履历"},
    {"profile.publish", "发布个人资料"},
    {"project.write", "保存项目资料"},
    {"contact.write", "提交联系内容"},
    {"recruitment.write", "保存招募信息"},
    {"contribution.publish", "发布贡献记录"},
    {"experience.submit", "提交使用经历"},
    {"qualification.compute", "计算资质"},
    {"qualification.source-permission", "调整资质资料权限"},
    {"context.grant", "分享所选材料"},
    {"evidence.submit", "提交证据"},
    {"outcome.material", "提交结果材料"},
    {"assistance.publish", "发布求助"},
    {"task.owner-read", "授权读取任务"},
    {"comment.publish", "发布评论"},
    {"moderation.publish", "提交治理信息"},
    {"capsule.publish", "发布方法"},
    {"capsule.use", "记录方法使用"},
    {"capsule.permission", "调整方法访问范围"},
    {"builder.publish", "发布建设者资料"},
    {"forum.post.publish", "发布帖子"},
    {"forum.reply.publish", "发布回复"},
    {"forum.withdraw", "撤回社区内容"},
    {"forum.report.publish", "提交举报"},
    {"forum.report.event", "更新举报处理"},
    {"forum.governance.resolve", "处理社区治理事项"},
    {"forum.section.write", "保存社区栏目"},
    {"forum.section.classify", "调整社区内容分类"},
};

constexpr Pair kPayloadLabels[] = {
    {"title", "标题"}, {"purpose", "用途"}, {"summary", "摘要"},
    {"text", "正文"},  {"body", "正文"},    {"description", "说明"},
};

// A positive whole number, or nothing.
std::optional<int64_t> positiveInteger(const Value* value) {
    if (value == nullptr || !value->isNumber()) return std::nullopt;
    int64_t n = integer(*value);
    if (n <= 0 || std::to_string(n) != value->number().text) return std::nullopt;
    return n;
}

}  // namespace

std::string chatChoiceMessage(std::string_view tool, const Value& input, const Value& room) {
    std::string title;
    if (nonEmpty(text(room, "title")))
        title = *text(room, "title");
    else if (const std::string* own = text(input, "title"))
        title = *own;

    std::vector<std::string> lines;
    if (tool == "nimbra_chat_vote") {
        lines.push_back("对房间提议作出选择");
        lines.push_back("你的选择：" + std::string(lookup(kVoteChoices, text(input, "choice"))));
    } else if (tool == "nimbra_chat_leave") {
        lines.push_back("退出这段对话");
    } else if (tool == "nimbra_chat_create") {
        lines.push_back("创建对话");
    } else if (tool == "nimbra_chat_propose") {
        lines.push_back("发起提议：" + std::string(lookup(kProposalActions, text(input, "action"))));
        if (auto days = positiveInteger(member(input, "retentionDays")))
            lines.push_back("消息保存 " + std::to_string(*days) + " 天");
        const Value* rule = member(input, "joinRule");
        if (const std::string* mode = rule ? text(*rule, "mode") : nullptr; nonEmpty(mode))
            lines.push_back("加入方式：" + std::string(lookup(kJoinModes, mode)));
        if (const Value* persistent = member(input, "persistent"); persistent && persistent->isBool())
            lines.push_back(persistent->asBool() ? "保留此房间" : "按普通期限保留此房间");
        if (const std::string* target = text(input, "targetSubjectId"); nonEmpty(target))
            lines.push_back("相关成员：" + *target);
    } else if (tool == "nimbra_chat_agent_grant") {
        lines.push_back("允许你的 AI 在这段对话中" + std::string(lookup(kAgentModes, text(input, "mode"))));
        if (const Value* primary = member(input, "primaryResponder"); primary && primary->isBool() && primary->asBool())
            lines.push_back("由这个 AI 优先回复");
    } else if (tool == "nimbra_chat_accept_invitation") {
        const Value* accept = member(input, "accept");
        lines.push_back(accept && accept->isBool() && accept->asBool() ? "接受房间邀请" : "谢绝房间邀请");
    }
    if (!title.empty()) lines.push_back("对话：" + title);
    addDeadline(lines, input);
    return join(lines);
}

std::string watchChoiceMessage(std::string_view tool, const Value& input, const Value& watch, const Value& room) {
    std::vector<std::string> lines;
    std::string first;
    for (const auto& [name, line] : kWatchFirstLines)
        if (name == tool) first = line;
    lines.push_back(std::move(first));
    if (const std::string* title = text(room, "title"); nonEmpty(title)) lines.push_back("对话：" + *title);
    const std::string* purpose = text(input, "purpose");
    if (!nonEmpty(purpose)) purpose = text(watch, "purpose");
    if (nonEmpty(purpose)) lines.push_back("关注内容：" + *purpose);
    addDeadline(lines, input);
    return join(lines);
}

std::string authorizationChoiceMessage(const Value& input, const Value& payload) {
    std::vector<std::string> lines{std::string(lookup(kConsentActions, text(input, "action")))};
    std::string_view visibility = lookup(kVisibilities, text(input, "visibility"));
    if (!visibility.empty()) lines.push_back("可见范围：" + std::string(visibility));
    if (const Value* viewers = member(input, "viewers"); viewers && viewers->isArray() && !viewers->array().empty()) {
        std::string names;
        bool allText = true;
        for (const auto& viewer : viewers->array()) {
            if (!viewer.isString()) {
                allText = false;
                break;
            }
            if (!names.empty()) names += "、";
            names += viewer.string();
        }
        if (allText) lines.push_back("接收人：" + names);
    }
    for (const auto& [name, label] : kPayloadLabels)
        if (const std::string* value = text(payload, name); nonEmpty(value))
            lines.push_back(std::string(label) + "：" + *value);
    addDeadline(lines, input);
    return join(lines);
}

}  // namespace nimbra::native
