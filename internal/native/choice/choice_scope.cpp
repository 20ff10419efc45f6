// The confirmation text of the local conversation-archive choice.
#include "native/choice/choice_scope.h"

#include "native/store/native_record.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

// Text of a column, empty for NULL and for anything but text.
std::string columnText(const Row& row, std::string_view column) {
    auto it = row.find(column);
    if (it == row.end()) return {};
    const std::string* text = std::get_if<std::string>(&it->second);
    return text ? *text : std::string();
}

// How the person recognises a session: its newest summary's title, else the
// work's own title, else the session id.
Result<std::string> sessionName(const Context& ctx, const Database* db, const std::string& owner,
                                const ArchiveSession& session) {
    if (db == nullptr) return session.sessionId;
    auto work =
        TRY(oneMap(ctx, *db, "SELECT id, title FROM work_sessions WHERE owner_id = ? AND host = ? AND session_id = ?",
                   {owner, session.host, session.sessionId}));
    if (!work) return session.sessionId;
    auto workId = work->find("id");
    if (workId != work->end()) {
        auto summary =
            TRY(oneMap(ctx, *db, "SELECT title FROM work_summaries WHERE work_id = ? ORDER BY revision DESC LIMIT 1",
                       {workId->second}));
        if (summary) {
            std::string title = columnText(*summary, "title");
            if (!title.empty()) return title;
        }
    }
    std::string title = columnText(*work, "title");
    return title.empty() ? session.sessionId : title;
}

// A session's name on one line of its own: line breaks become spaces, so a
// title cannot add lines to the question.
std::string oneLine(std::string name) {
    for (std::string_view brk : {"\r\n", "\r", "\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        for (std::size_t at = name.find(brk); at != std::string::npos; at = name.find(brk, at + 1))
            name.replace(at, brk.size(), " ");
    return name;
}

}  // namespace

Result<std::string> archiveChoiceMessage(const Context& ctx, const Store& store, const ArchiveInput& input) {
    std::vector<std::string> names;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        names.clear();  // a read may run twice
        const std::string owner = TRY(ownerWithin(store, directory, input.nimbraId.value_or("")));
        std::optional<KeptDatabase> db;
        const std::string path = joinPath(directory, "work-history/history.sqlite");
        if (!owner.empty() && TRY(exists(path))) db.emplace(TRY(keptSQLite(path, Access::Read)));
        if (input.sessions)
            for (const auto& session : *input.sessions)
                names.push_back(TRY(sessionName(ctx, db ? db->get() : nullptr, owner, session)));
        return {};
    }));

    // What is allowed comes first: hosts may show only the first three lines
    // of a question (Claude Code folds the rest away), so the sessions and
    // the clean-up rule follow the action at once, and the whole list of
    // sessions comes after them.
    std::string text = "保存本机原会话范围，不上传，也不启动模型。\n";
    auto shown = [&](std::size_t i) { return (*input.sessions)[i].host + " · " + oneLine(names[i]); };
    if (names.empty())
        text += "会话范围：无\n";
    else if (names.size() == 1)
        text += "会话范围：" + shown(0) + "\n";
    else
        text += "会话范围：共 " + std::to_string(names.size()) + " 个，首个 " + shown(0) + "\n";
    if (input.autoCleanAfterDays)
        text += "自动清理：超过 " + std::to_string(*input.autoCleanAfterDays) +
                " 天的本机原件。保存选择时会执行现有到期清理。\n";
    else
        text += "自动清理：不启用。\n";
    text += input.enabled.value_or(false) ? "后续采集：开启\n" : "后续采集：关闭\n";
    if (names.size() > 1)
        for (std::size_t i = 0; i < names.size(); ++i) text += "• " + shown(i) + "\n";
    text += "不删除宿主自己的会话，不改变云端副本。";
    return text;
}

}  // namespace nimbra::native
