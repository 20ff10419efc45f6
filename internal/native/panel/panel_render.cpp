// Rendering a panel view: the remote object projected to what the panel
// shows, a room's conversation window with author labels and reply
// permission, the help session's summary, the drafts and the pending reply.
#include <regex>
#include <set>

#include "native/help/help_input.h"
#include "jstext/jstext.h"
#include "native/panel/panel_controller.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

// Pages of respond grants read at most, and rows per page.
constexpr int kGrantPages = 8;
// Room messages shown, and distinct authors named, at most.
constexpr std::size_t kRoomWindow = 100;

void copyPresent(OrderedObject& out, const Value& from, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (const Value* value = panelMember(&from, key)) out.set(std::string(key), *value);
}

Value cut(const Value* holder, std::string_view key, std::size_t maximum) {
    return panelTextValue(panelMember(holder, key), maximum);
}

Value textItems(const Value* list) {
    Array out;
    if (list && list->isArray())
        for (const Value& item : list->array())
            if (item.isString() || item.isUnits()) out.push_back(panelTextValue(&item, 16000));
    return Value(std::move(out));
}

Value projectRoom(const Value& answer) {
    OrderedObject out;
    copyPresent(out, answer, {"state", "kind", "taskRefs", "transportAvailable", "revision"});
    out.set("title", cut(&answer, "title", 160));
    OrderedObject source;
    source.set("kind", "room");
    source.set("id", panelOrNull(panelMember(&answer, "roomId")));
    source.set("revision", panelOrNull(panelMember(&answer, "revision")));
    out.set("source", std::move(source));
    return Value(std::move(out));
}

Value projectTask(const Value& answer) {
    OrderedObject out;
    copyPresent(out, answer, {"state", "enrollmentOpen"});
    const Value* request = panelMember(&answer, "request");
    out.set("title", cut(request, "title", 160));
    out.set("summary", cut(request, "summary", 1600));
    out.set("revision", panelOrNull(panelMember(&answer, "version")));
    OrderedObject source;
    source.set("kind", "task");
    source.set("id", panelOrNull(panelMember(&answer, "taskId")));
    source.set("version", panelOrNull(panelMember(&answer, "version")));
    source.set("caseId", panelOrNull(panelMember(&answer, "caseId")));
    out.set("source", std::move(source));
    out.set("capabilityVerified", false);
    if (const Value* contacts = panelMember(&answer, "contacts")) {
        OrderedObject shown;
        shown.set("suggestions", panelOrNull(panelMember(contacts, "suggestions")));
        shown.set("responses", panelOrNull(panelMember(contacts, "responses")));
        out.set("contacts", std::move(shown));
    } else {
        out.set("contacts", nullptr);
    }
    Array participations;
    if (const Value* list = panelMember(&answer, "participations"); list && list->isArray())
        for (const Value& entry : list->array()) {
            OrderedObject row;
            copyPresent(row, entry, {"participationId", "subjectId", "state", "scopeVersion"});
            participations.emplace_back(std::move(row));
        }
    out.set("participations", std::move(participations));
    return Value(std::move(out));
}

Value projectProject(const Value& answer) {
    OrderedObject out;
    copyPresent(out, answer, {"state", "revision", "classification"});
    const Value* document = panelMember(&answer, "document");
    out.set("title", cut(document, "title", 160));
    out.set("summary", cut(document, "summary", 1600));
    const Value* from = panelMember(&answer, "source");
    OrderedObject source;
    source.set("kind", "project");
    source.set("id", panelOrNull(panelMember(&answer, "projectId")));
    source.set("revision", panelOrNull(panelMember(&answer, "revision")));
    source.set("documentEventId", panelOrNull(panelMember(from, "documentEventId")));
    source.set("policyEventId", panelOrNull(panelMember(from, "policyEventId")));
    out.set("source", std::move(source));
    out.set("capabilityVerified", false);
    return Value(std::move(out));
}

