// The review texts of the six reviewed writes: level, account, the works or
// archived conversations concerned (titles, hosts, counts, times and ids,
// never their text) and what stays untouched.
#include "native/uploadtools/upload_review.h"

#include <array>

#include "native/archive/archive_read.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_database.h"
#include "native/upload/upload_lifecycle.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::array<std::string_view, 6> kReviewed = {
    "nimbra_local_upload_privacy_set", "nimbra_local_settings_save", "nimbra_work_sync_choice",
    "nimbra_archive_sync_choice",      "nimbra_work_cloud_delete",   "nimbra_archive_cloud_delete",
};

std::string_view levelText(std::string_view level) {
    if (level == "local-only") return "仅本机，不允许上传";
    if (level == "history-overview") return "履历概况：上传概况与主要环境，不上传工作正文";
    if (level == "work-content") return "工作内容：可上传所选工作的正文及概况";
    if (level == "conversation-archive") return "原会话：可另选允许上传的完整会话";
    return "";
}

std::string_view modeText(std::string_view mode) {
    if (mode == "off") return "不另存后续原会话";
    if (mode == "local") return "仅保存在本机";
    if (mode == "cloud") return "保存在本机与所选本人账户";
    return "";
}

std::string_view cloudText(std::string_view state) {
    if (state == "stored" || state == "ready") return "已保存";
    if (state == "uploading") return "保存中";
    if (state == "deleted") return "已删除";
    if (state == "absent") return "未找到";
    if (state == "expired") return "已到期";
    return "暂不可确定";
}

std::string textOf(const Value* object, std::string_view key) {
    if (object == nullptr || !object->isAnyObject()) return "";
    const std::string* v = object->findString(key);
    return v ? *v : "";
}

bool flagOf(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

std::vector<std::string> idsOf(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    if (v == nullptr || !v->isArray()) return {};
    std::vector<std::string> ids;
    for (const Value& item : v->array()) {
        if (!item.isString()) return {};
        ids.push_back(item.string());
    }
    return ids;
}

std::string listParagraph(std::string_view heading, const std::vector<std::string>& items) {
    std::string out(heading);
    out += "：\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += "\n";
        out += items[i];
    }
    return out;
}

// Reads that never fail the text: a failure gives none.
std::optional<Value> workOf(const Context& ctx, const Store& store, WorkQuery query) {
    query.limit = 1;
    auto got = WorkGet(ctx, store, std::move(query));
    if (!got || !got->isAnyObject()) return std::nullopt;
    const Value* work = got->find("work");
    if (work == nullptr || !work->isAnyObject()) return std::nullopt;
    return *work;
}

class reviewText {
public:
    reviewText(const Context& ctx, Runtime& runtime, const ChoiceScope& scope)
        : ctx_(ctx), runtime_(runtime), store_(runtime.store()), scope_(scope) {}

    std::string workItem(std::size_t n, const std::string& workId) {
        std::string label = "第 " + std::to_string(n) + " 项工作（当前无法读取标题）";
        if (auto work = workOf(ctx_, store_, WorkQuery{.nimbraId = scope_.Owner, .workId = workId})) {
            std::string title = textOf(&*work, "title");
            if (!title.empty()) {
                label = title;
                if (std::string host = textOf(&*work, "host"); !host.empty()) label += " · " + host;
                if (std::string at = textOf(&*work, "updatedAt"); !at.empty()) label += " · " + at;
            }
        }
        return "• " + label + " · 工作标识：" + workId;
    }

    std::string archiveItem(std::size_t n, const std::string& id) {
        std::string label = "第 " + std::to_string(n) + " 份原会话（当前无法读取摘要）";
        auto described = ArchiveDescribe(ctx_, store_, ArchiveQuery{.nimbraId = scope_.Owner, .archiveSessionId = id});
        if (described && described->isAnyObject()) {
            const Value& d = *described;
            const std::string host = textOf(&d, "host");
            const Value* count = d.find("messageCount");
            const int64_t messages = count != nullptr && count->isNumber() ? integer(*count) : 0;
            const std::string base = host + " · " + std::to_string(messages) + " 条消息";
            label = base;
            auto work = workOf(ctx_, store_,
                               WorkQuery{.nimbraId = scope_.Owner, .host = host, .sessionId = textOf(&d, "sessionId")});
            if (work) {
                if (std::string title = textOf(&*work, "title"); !title.empty()) label = title + " · " + base;
            }
            if (std::string at = textOf(&d, "updatedAt"); !at.empty()) label += " · " + at;
        }
        return "• " + label + " · 原件标识：" + id;
    }

