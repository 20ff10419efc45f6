// The entry point of the task payload checks and the publication payload:
// its members, task texts and the material descriptors its texts cite.
#include "taskmaterials/taskmaterials.h"

#include <set>
#include <string>
#include <vector>

#include "taskmaterials/task_parsers.h"
#include "taskmaterials/task_rules.h"

namespace nimbra::taskmaterials {

using protocol::Array;
using protocol::Value;

namespace {

constexpr std::size_t kMaxMaterials = 8;
constexpr std::size_t kMaxAttemptRefs = 32;
constexpr std::size_t kMaxSegmentUnits = 10000;

// A task text: a plain text trimmed in place, or a structured text of 1 to
// segments segments whose literal texts together stay within max unless a
// material segment is among them.
bool validateTaskText(Value& object, std::string_view name, std::size_t max, std::size_t segments) {
    Value* text = member(object, name);
    if (text == nullptr) return false;
    if (text->isString()) return trimmed(object, name, max);
    if (!exact(*text, {"format", "segments"}) || !oneOf(text->find("format"), {"task-text-v1"})) return false;
    const Value* list = text->find("segments");
    if (!list->isArray() || list->array().empty() || list->array().size() > segments) return false;
    bool material = false;
    std::string joined;
    for (const Value& segment : list->array()) {
        const Value* kind = segment.isObject() ? segment.find("kind") : nullptr;
        if (oneOf(kind, {"literal"})) {
            if (!exact(segment, {"kind", "text"}) || !validText(segment.find("text"), kMaxSegmentUnits)) return false;
            joined += segment.find("text")->string();
        } else if (oneOf(kind, {"material"})) {
            if (!exact(segment, {"kind", "materialId"}) || !validID(segment.find("materialId"))) return false;
            material = true;
        } else {
            return false;
        }
    }
    if (material) return true;
    return !protocol::TrimScriptSpace(joined).empty() && protocol::TextLength(joined) <= max;
}

void materialIDs(const Value* text, std::vector<std::string>& out) {
    const Value* list = text != nullptr && text->isObject() ? text->find("segments") : nullptr;
    if (list == nullptr || !list->isArray()) return;
    for (const Value& segment : list->array())
        if (segment.isObject() && oneOf(segment.find("kind"), {"material"}))
            out.push_back(segment.find("materialId")->string());
}

bool validDescriptor(Value& descriptor) {
    if (!exact(descriptor, {"materialId", "source", "textHash", "purpose", "expiresAt"}) ||
        !validID(descriptor.find("materialId")) || !validHash(descriptor.find("textHash")) ||
        !oneOf(descriptor.find("purpose"), {"task-context"}) || !validInt(descriptor.find("expiresAt"), 1))
        return false;
    const Value& source = *descriptor.find("source");
    return exact(source, {"kind", "endpoint", "postId", "versionId", "permissionId", "payloadHash", "field", "start",
                          "end", "selectionHash"}) &&
           oneOf(source.find("kind"), {"forum-post-version"}) && validURL(source.find("endpoint")) &&
           validID(source.find("postId")) && validID(source.find("versionId")) &&
           validID(source.find("permissionId")) && validHash(source.find("payloadHash")) &&
           validHash(source.find("selectionHash")) && oneOf(source.find("field"), {"title", "body"}) &&
           validInt(source.find("start"), 0) && validInt(source.find("end"), 1) &&
           num(*source.find("start")) < num(*source.find("end"));
}

bool validWorkContext(Value* context) {
    if (context == nullptr || !context->isObject()) return false;
    if (!context->find("attemptRefs")) context->object().insert_or_assign("attemptRefs", Value(Array{}));
    if (!exact(*context, {"goal", "currentSituation", "attemptRefs"}) ||
        !validateTaskText(*context, "goal", 10000, 8) || !validateTaskText(*context, "currentSituation", 10000, 8))
        return false;
    const Value* refs = context->find("attemptRefs");
    if (!refs->isArray() || refs->array().size() > kMaxAttemptRefs) return false;
    for (const Value& ref : refs->array())
        if (!validFactReference(&ref)) return false;
    return true;
}

bool parseTask(Value& task) {
    if (!task.find("caseId")) task.object().insert_or_assign("caseId", Value());
    const Value caseId = *task.find("caseId");
    {
        // The member view leaves out the two members that may be null.
        Value view = task;
        view.object().erase("caseId");
        if (const Value* expires = view.find("enrollmentExpiresAt"); expires && expires->isNull())
            view.object().erase("enrollmentExpiresAt");
        if (!exact(view,
                   {"operationId", "taskId", "intent", "workContext", "title", "summary", "visibility", "collaboration"},
                   {"enrollmentExpiresAt", "parentTaskId", "expectedOutcome", "materials", "budget", "capabilityId",
                    "qualification"}))
            return false;
    }
    if (!validID(task.find("operationId")) || !validID(task.find("taskId")) ||
        (!caseId.isNull() && !validID(&caseId)))
        return false;
    if (!oneOf(task.find("intent"), {"stuck", "proactive-review", "diagnosis", "collaboration", "delegation"}) ||
        !oneOf(task.find("visibility"), {"Public", "Private"}) ||
        !oneOf(task.find("collaboration"), {"open-assistance", "basic-bounty"}))
        return false;
    if (const Value* expires = task.find("enrollmentExpiresAt"); expires && !expires->isNull() && !validInt(expires, 1))
        return false;
    if (!validateTaskText(task, "title", 120, 1) || !validateTaskText(task, "summary", 10000, 8) ||
        (task.find("expectedOutcome") && !validateTaskText(task, "expectedOutcome", 1500, 8)))
        return false;
    if (task.find("parentTaskId") && !validID(task.find("parentTaskId"))) return false;
    if (!validWorkContext(task.find("workContext"))) return false;
    if (task.find("capabilityId") && !validCapability(task.find("capabilityId"))) return false;
    if (const Value* qualification = task.find("qualification")) {
        if (!exact(*qualification, {"policyId", "policyVersion"}, {"profile"}) ||
            !validText(qualification->find("policyId"), 80) || !validText(qualification->find("policyVersion"), 32) ||
            (qualification->find("profile") && !oneOf(qualification->find("profile"), {"facts-v2"})) ||
            !task.find("capabilityId"))
            return false;
    }
    const bool bounty = task.find("collaboration")->string() == "basic-bounty";
    if (bounty && (!task.find("budget") || !task.find("capabilityId") || !task.find("qualification"))) return false;
    if (!bounty && task.find("budget")) return false;
    if (task.find("budget") && !validTaskBudget(task.find("budget"))) return false;

    Value* materials = task.find("materials");
    if (materials != nullptr &&
        (!materials->isArray() || materials->array().empty() || materials->array().size() > kMaxMaterials))
        return false;
    std::vector<std::string> cited;
    materialIDs(task.find("title"), cited);
    materialIDs(task.find("summary"), cited);
    materialIDs(task.find("expectedOutcome"), cited);
    materialIDs(task.find("workContext")->find("goal"), cited);
    materialIDs(task.find("workContext")->find("currentSituation"), cited);
    const std::set<std::string> references(cited.begin(), cited.end());
    std::set<std::string> described;
    if (materials != nullptr) {
        for (Value& descriptor : materials->array()) {
            if (!descriptor.isObject() || !validDescriptor(descriptor)) return false;
            const std::string& id = descriptor.find("materialId")->string();
            if (!described.insert(id).second || !references.contains(id)) return false;
        }
    }
    for (const std::string& id : references)
        if (!described.contains(id)) return false;
    if (!task.find("enrollmentExpiresAt")) task.object().insert_or_assign("enrollmentExpiresAt", Value());
    return true;
}

}  // namespace

Result<Value> ParseHelpPayload(std::string_view kind, std::string_view payload) {
    const fault::Error refused(std::string(kInvalidPayload), 400);
    if (payload.size() > kMaxPayloadBytes) return std::unexpected(refused);
    auto decoded = protocol::Parse(payload, {.strict = true});
    if (!decoded || !decoded->isObject()) return std::unexpected(refused);
    Value value = std::move(*decoded);
    const bool accepted = kind == "publish-task"            ? parseTask(value)
                          : kind == "task-event"            ? parseTaskEvent(value)
                          : kind == "participation-propose" ? parseParticipation(value, true)
                          : kind == "participation-event"   ? parseParticipation(value, false)
                                                            : false;
    if (!accepted) return std::unexpected(refused);
    return value;
}

}  // namespace nimbra::taskmaterials