Value projectCapsule(const Value& answer) {
    const Value* version = panelMember(&answer, "version");
    OrderedObject out;
    out.set("title", cut(version, "title", 160));
    out.set("summary", cut(version, "summary", 1600));
    out.set("state", panelOrNull(panelMember(&answer, "sourceStatus")));
    out.set("revision", panelOrNull(panelMember(&answer, "revision")));
    OrderedObject source;
    source.set("kind", "capsule");
    source.set("id", panelOrNull(panelMember(&answer, "capsuleId")));
    source.set("versionId", panelOrNull(panelMember(&answer, "versionId")));
    out.set("source", std::move(source));
    OrderedObject method;
    method.set("problemPattern", cut(version, "problemPattern", 4000));
    method.set("solutionStrategy", cut(version, "solutionStrategy", 16000));
    method.set("applicableScope", cut(version, "applicableScope", 4000));
    method.set("verificationMethod", cut(version, "verificationMethod", 4000));
    method.set("license", cut(version, "license", 160));
    for (std::string_view list : {"limitations", "tools", "skills", "mcpRefs"})
        method.set(std::string(list), textItems(panelMember(version, list)));
    if (const Value* environment = panelMember(version, "environment"); environment && environment->isAnyObject()) {
        OrderedObject shown;
        shown.set("name", cut(environment, "name", 300));
        shown.set("version", cut(environment, "version", 160));
        method.set("environment", std::move(shown));
    } else {
        method.set("environment", nullptr);
    }
    out.set("method", std::move(method));
    for (std::string_view flag : {"deprecated", "securityIssue", "sourceNeedsReview"})
        out.set(std::string(flag), panelOrNull(panelMember(&answer, flag)));
    out.set("readingIsReuse", false);
    out.set("capabilityVerified", false);
    return Value(std::move(out));
}

Value helpSummary(const Value& review) {
    const Value* session = panelMember(&review, "session");
    OrderedObject out;
    if (session) copyPresent(out, *session, {"revision", "caseId", "taskId", "selectedHelpIds"});
    out.set("sessionId", panelOrNull(panelMember(session, "id")));
    out.set("state", panelOrNull(panelMember(session, "pauseState")));
    out.set("sourceRefreshRequiredBeforeAction", true);
    out.set("checkedAt", panelOrNull(panelMember(&review, "checkedAt")));
    Array operations;
    if (const Value* linked = panelMember(session, "linkedOperations"); linked && linked->isArray())
        for (const Value& entry : linked->array()) {
            OrderedObject row;
            copyPresent(row, entry, {"operationId", "taskId", "state", "version", "checkedAt"});
            operations.emplace_back(std::move(row));
        }
    out.set("operations", std::move(operations));
    const Value* actions = panelMember(session, "actionOperations");
    out.set("actionOperations", actions && actions->isArray() ? *actions : Value(Array{}));
    Array offers;
    if (const Value* list = panelMember(&review, "offers"); list && list->isArray())
        for (const Value& entry : list->array()) {
            OrderedObject row;
            copyPresent(row, entry, {"id", "state"});
            const Value* offer = panelMember(&entry, "offer");
            if (panelString(panelMember(&entry, "state")) == "current" && offer && offer->isAnyObject()) {
                copyPresent(row, *offer,
                            {"path", "kind", "helpDescription", "userFacingReason", "participants",
                             "interventionKinds", "environmentDifferences", "conditions", "availability"});
                row.set("explanationAuthor", "user-agent");
                Array basis;
                if (const Value* refs = panelMember(offer, "basisRefs"); refs && refs->isArray())
                    for (const Value& ref : refs->array()) {
                        OrderedObject shown;
                        copyPresent(shown, ref, {"kind", "id", "sourceRevision", "checkedAt", "classification"});
                        shown.set("capabilityVerified", false);
                        basis.emplace_back(std::move(shown));
                    }
                row.set("basisRefs", std::move(basis));
            }
            offers.emplace_back(std::move(row));
        }
    out.set("offers", std::move(offers));
    return Value(std::move(out));
}

Value helpPaths(const Value& help) {
    static constexpr std::pair<std::string_view, std::string_view> kPaths[] = {
        {"continue-current-ai", "继续当前 AI"},
        {"capsule-or-history", "Capsule／历史方案"},
        {"open-assistance", "开放协助"},
        {"bounty-or-expert", "赏金／专家协助"},
    };
    Array out;
    for (const auto& [id, label] : kPaths) {
        int count = 0;
        if (const Value* offers = panelMember(&help, "offers"); offers && offers->isArray())
            for (const Value& offer : offers->array())
                if (panelString(panelMember(&offer, "path")) == id) ++count;
        OrderedObject path;
        path.set("id", id);
        path.set("label", label);
        path.set("availability", "由当前资料和用户模型判断");
        path.set("selectedHelpCount", count);
        out.emplace_back(std::move(path));
    }
    return Value(std::move(out));
}

Value activeEntries() {
    Array out;
    for (const auto& [id, label] : {std::pair{"match", "主动匹配"}, {"publish", "发布任务"}, {"participate", "参与任务"}}) {
        OrderedObject entry;
        entry.set("id", id);
        entry.set("label", label);
        out.emplace_back(std::move(entry));
    }
    return Value(std::move(out));
}