    std::string sessionItem(std::size_t n, const Value& element) {
        const std::string host = textOf(&element, "host");
        const std::string session = textOf(&element, "sessionId");
        std::string label = "第 " + std::to_string(n) + " 项会话（" + host + "）";
        if (auto work = workOf(ctx_, store_, WorkQuery{.nimbraId = scope_.Owner, .host = host, .sessionId = session}))
            if (std::string title = textOf(&*work, "title"); !title.empty()) label = title + " · " + host;
        return "• " + label + " · 会话标识：" + session;
    }

    std::string account(const std::string& id) {
        std::string label = "账户标识：" + id;
        auto answer = runtime_.Call(ctx_, kSyncAccountsPath, Value(protocol::Object{}),
                                    ConnectionCallOptions{.ExpectedScope = scope_});
        if (!answer || textOf(&*answer, "subjectId") != scope_.Owner) return label;
        const Value* accounts = answer->find("accounts");
        if (accounts == nullptr || !accounts->isArray()) return label;
        for (const Value& account : accounts->array()) {
            if (textOf(&account, "accountId") != id || textOf(&account, "endpoint") != runtime_.config().endpoint)
                continue;
            const std::string name = textOf(&account, "displayName");
            const std::string uid = textOf(&account, "uid");
            if (!name.empty() && !uid.empty()) return name + "（" + uid + "）";
            if (!name.empty()) return name + "（账户标识：" + id + "）";
            if (!uid.empty()) return uid;
            return label;
        }
        return label;
    }

private:
    const Context& ctx_;
    Runtime& runtime_;
    const Store& store_;
    const ChoiceScope& scope_;
};

// The privacy input as the settings will be after the change.
Result<void> privacyAsSaved(const Context& ctx, const Store& store, const ChoiceScope& scope, Value& input) {
    protocol::Object requested;
    for (std::string_view key : {"level", "includeFullConversations", "sessionIds"})
        if (const Value* v = input.find(key)) requested.insert_or_assign(std::string(key), *v);
    UploadPrivacySelection selection;
    TRY(protocol::FromValue(Value(std::move(requested)), selection));
    auto reading = TRY(ReadUploadPrivacy(ctx, store, scope));
    if (reading.owner != scope.Owner) return fail("local_identity_changed", 409);
    UploadPrivacySettings next = TRY(SelectUploadPrivacy(reading.settings, selection, ""));
    protocol::Array ids;
    for (const std::string& id : next.sessionIds) ids.emplace_back(id);
    auto set = [&](std::string key, Value value) {
        if (input.isOrdered())
            input.ordered().set(std::move(key), std::move(value));
        else
            input.object().insert_or_assign(std::move(key), std::move(value));
    };
    set("level", next.level);
    set("includeFullConversations", next.includeFullConversations);
    set("sessionIds", Value(std::move(ids)));
    return {};
}

}  // namespace

bool uploadReviewHandled(std::string_view tool) {
    return std::find(kReviewed.begin(), kReviewed.end(), tool) != kReviewed.end();
}

