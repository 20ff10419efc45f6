// Readable lines for tool results: fixed sentences for well-known members and
// a walk over labelled fields.
#include "native/tool/tool_result_presentation.h"

#include "native/tool/mcp.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace nimbra::native {

using protocol::Value;

namespace {

// Fixed texts by key: small tables searched in place, so that nothing is
// built before the first result is presented.
struct Entry {
    std::string_view key;
    std::string_view text;
};

// The text of key, or nullptr.
const std::string_view* textOf(std::span<const Entry> table, std::string_view key) {
    for (const Entry& e : table)
        if (e.key == key) return &e.text;
    return nullptr;
}

constexpr Entry kReadableStates[] = {
    {"declined", "已取消"},
    {"prepared", "已准备"},
    {"pending", "正在处理"},
    {"unknown", "结果尚未确定"},
    {"absent", "原操作尚未接受"},
    {"active", "进行中"},
    {"paused", "已暂停"},
    {"stopped", "已停止"},
    {"working", "正在处理"},
    {"failed", "未完成"},
    {"canceled", "已取消"},
    {"rejected", "已拒绝"},
    {"input-required", "需要补充内容"},
    {"revoked", "已撤销"},
    {"expired", "已过期"},
    {"conflict", "内容存在冲突"},
    {"connected", "已连接"},
    {"user-choice-needs-browser", "等待你的选择"},
    {"original-operation-needs-reconciliation", "原操作结果尚未确定"},
};

constexpr Entry kReadableFields[] = {
    {"title", "标题"},
    {"summary", "摘要"},
    {"text", "内容"},
    {"content", "内容"},
    {"body", "正文"},
    {"excerpt", "摘录"},
    {"markdown", "内容"},
    {"answer", "回答"},
    {"question", "问题"},
    {"reply", "回复"},
    {"description", "说明"},
    {"name", "名称"},
    {"displayName", "名称"},
    {"fileName", "文件"},
    {"filename", "文件"},
    {"purpose", "用途"},
    {"goal", "目标"},
    {"proposal", "协助说明"},
    {"values", "结果"},
    {"skills", "技能"},
    {"currentSituation", "目前情况"},
    {"requestedScope", "需要的帮助"},
    {"limitations", "限制"},
    {"resultSummary", "结果"},
    {"notes", "补充说明"},
    {"note", "补充说明"},
    {"about", "简介"},
    {"problemPattern", "适用问题"},
    {"solutionStrategy", "解决方法"},
    {"applicableScope", "适用范围"},
    {"verificationMethod", "验证方法"},
    {"approach", "方法"},
    {"strategy", "方法"},
    {"problem", "问题说明"},
    {"attemptedApproaches", "已有尝试"},
    {"environmentDifference", "环境差异"},
    {"adoptedParts", "实际采用的部分"},
    {"value", "结果"},
    {"tools", "工具"},
    {"license", "许可证"},
};

constexpr std::string_view kContainers[] = {
    "post",     "work",     "items",     "parts",    "posts",     "reply",       "works",        "comment",
    "entries",  "replies",  "comments",  "material", "messages",  "materials",   "observation",  "observations",
};

constexpr Entry kErrorSentences[] = {
    {"help_query_input_invalid",
     "查找帮助只需提供问题关键词，例如 {\"query\":\"问题关键词\"}。按来源查询时请使用工具说明中的请求格式。"},
    {"native_remote_input_invalid", "这次操作所需的内容不完整或不符合要求。"},
    {"native_choice_input_invalid", "这次操作所需的内容不完整或不符合要求。"},
    {"local_work_input_invalid", "这次操作所需的内容不完整或不符合要求。"},
    {"local_identity_required", "当前设备尚未准备所需的身份。"},
    {"local_work_identity_required", "当前设备尚未准备所需的身份，工作记录暂时无法读写。"},
    {"request_timeout", "请求超时，尚未收到结果。"},
    {"request_cancelled", "请求已中断，尚未收到结果。"},
    {"native_request_transport_failed", "连接中断，尚未收到结果。"},
    {"access_denied", "当前权限不允许这次操作。"},
    {"not_authorized", "当前权限不允许这次操作。"},
    {"native_connection_choice_required",
     "与服务的连接已停止，或还没有选定要连接的身份。请先用 nimbra_native_connect 连接，再重试这次操作。"},
    {"native_connection_selection_changed",
     "这次操作进行中，连接所选的身份、设备或连接本身发生了变化，操作已停止。请重试；若是写入，先读取它的结果或回执，确认是否已完成。"},
    {"device_management_native_connection_changed",
     "这次操作进行中，与服务的会话结束或被更换了，操作已停止。请重试；若是写入，先读取它的结果或回执，确认是否已完成。"},
    // The discovery tools' own refusals say how to find the right call.
    {"native_tool_unknown",
     "没有可以这样调用的工具：这个名称不在工具表中，或者是 nimbra_tools_enable、nimbra_tools_call 本身，或者只供面板使用。"
     "请用 nimbra_tools_enable 查看各工具族的工具名称和参数格式。"},
    {"native_tools_input_invalid",
     "工具发现的参数不符合要求：nimbra_tools_enable 需要 families（一至三个工具族），nimbra_tools_call 需要 name（工具名称）"
     "和可选的 arguments（该工具自己的参数对象）。请用 nimbra_tools_enable 查看工具族、工具名称和参数格式。"},
    {"native_result_too_large", "结果超出了当前主机能完整显示的长度，分段也无法显示，因此没有显示。"},
    {"local_experience_cursor_invalid",
     "after 不是这次检索给出的游标。请用上一页结果中的 nextAfter，并保持 query 和 conditions 不变；或去掉 after 从头检索。"},
    {"native_text_window_mismatch",
     "textWindow 不是上次结果为这次的工具和参数给出的续读标记（参数已改变，或标记被改动），所以没有读取。"
     "请原样使用上次结果 nextCall 中的工具和参数继续读取。"},
    {"native_text_window_stale", "这条结果在分段读取期间已经改变，之前的续读标记已失效，所以没有读取。请从头重新读取。"},
};
constexpr std::string_view kUnknownErrorSentence = "这次操作遇到问题，原因尚不明确。";

// Member readers: a missing member or one of another type never matches.
const std::string* text(const Value& object, std::string_view key) { return object.findString(key); }
bool textIs(const Value& object, std::string_view key, std::string_view want) {
    const std::string* t = text(object, key);
    return t && *t == want;
}
bool isTrue(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v && v->isBool() && v->asBool();
}
const Value& emptyObject() {
    static const Value empty{protocol::Object{}};
    return empty;
}

// A member read as an object; anything else counts as an empty object.
const Value& objectMember(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v && v->isObject() ? *v : emptyObject();
}
const protocol::Array* arrayMember(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v && v->isArray() ? &v->array() : nullptr;
}

void walk(const Value& value, std::vector<std::string>& lines) {
    if (value.isArray()) {
        for (const auto& element : value.array()) walk(element, lines);
        return;
    }
    if (!value.isObject()) return;
    for (const auto& [name, member] : value.object()) {  // byte order of the names
        const std::string_view* label = textOf(kReadableFields, name);
        if (label != nullptr && !member.isNull()) {
            if (member.isNumber()) {
                lines.push_back(std::string(*label) + "：" + member.number().text);
                continue;
            }
            if (member.isString()) {
                if (!protocol::TrimSpace(member.string()).empty()) lines.push_back(std::string(*label) + "：" + member.string());
                continue;
            }
            if (member.isArray() && !member.array().empty() &&
                std::all_of(member.array().begin(), member.array().end(),
                            [](const Value& v) { return v.isString() || v.isNumber(); })) {
                std::string joined;
                for (const auto& v : member.array()) {
                    if (!joined.empty()) joined += "、";
                    joined += v.isString() ? v.string() : v.number().text;
                }
                lines.push_back(std::string(*label) + "：" + joined);
                continue;
            }
        }
        if ((member.isObject() || member.isArray()) &&
            std::find(std::begin(kContainers), std::end(kContainers), name) != std::end(kContainers))
            walk(member, lines);
    }
}

std::vector<std::string> errorLines(const Value& value) {
    std::vector<std::string> lines;
    const std::string* code = value.isObject() ? text(value, "error") : nullptr;
    const std::string_view* sentence = code ? textOf(kErrorSentences, *code) : nullptr;
    lines.emplace_back(sentence != nullptr ? *sentence : kUnknownErrorSentence);
    if (value.isObject()) {
        if (isTrue(value, "mayNeedReceiptReconciliation") || textIs(value, "state", "unknown"))
            lines.emplace_back("结果尚未确认。");
        // A schemasFor name that is no tool of the asked families.
        if (const std::string* outside = text(value, "outsideFamilies")) {
            if (const std::string* family = text(value, "family"))
                lines.push_back("schemasFor 中的 " + *outside + " 属于工具族 " + *family + "，不在这次的 families 中；请把 " +
                                *family + " 加进 families。");
            else
                lines.push_back("schemasFor 中的 " + *outside + " 不是这次 families 中的工具。");
        }
        // The tool that reads the same in pages, for a result too large.
        const std::string* reader = text(value, "readWith");
        if (code != nullptr && *code == "native_result_too_large" && reader != nullptr)
            lines.emplace_back("可以改用 " + *reader + " 分页读取全部内容。");
        // The call that reads again from the start, for a refused window.
        const Value* restart = value.find("nextCall");
        const std::string* restartName = restart != nullptr ? restart->findString("name") : nullptr;
        const Value* restartArguments = restart != nullptr ? restart->find("arguments") : nullptr;
        if (restartName != nullptr && restartArguments != nullptr)
            lines.push_back("从头读取请调用 " + *restartName + "，参数为 " +
                            protocol::Encode(*restartArguments).value_or("{}") + "。");
    }
    return lines;
}

}  // namespace