Value draftShown(const std::optional<Value>& record) {
    OrderedObject out;
    const Value* draft = record ? panelMember(&*record, "draft") : nullptr;
    const Value* revision = record ? panelMember(&*record, "revision") : nullptr;
    out.set("text", draft ? *draft : Value(""));
    out.set("revision", revision && !revision->isNull() ? *revision : Value(0));
    out.set("scope", "this-device-only");
    return Value(std::move(out));
}

}  // namespace

std::string panelPath(const Value* object) {
    if (!object || !object->isAnyObject()) return "";
    static const std::map<std::string, std::string, std::less<>> kSegments = {
        {"task", "tasks"},       {"room", "rooms"},         {"messages", "rooms"},
        {"project", "projects"}, {"capsule", "capsules"},   {"capsules", "capsules"},
        {"match", "match"},      {"publish", "publish"},    {"participate", "participate"},
        {"search", "search"},    {"notifications", "notifications"},
        {"identity", "settings/identity"},                  {"privacy", "settings/privacy"},
        {"summaries", "settings/summaries"},                {"post", "community/posts"},
        {"community", "community"},                         {"bookmarks", "bookmarks"},
        {"account", "account"},
    };
    auto segment = kSegments.find(panelString(panelMember(object, "kind")));
    std::string path = "/app/" + (segment == kSegments.end() ? std::string() : segment->second);
    if (const std::string id = panelString(panelMember(object, "id")); !id.empty()) path += "/" + id;
    if (const std::string version = panelString(panelMember(object, "versionId")); !version.empty())
        path += "/versions/" + version;
    return path;
}

Value panelProject(const Value& object, const Value& answer) {
    const std::string kind = panelString(panelMember(&object, "kind"));
    if (kind == "room") return projectRoom(answer);
    if (kind == "task") return projectTask(answer);
    if (kind == "project") return projectProject(answer);
    return projectCapsule(answer);
}

Result<std::optional<Value>> panelLease::readObject(const Context& ctx, const panelView& view) const {
    const Value input = panel->viewInput(view);
    const Value* object = panelMember(&input, "object");
    const std::string id = panelString(panelMember(object, "id"));
    if (id.empty()) return std::optional<Value>();
    const std::string kind = panelString(panelMember(object, "kind"));
    Value answer;
    if (kind == "task") {
        answer = TRY(call(ctx, "/v2/tasks/" + id, std::nullopt));
    } else if (kind == "room") {
        answer = TRY(call(ctx, "/v2/chat/rooms/" + id + "/read", Value(Object{})));
    } else if (kind == "project") {
        answer = TRY(call(ctx, "/v2/projects/" + id, std::nullopt));
    } else {
        Object body{{"capsuleId", Value(id)}};
        if (const Value* version = panelMember(object, "versionId")) body.insert_or_assign("versionId", *version);
        answer = TRY(call(ctx, "/v2/capsules/read", Value(std::move(body))));
    }
    Value projected = panelProject(*object, answer);
    const Value* source = panelMember(&projected, "source");
    const Value* sourceId = panelMember(source, "id");
    if (!sourceId || !sourceId->isString() || sourceId->string() != id)
        return fail("panel_source_reference_mismatch", 409);
    if (const Value* version = panelMember(object, "versionId"))
        if (!jstext::SameJSON(panelOrNull(panelMember(source, "versionId")), *version))
            return fail("panel_source_reference_mismatch", 409);
    if (kind == "room") panelSet(projected, "conversation", TRY(conversation(ctx, view, answer)));
    return std::optional<Value>(std::move(projected));
}

Result<std::map<std::string, std::string>> panelLease::profileLabels(const Context& ctx,
                                                                     const std::vector<std::string>& subjects) const {
    static const std::regex identityNumber("^XQID[0-9A-Z]{28}$");
    std::vector<std::string> wanted;
    std::set<std::string> seen;
    for (const std::string& subject : subjects) {
        if (wanted.size() >= kRoomWindow) break;
        if (!seen.insert(subject).second || !std::regex_match(subject, identityNumber)) continue;
        wanted.push_back(subject);
    }
    std::map<std::string, std::string> names;
    for (const std::string& subject : wanted) {
        auto answer = call(ctx, "/v1/history/query", Value(Object{{"subjectId", Value(subject)}, {"limit", Value(1)}}));
        if (!answer) {
            if (panelFatal(answer.error())) return std::unexpected(answer.error());
            continue;
        }
        Value name = panelTextValue(nullptr, 0);
        if (const Value* declared = panelMember(panelMember(&*answer, "selfDeclared"), "displayName")) {
            Value trimmed = helpTrim(*declared);
            name = panelTextValue(&trimmed, 80);
        }
        if (name.isString() && !name.string().empty()) names[subject] = name.string();
        if (name.isUnits() && !name.units().empty()) names[subject] = protocol::fromUtf16(name.units());
    }
    TRY(check(ctx));
    return names;
}