Result<std::string> uploadReviewMessage(const Context& ctx, Runtime& runtime, std::string_view tool, const Value& given,
                                        const std::optional<Value>& cloudStatus,
                                        const std::optional<ChoiceScope>& expected) {
    if (!uploadReviewHandled(tool)) return std::string();
    Value input = TRY(protocol::Decoded(given));
    if (!input.isAnyObject()) input = Value(protocol::Object{});
    const Store& store = runtime.store();
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store));
    if (expected && *expected != scope) return fail("native_connection_selection_changed", 409);
    if (std::string named = textOf(&input, "nimbraId"); !named.empty() && named != scope.Owner)
        return fail("local_identity_changed", 409);
    if (tool == "nimbra_local_upload_privacy_set") TRY(privacyAsSaved(ctx, store, scope, input));

    reviewText text(ctx, runtime, scope);
    std::vector<std::string> paragraphs;
    if (std::string level = textOf(&input, "level"); !level.empty())
        paragraphs.push_back("允许上传的类型：" + std::string(levelText(level)));
    if (std::string target = textOf(&input, "targetAccountId"); !target.empty())
        paragraphs.push_back("目标账户：" + text.account(target));
    else if (tool == "nimbra_work_sync_choice" || tool == "nimbra_archive_sync_choice" ||
             (tool == "nimbra_local_settings_save" && textOf(&input, "conversationMode") == "cloud"))
        paragraphs.emplace_back("目标账户：未选择");

    auto archiveList = [&](std::string_view heading, const std::vector<std::string>& ids) {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < ids.size(); ++i) items.push_back(text.archiveItem(i + 1, ids[i]));
        paragraphs.push_back(listParagraph(heading, items));
    };
    auto workList = [&](std::string_view heading, const std::vector<std::string>& ids) {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < ids.size(); ++i) items.push_back(text.workItem(i + 1, ids[i]));
        paragraphs.push_back(listParagraph(heading, items));
    };

    if (tool == "nimbra_local_upload_privacy_set") {
        if (flagOf(input, "includeFullConversations")) {
            paragraphs.emplace_back("完整会话：仅允许上传以下所选会话");
            const std::vector<std::string> ids = idsOf(input, "sessionIds");
            if (ids.empty())
                paragraphs.emplace_back("没有选定原会话。");
            else
                archiveList("所选会话", ids);
        } else {
            paragraphs.emplace_back("完整会话：不允许上传");
        }
        paragraphs.emplace_back("这里只保存允许上传的类型和范围，不启动上传；不改变公开查询。");
    } else if (tool == "nimbra_local_settings_save") {
        paragraphs.push_back("原会话保存：" + std::string(modeText(textOf(&input, "conversationMode"))));
        std::vector<std::string> items;
        if (const Value* sessions = input.find("sessions"); sessions != nullptr && sessions->isArray())
            for (const Value& element : sessions->array()) items.push_back(text.sessionItem(items.size() + 1, element));
        if (items.empty())
            paragraphs.emplace_back("没有选定原会话。");
        else
            paragraphs.push_back(listParagraph("所选会话", items));
        const Value* days = input.find("autoCleanAfterDays");
        if (days != nullptr && !days->isNull()) {
            std::string plain = days->isNumber()   ? days->number().text
                                : days->isString() ? days->string()
                                                   : protocol::Encode(*days).value_or("");
            paragraphs.push_back("自动清理：超过 " + plain + " 天的本机捕获原件；保存时会执行到期清理。");
        } else {
            paragraphs.emplace_back("自动清理：不启用。");
        }
        if (auto restore = idsOf(input, "restoreArchiveSessionIds"); !restore.empty())
            archiveList("重新保存此前删除的云端原会话", restore);
        paragraphs.emplace_back("宿主自己的原会话不因这项选择被删除。");
    } else if (tool == "nimbra_work_sync_choice") {
        paragraphs.emplace_back(flagOf(input, "enabled") ? "履历保存到账户：开启" : "履历保存到账户：关闭");
        if (auto ids = idsOf(input, "workIds"); ids.empty())
            paragraphs.emplace_back("没有选定现有工作。");
        else
            workList("所选工作", ids);
        paragraphs.emplace_back(flagOf(input, "includeExisting") ? "包含所选工作的已有记录。" : "不选择已有记录。");
        if (flagOf(input, "includeFutureWork")) paragraphs.emplace_back("也包括之后产生的工作。");
        if (auto restore = idsOf(input, "restoreWorkIds"); !restore.empty())
            workList("重新保存此前删除的云端工作", restore);
        paragraphs.emplace_back("只保存到上述本人账户；不改变公开查询。");
    } else if (tool == "nimbra_archive_sync_choice") {
        paragraphs.emplace_back(flagOf(input, "enabled") ? "原会话保存到账户：开启" : "原会话保存到账户：关闭");
        if (auto ids = idsOf(input, "archiveSessionIds"); ids.empty())
            paragraphs.emplace_back("没有选定原会话。");
        else
            archiveList("所选原会话", ids);
        if (auto restore = idsOf(input, "restoreArchiveSessionIds"); !restore.empty())
            archiveList("重新保存此前删除的云端原会话", restore);
        paragraphs.emplace_back("只保存明确选中的原会话到上述本人账户；不改变公开查询。");
    } else if (tool == "nimbra_work_cloud_delete") {
        paragraphs.push_back(listParagraph("删除这份云端工作", {text.workItem(1, textOf(&input, "workId"))}));
        paragraphs.emplace_back("本机工作和宿主原件保留；删除后该来源不会自动重新上传。");
    } else {
        const Value* archive = cloudStatus ? cloudStatus->find("archive") : nullptr;
        std::string title = textOf(archive, "title");
        if (title.empty()) title = "所选云端原会话（当前未取得名称）";
        paragraphs.push_back("删除这份云端原会话：" + title + " · 原件标识：" + textOf(&input, "id"));
        if (std::string at = textOf(archive, "updatedAt"); !at.empty()) paragraphs.push_back("云端副本更新时间：" + at);
        paragraphs.emplace_back("本机和宿主原件保留；删除后该来源不会自动重新上传。");
    }
    if (cloudStatus) {
        if (std::string state = textOf(&*cloudStatus, "state"); !state.empty())
            paragraphs.push_back("当前云端状态：" + std::string(cloudText(state)));
    }

    const ChoiceScope after = TRY(uploadChoiceScope(ctx, store));
    if (after != scope) return fail("native_connection_selection_changed", 409);
    std::string out;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += paragraphs[i];
    }
    return out;
}

}  // namespace nimbra::native