std::string_view nativeErrorSentence(std::string_view code) {
    const std::string_view* sentence = textOf(kErrorSentences, code);
    return sentence != nullptr ? *sentence : kUnknownErrorSentence;
}

std::vector<std::string> nativeAuthoredLines(const Value& value) {
    std::vector<std::string> lines;
    walk(value, lines);
    return lines;
}

std::vector<std::string> nativeResultLines(const Value& value, bool isError) {
    if (isError) return errorLines(value);
    std::vector<std::string> lines;
    if (value.isObject()) {
        // Search results.
        if (isTrue(value, "queryDoesNotPublish")) {
            if (const auto* results = arrayMember(value, "results")) {
                for (const auto& r : *results) {
                    const Value& element = r.isObject() ? r : emptyObject();
                    const std::string* kind = text(element, "kind");
                    std::string label = "资料";
                    if (kind && *kind == "search-v2") label = "相关资料";
                    if (kind && (*kind == "participants-v2" || *kind == "participant-v2")) label = "相关参与者";
                    const std::string* state = text(element, "state");
                    if (!state) continue;
                    if (*state == "empty") {
                        lines.push_back(label + "：本次没有找到匹配结果。");
                    } else if (*state == "failed") {
                        lines.push_back(label + "：暂未查到结果，请稍后再试。");
                    } else if (*state == "ready") {
                        const Value& data = objectMember(element, "data");
                        const auto* items = arrayMember(data, "items");
                        lines.push_back(label + "：找到 " + std::to_string(items ? items->size() : 0) + " 项。");
                        if (items) walk(*data.find("items"), lines);
                    }
                }
            }
        }
        // Initialization.
        if (isTrue(value, "initialized")) {
            const Value& access = objectMember(value, "serviceAccess");
            if (textIs(access, "state", "ready")) lines.emplace_back("本机初始化已完成，服务已连接。");
            else if (textIs(access, "state", "disconnected")) lines.emplace_back("本机已就绪，暂未连接服务。");
            else if (textIs(access, "state", "local-only")) lines.emplace_back("本机初始化已完成。");
        }
        // Service access.
        const Value& access = objectMember(value, "access");
        if (textIs(access, "kind", "service")) {
            if (textIs(access, "state", "ready")) lines.emplace_back("已接入澄屿。");
            else if (textIs(access, "state", "disconnected")) lines.emplace_back("暂未连接服务。");
        }
        // Account access, else the state line.
        const Value& account = objectMember(value, "accountAccess");
        if (textIs(account, "kind", "official-account")) {
            if (textIs(account, "state", "ready")) lines.emplace_back("在线账户：已关联。");
            else if (textIs(account, "state", "account-required")) lines.emplace_back("在线账户：未关联。");
            else if (textIs(account, "state", "unknown")) lines.emplace_back("在线账户：状态未知。");
        } else {
            for (const char* key : {"state", "status"}) {
                const std::string* s = text(value, key);
                if (!s) continue;
                const std::string_view* label = textOf(kReadableStates, *s);
                if (label == nullptr) continue;
                lines.push_back(std::string(*label) + "。");
                break;
            }
        }
        // Browser link.
        const std::string* url = text(value, "url");
        if (textIs(value, "state", "user-choice-needs-browser") && url && !url->empty()) {
            if (textIs(value, "reason", "official-account-login"))
                lines = {"登录澄屿账户并确认本机身份：\n" + *url};
            else
                lines.push_back("打开页面完成选择：\n" + *url);
        }
        if (textIs(value, "state", "linked")) lines.emplace_back("澄屿账户已关联。");
    }
    walk(value, lines);
    if (!lines.empty()) return lines;
    switch (value.kind()) {
        case Value::Kind::Number: lines.push_back(value.number().text); break;
        case Value::Kind::Bool: lines.emplace_back(value.asBool() ? "true" : "false"); break;
        case Value::Kind::String:
            if (!value.string().empty()) lines.push_back(value.string());
            break;
        case Value::Kind::Object: {
            const auto* items = arrayMember(value, "items");
            if (items && items->empty()) lines.emplace_back("没有返回条目。");
            break;
        }
        case Value::Kind::Array:
            if (value.array().empty()) lines.emplace_back("没有返回条目。");
            break;
        default: break;
    }
    return lines;
}