Result<std::optional<Value>> panelLease::replyGrant(const Context& ctx, const panelView& view) const {
    const Value input = panel->viewInput(view);
    const std::string room = panelString(panelMember(panelMember(&input, "object"), "id"));
    std::string cursor;
    for (int page = 0; page < kGrantPages; ++page) {
        auto answer = TRY(call(ctx, "/v2/chat/rooms/" + room + "/agent-grants",
                               Value(Object{{"after", Value(cursor)}, {"limit", Value(100)}})));
        if (const Value* items = panelMember(&answer, "items"); items && items->isArray())
            for (const Value& item : items->array())
                if (panelString(panelMember(&item, "state")) == "active" && panelString(panelMember(&item, "mode")) == "respond" &&
                    panelString(panelMember(&item, "bindingId")) == binding && !binding.empty())
                    return std::optional<Value>(item);
        const Value* next = panelMember(&answer, "next");
        if (!next || !next->isString() || next->string().empty() || next->string() == cursor) break;
        cursor = next->string();
    }
    return std::optional<Value>();
}

Value panelConversation(const Value& room, const Value& history, const std::map<std::string, std::string>& names,
                        bool granted, std::string_view owner) {
    std::vector<std::string> members;
    if (const Value* list = panelMember(&room, "members"); list && list->isArray())
        for (const Value& entry : list->array()) members.push_back(panelString(panelMember(&entry, "subjectId")));
    const Array* all = nullptr;
    if (const Value* messages = panelMember(&history, "messages"); messages && messages->isArray()) all = &messages->array();
    const std::size_t count = all ? all->size() : 0;
    const std::size_t from = count > kRoomWindow ? count - kRoomWindow : 0;
    Array rows;
    for (std::size_t i = from; i < count; ++i) {
        const Value& message = (*all)[i];
        OrderedObject row;
        copyPresent(row, message, {"messageId", "sequence", "revision", "state", "sentAt", "replyTo"});
        const bool accepted = panelString(panelMember(&message, "state")) == "accepted";
        row.set("text", accepted ? panelOrNull(panelMember(&message, "text")) : Value(nullptr));
        const std::string subject = panelString(panelMember(&message, "subjectId"));
        const bool mine = !owner.empty() && subject == owner;
        row.set("mine", mine);
        std::string label;
        if (mine) {
            label = "我";
        } else if (auto name = names.find(subject); name != names.end()) {
            label = name->second;
        } else {
            std::size_t position = 1;
            for (std::size_t m = 0; m < members.size(); ++m)
                if (members[m] == subject) {
                    position = m + 1;
                    break;
                }
            label = "成员 " + std::to_string(position);
        }
        row.set("authorLabel", label);
        const Value* attachments = panelMember(&message, "attachments");
        row.set("attachments", attachments && attachments->isArray() ? *attachments : Value(Array{}));
        rows.emplace_back(std::move(row));
    }
    const Value* transport = panelMember(&room, "transportAvailable");
    const bool transported = transport && transport->isBool() && transport->asBool();
    const std::string state = panelString(panelMember(&room, "state"));
    OrderedObject out;
    out.set("messages", std::move(rows));
    out.set("complete", true);
    out.set("historyProjection", "current-window");
    const Value* previous = panelMember(&history, "previous");
    out.set("earlierMessagesAvailable", previous && previous->isString() && !previous->string().empty());
    out.set("canReply", transported && state != "archived" && state != "owner-succession" && granted);
    out.set("replyUnavailable", transported ? (granted ? Value(nullptr) : Value("authorization")) : Value("transport"));
    return Value(std::move(out));
}

Result<Value> panelLease::conversation(const Context& ctx, const panelView& view, const Value& room) const {
    const std::string roomId = panelString(panelMember(&room, "roomId"));
    auto history = TRY(call(ctx, "/v2/chat/rooms/" + roomId + "/history",
                            Value(Object{{"latest", Value(true)}, {"limit", Value(100)}})));
    std::vector<std::string> authors;
    if (const Value* messages = panelMember(&history, "messages"); messages && messages->isArray()) {
        const Array& all = messages->array();
        for (std::size_t i = all.size() > kRoomWindow ? all.size() - kRoomWindow : 0; i < all.size(); ++i)
            authors.push_back(panelString(panelMember(&all[i], "subjectId")));
    }
    const auto names = TRY(profileLabels(ctx, authors));
    const auto grant = TRY(replyGrant(ctx, view));
    return panelConversation(room, history, names, grant.has_value(), view.owner);
}

