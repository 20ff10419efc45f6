// The local work panel's snapshots: one page of work or archived sessions with
// the selected item, or the whole privacy view with its session rows.
#include "native/panel/local_panel.h"

#include <map>

#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/connection/connection_scope.h"
#include "native/history/history_read.h"
#include "native/panel/panel_component.h"
#include "native/store/sqlite.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {

using protocol::Array;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr int64_t kPageSize = 30;
constexpr int64_t kCollectPage = 100;
constexpr int64_t kWorkObservations = 100;
constexpr int64_t kArchiveWindow = 20;
constexpr std::size_t kMaxCursorUnits = 200;

std::string textOf(const Value& v, std::string_view key) {
    const std::string* s = v.findString(key);
    return s ? *s : std::string();
}

// A normalised reader answer; none counts as an empty object.
Result<Value> mapped(const Value& value) {
    auto map = TRY(interactionMap(value));
    return map ? std::move(*map) : Value(OrderedObject{});
}

Value copied(const Value* v) {
    return v != nullptr ? *v : Value();
}

Result<Value> privacyView(const Context& ctx, Runtime& runtime, const std::string& owner, OrderedObject data) {
    const Store& store = runtime.store();
    Array works = TRY(interactionCollect(ctx, store, owner, false));
    Array archives = TRY(interactionCollect(ctx, store, owner, true));
    Value settings = TRY(mapped(TRY(ArchiveSettings(ctx, store))));

    Array rows;
    std::map<std::string, std::size_t> index;
    for (const Value& work : works) {
        OrderedObject row;
        for (std::string_view key : {"workId", "host", "sessionId", "title", "updatedAt"})
            row.set(std::string(key), copied(work.find(key)));
        index.emplace(interactionSessionKey(work), rows.size());
        rows.emplace_back(std::move(row));
    }
    for (const Value& archive : archives) {
        std::string key = interactionSessionKey(archive);
        auto found = index.find(key);
        if (found == index.end()) {
            OrderedObject row;
            for (std::string_view member : {"host", "sessionId", "updatedAt"})
                row.set(std::string(member), copied(archive.find(member)));
            found = index.emplace(key, rows.size()).first;
            rows.emplace_back(std::move(row));
        }
        rows[found->second].ordered().set("archiveSessionId", copied(archive.find("archiveSessionId")));
    }
    const Value* chosen = settings.find("settings");
    const Value* sessions = chosen ? chosen->find("sessions") : nullptr;
    if (sessions != nullptr && sessions->isArray()) {
        for (const Value& session : sessions->array()) {
            std::string key = interactionSessionKey(session);
            if (index.contains(key)) continue;
            OrderedObject row;
            row.set("host", textOf(session, "host"));
            row.set("sessionId", textOf(session, "sessionId"));
            row.set("title", "已保存的会话");
            index.emplace(key, rows.size());
            rows.emplace_back(std::move(row));
        }
    }

    data.set("privacy", TRY(mapped(TRY(protocol::ToValue(TRY(GetUploadPrivacy(ctx, store)))))));
    data.set("archiveSettings", std::move(settings));
    OrderedObject workList;
    workList.set("items", std::move(works));
    data.set("work", std::move(workList));
    OrderedObject archiveList;
    archiveList.set("items", std::move(archives));
    data.set("archives", std::move(archiveList));
    data.set("sessionChoices", std::move(rows));
    data.set("accountsPending", true);
    data.set("archiveSync", TRY(ArchiveUpload(runtime).Settings(ctx)));
    data.set("workSync", TRY(WorkUpload(runtime).Settings(ctx)));
    return Value(std::move(data));
}

Result<Value> archiveView(const Context& ctx, const Store& store, const std::string& owner,
                          const interactionPanelInput& input, OrderedObject data) {
    Value list = TRY(mapped(TRY(ArchiveList(ctx, store, {.nimbraId = owner, .after = input.after, .limit = kPageSize}))));
    if (Value* items = list.find("items"); items != nullptr && items->isArray())
        for (Value& item : items->array()) TRY(interactionArchiveTitle(ctx, store, owner, item));
    data.set("archives", std::move(list));
    data.set("selectedArchive", Value());
    if (!input.archiveSessionId.empty()) {
        auto window = archiveMaterial(ctx, store,
                                      {.nimbraId = owner,
                                       .archiveSessionId = input.archiveSessionId,
                                       .afterSequence = input.afterSequence,
                                       .limit = kArchiveWindow},
                                      false);
        if (!window) {
            if (window.error().code() != "local_archive_session_unavailable")
                return std::unexpected(std::move(window).error());
            data.set("missingSelection", "archive");
        } else {
            Value selected = TRY(mapped(*window));
            Value session = copied(selected.find("session"));
            if (session.isAnyObject()) TRY(interactionArchiveTitle(ctx, store, owner, session));
            data.set("selectedArchive", std::move(selected));
            if (const std::string* title = session.findString("title")) data.set("archiveTitle", *title);
        }
    }
    return Value(std::move(data));
}