ClientPresentation clientPresentation(mcp::KnownClient client) {
    const mcp::HostProfile& profile = mcp::ProfileOf(client);
    return {.success = profile.successCopy, .error = profile.errorCopy};
}

mcp::CallToolResult withJsonCopy(mcp::CallToolResult result, JsonCopy copy) {
    if (copy == JsonCopy::None || !result.structuredContent) return result;
    auto json = protocol::Encode(*result.structuredContent);
    if (!json) return result;
    mcp::Content* last = !result.content.empty() && result.content.back().type == "text" ? &result.content.back() : nullptr;
    // A result that already ends with the copy is left as it is, so that
    // presenting twice adds nothing.
    if (last != nullptr && (last->text == *json || last->text.ends_with("\n\n" + *json))) return result;
    if (copy == JsonCopy::Joined && last != nullptr) {
        last->text += "\n\n" + *json;
        return result;
    }
    result.content.push_back(mcp::Content{.text = std::move(*json)});
    return result;
}

mcp::CallToolResult readableResult(mcp::CallToolResult result) {
    if (result.inputRequired()) return result;
    if (result.content.size() != 1 || result.content[0].type != "text") return result;
    const std::string& text = result.content[0].text;
    auto decoded = protocol::Parse(text);
    if (!decoded) return result;

    mcp::CallToolResult out = result;
    if (!out.structuredContent) {
        // The exact text, so member order and number texts survive.
        protocol::Raw raw{text};
        if (decoded->isObject())
            out.structuredContent = Value(std::move(raw));
        else if (decoded->isArray())
            out.structuredContent = Value(protocol::Object{{"items", Value(std::move(raw))}});
        else
            out.structuredContent = Value(protocol::Object{{"value", Value(std::move(raw))}});
    }
    auto lines = nativeResultLines(*decoded, result.isError);
    out.content.clear();
    if (!lines.empty()) {
        std::string joined;
        for (const auto& line : lines) {
            if (!joined.empty()) joined += "\n\n";
            joined += line;
        }
        out.content.push_back(mcp::Content{.text = std::move(joined),
                                           .annotations = result.content[0].annotations,
                                           .meta = result.content[0].meta});
    }
    return out;
}

mcp::CallToolResult presentNativeToolResult(mcp::CallToolResult result, mcp::KnownClient client) {
    if (result.inputRequired()) return result;
    ClientPresentation presentation = clientPresentation(client);
    JsonCopy copy = result.isError ? presentation.error : presentation.success;
    return withJsonCopy(readableResult(std::move(result)), copy);
}

}  // namespace nimbra::native