Result<Value> panelLease::render(const Context& ctx, panelView& view) const {
    TRY(check(ctx));
    Value source(nullptr);
    Value sourceError(nullptr);
    auto settle = [&](Result<std::optional<Value>> read) -> Result<void> {
        if (read) {
            source = *read ? std::move(**read) : Value(nullptr);
            sourceError = Value(nullptr);
            return {};
        }
        if (panelFatal(read.error())) return std::unexpected(read.error());
        source = Value(nullptr);
        sourceError = Value(panelCode(read.error()));
        return {};
    };
    TRY(settle(readObject(ctx, view)));

    Value help(nullptr);
    Value helpError(nullptr);
    const Value input = panel->viewInput(view);
    if (const std::string session = panelString(panelMember(&input, "helpSessionId")); !session.empty()) {
        const Value asked(Object{{"sessionId", Value(session)}});
        auto review = helpCall(ctx, "nimbra_help_review", asked);
        if (review) {
            int settled = 0;
            if (const Value* actions = panelMember(panelMember(&*review, "session"), "actionOperations");
                actions && actions->isArray())
                for (const Value& action : actions->array()) {
                    const std::string state = panelString(panelMember(&action, "state"));
                    if (state != "unknown" && state != "submitting") continue;
                    auto reconciled =
                        helpCall(ctx, "nimbra_help_reconcile_action",
                                 Value(Object{{"sessionId", Value(session)},
                                              {"operationId", panelOrNull(panelMember(&action, "operationId"))}}));
                    if (!reconciled && panelFatal(reconciled.error())) return std::unexpected(reconciled.error());
                    ++settled;
                }
            if (settled > 0) review = helpCall(ctx, "nimbra_help_review", asked);
        }
        if (!review) {
            if (panelFatal(review.error())) return std::unexpected(review.error());
            helpError = Value(panelCode(review.error()));
        } else {
            help = helpSummary(*review);
            const std::string task = panelString(panelMember(panelMember(&*review, "session"), "taskId"));
            if (!panelMember(&input, "object") && !task.empty()) {
                {
                    std::lock_guard lock(panel->mu_);
                    panelSet(view.input, "object", Value(Object{{"kind", Value("task")}, {"id", Value(task)}}));
                }
                TRY(settle(readObject(ctx, view)));
            }
        }
    }

    const auto draft = TRY(read(ctx, view.draftKey));
    const auto reply = TRY(read(ctx, view.draftKey + ":reply"));
    const Value shownInput = panel->viewInput(view);
    const Value* object = panelMember(&shownInput, "object");
    Value message(nullptr);
    if (panelString(panelMember(object, "kind")) == "room")
        if (auto pending = TRY(pendingMessage(ctx, view))) message = std::move(*pending);

    OrderedObject document;
    document.set("schemaVersion", 1);
    document.set("viewId", view.id);
    document.set("checkedAt", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                         panel->runtime()->connection().now().time_since_epoch())
                                                         .count()));
    document.set("subjectId", view.owner.empty() ? Value(nullptr) : Value(view.owner));
    document.set("object", panelOrNull(object));
    document.set("source", std::move(source));
    document.set("sourceError", std::move(sourceError));
    Value paths = helpPaths(help);
    document.set("help", std::move(help));
    document.set("helpError", std::move(helpError));
    document.set("paths", std::move(paths));
    document.set("activeEntries", activeEntries());
    document.set("objectUrl", object && !object->isNull()
                                  ? Value(panel->runtime()->config().website + panelPath(object))
                                  : Value(nullptr));
    document.set("draft", draftShown(draft));
    document.set("replyDraft", draftShown(reply));
    document.set("messageResult", std::move(message));
    OrderedObject presentation;
    presentation.set("embeddedHostAcceptance", "unverified");
    presentation.set("completeRoom", "browser");
    presentation.set("closingDoesNotCancel", true);
    document.set("presentation", std::move(presentation));
    document.set("businessMutation", false);
    document.set("modelCalls", 0);
    if (!binding.empty()) document.set("ownerScope", TRY(ownerScope()));
    TRY(check(ctx));
    return Value(std::move(document));
}

}  // namespace nimbra::native