Result<Value> historyView(const Context& ctx, const Store& store, const std::string& owner,
                          const interactionPanelInput& input, OrderedObject data) {
    data.set("work", TRY(WorkList(ctx, store, {.nimbraId = owner, .limit = kPageSize, .after = input.after})));
    data.set("selectedWork", Value());
    if (!input.workId.empty()) {
        Value work = TRY(WorkGet(ctx, store,
                                 {.nimbraId = owner,
                                  .workId = input.workId,
                                  .limit = kWorkObservations,
                                  .afterSequence = input.afterSequence}));
        if (work.isNull()) {
            data.set("missingSelection", "work");
        } else {
            Value selected = TRY(mapped(work));
            const Value* view = selected.find("work");
            const std::string host = view ? textOf(*view, "host") : "";
            const std::string session = view ? textOf(*view, "sessionId") : "";
            data.set("selectedWork", selected);
            Value archive = TRY(ArchiveFindSession(ctx, store, {.nimbraId = owner, .host = host, .sessionId = session}));
            const Value* count = archive.isAnyObject() ? archive.find("messageCount") : nullptr;
            if (count != nullptr && count->isNumber() && integer(*count) > 0)
                data.set("relatedArchiveSessionId", copied(archive.find("archiveSessionId")));
        }
    }
    return Value(std::move(data));
}

}  // namespace

Result<Value> interactionPanelSnapshot(const Context& ctx, Runtime& runtime, const interactionPanelInput& input) {
    const std::string view = input.view.empty() ? "history" : input.view;
    if ((view != "history" && view != "privacy" && view != "archive") || input.afterSequence < 0 ||
        protocol::TextLength(input.after) > kMaxCursorUnits)
        return fail("local_panel_input_invalid", 400);
    const Store& store = runtime.store();
    const ChoiceScope scope = TRY(choiceScope(ctx, store));
    Value privacy = TRY(mapped(TRY(protocol::ToValue(TRY(GetUploadPrivacy(ctx, store))))));
    const std::string owner = textOf(privacy, "nimbraId");
    if (!input.nimbraId.empty() && input.nimbraId != owner) return fail("local_identity_changed", 409);

    OrderedObject data;
    data.set("view", view);
    data.set("nimbraId", owner.empty() ? Value() : Value(owner));
    Value snapshot;
    if (owner.empty()) {
        data.set("notInitialized", true);
        snapshot = Value(std::move(data));
    } else if (view == "privacy") {
        snapshot = TRY(privacyView(ctx, runtime, owner, std::move(data)));
    } else if (view == "archive") {
        snapshot = TRY(archiveView(ctx, store, owner, input, std::move(data)));
    } else {
        snapshot = TRY(historyView(ctx, store, owner, input, std::move(data)));
    }
    TRY(interactionSameScope(ctx, store, scope));
    return snapshot;
}

Result<Array> interactionCollect(const Context& ctx, const Store& store, const std::string& owner, bool archive) {
    Array all;
    std::string after;
    for (;;) {
        Value page = archive ? TRY(ArchiveList(ctx, store, {.nimbraId = owner, .after = after, .limit = kCollectPage}))
                             : TRY(WorkList(ctx, store, {.nimbraId = owner, .limit = kCollectPage, .after = after}));
        page = TRY(mapped(page));
        if (Value* items = page.find("items"); items != nullptr && items->isArray())
            for (Value& item : items->array()) all.push_back(std::move(item));
        const Value* next = page.find("nextAfter");
        std::string cursor;
        if (next != nullptr && next->isString()) cursor = next->string();
        else if (next != nullptr && next->isNumber()) cursor = next->number().text;
        if (cursor.empty()) return all;
        if (cursor == after) return fail("local_panel_pagination_invalid", 409);
        after = std::move(cursor);
    }
}

Result<void> interactionArchiveTitle(const Context& ctx, const Store& store, const std::string& owner, Value& item) {
    const std::string host = textOf(item, "host");
    const std::string session = textOf(item, "sessionId");
    Value work = TRY(WorkGet(ctx, store, {.nimbraId = owner, .host = host, .sessionId = session, .limit = 1}));
    const Value* view = work.isAnyObject() ? work.find("work") : nullptr;
    const std::string title = view ? textOf(*view, "title") : "";
    if (title.empty() || title == "Recorded work" || title == "Unprocessed work") return {};
    if (item.isOrdered()) item.ordered().set("title", title);
    else if (item.isObject()) item.object().insert_or_assign("title", Value(title));
    return {};
}

Result<void> interactionSameScope(const Context& ctx, const Store& store, const ChoiceScope& scope) {
    return store.With(ctx, Access::Read,
                      [&](const std::string& directory) { return verifyChoiceWithin(store, directory, scope); });
}

std::string interactionSessionKey(const Value& item) {
    // The host never holds a NUL, so the pair cannot collide.
    return textOf(item, "host") + std::string(1, '\0') + textOf(item, "sessionId");
}

}  // namespace nimbra::native
