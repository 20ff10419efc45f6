// Reading a continuation link's sources again: the service, identity and
// connection checks, one read per distinct source under an identity lease,
// the work results of a task and the expiry of what was read.
#include "native/work/work_continuation.h"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <set>

#include "native/contract/contract_schema.h"
#include "native/work/work_continuation_link.h"
#include "native/work/work_continuation_projection.h"
#include "native/work/work_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr int kConflict = 409;

bool absentOrNull(const Value* value) { return value == nullptr || value->isNull(); }

Value orNull(const Value* value) { return value ? *value : Value(); }

std::string textOf(const Value* value) { return value != nullptr && value->isString() ? value->string() : ""; }

Object copied(const std::optional<Value>& source, std::initializer_list<std::string_view> names) {
    Object out;
    if (!source) return out;
    for (std::string_view name : names)
        if (const Value* value = source->find(name)) out.insert_or_assign(std::string(name), *value);
    return out;
}

// One remote read of one source reference.
Result<Value> continuationRead(const Context& ctx, const nativeIdentityLease& lease, const Value& reference) {
    const std::string kind = textOf(reference.find("kind"));
    const std::string id = textOf(reference.find("id"));
    if (kind == "task") return lease.call(ctx, "/v2/tasks/" + id, std::nullopt, false);
    if (kind == "room") return lease.call(ctx, "/v2/chat/rooms/" + id + "/read", Value(Object{}), false);
    if (kind == "project") return lease.call(ctx, "/v2/projects/" + id, std::nullopt, false);
    if (kind == "person")
        return lease.call(ctx, "/v1/history/query", Value(Object{{"subjectId", Value(id)}, {"limit", Value(1)}}), false);
    if (kind == "post") {
        std::string path = "/v2/community/posts/" + id;
        if (const Value* version = reference.find("versionId"); !absentOrNull(version))
            path += "/versions/" + textOf(version);
        return lease.call(ctx, path, std::nullopt, false);
    }
    if (kind == "capsule")
        return lease.call(ctx, "/v2/capsules/read",
                          Value(Object{{"capsuleId", Value(id)}, {"versionId", orNull(reference.find("versionId"))}}),
                          false);
    if (kind == "context") return lease.call(ctx, "/v2/context/" + id, std::nullopt, false);
    return fail("work_continuation_source_mismatch", kConflict);
}

Value unavailableResults(std::string reason) {
    OrderedObject out;
    out.set("state", Value("unavailable"));
    out.set("reason", Value(std::move(reason)));
    out.set("results", Value(protocol::Array{}));
    return Value(std::move(out));
}

bool uuidText(const Value* value) {
    static const re2::RE2 pattern{std::string(kRemoteUUIDPattern)};
    return value != nullptr && value->isString() && re2::RE2::FullMatch(value->string(), pattern);
}

// The recorded work results of a task answer, from its case.
Result<Value> continuationWorkResults(const Context& ctx, const nativeIdentityLease& lease, const Value& task) {
    const Value* caseId = task.find("caseId");
    if (absentOrNull(caseId)) {
        OrderedObject out;
        out.set("state", Value("not-recorded"));
        out.set("results", Value(protocol::Array{}));
        return Value(std::move(out));
    }
    // The case id comes from the service and goes into a path: only a UUID is read.
    if (!uuidText(caseId)) return unavailableResults("source-unavailable");
    auto answer = lease.call(ctx, "/v2/cases/" + caseId->string() + "/read",
                             Value(Object{{"taskId", orNull(task.find("taskId"))}}), false);
    if (!answer) {
        TRY(lease.check(ctx));
        std::string reason = continuationReason(answer.error());
        if (reason == "connection-changed") return fail("work_continuation_connection_changed", kConflict);
        return unavailableResults(std::move(reason));
    }
    if (!workEqual(answer->find("caseId"), caseId)) return fail("work_continuation_source_mismatch", kConflict);
    protocol::Array results;
    if (const Value* listed = answer->find("results"); listed && listed->isArray())
        for (const Value& element : listed->array())
            results.emplace_back(copied(protocol::ObjectOrNone(element),
                                        {"id", "version", "actorId", "participationId", "scopeVersion", "origin",
                                         "summary", "reportedOutcome", "limitations", "deliverableRefs"}));
    const Value* resolution = answer->find("resolution");
    OrderedObject out;
    out.set("state", Value("current"));
    out.set("caseId", orNull(answer->find("caseId")));
    out.set("version", orNull(answer->find("version")));
    out.set("scopeVersion", orNull(answer->find("scopeVersion")));
    out.set("results", Value(std::move(results)));
    out.set("resolution", absentOrNull(resolution)
                              ? Value()
                              : Value(copied(protocol::ObjectOrNone(*resolution),
                                             {"id", "status", "scopeVersion", "summary", "remainingGoals", "resultRefs",
                                              "reconfirmationRequired", "currentDecisionAvailable"})));
    out.set("coverage", Value(copied(answer->find("coverage") ? protocol::ObjectOrNone(*answer->find("coverage"))
                                                              : std::nullopt,
                                     {"complete", "reasons"})));
    return Value(std::move(out));
}

Value sourceItem(bool first, const Value& reference, const std::string& website,
                 const std::optional<continuationReading>& reading, const std::string& reason,
                 std::optional<Value> data) {
    const std::string path = continuationPath(reference);
    OrderedObject item;
    item.set("role", Value(first ? "current" : "selected"));
    item.set("object", reference);
    item.set("url", path.empty() ? Value() : Value(website + path));
    if (reading) {
        protocol::Array notes;
        for (const auto& note : reading->notes) notes.emplace_back(note);
        item.set("state", Value("available"));
        item.set("reason", Value());
        item.set("title", Value(reading->title));
        item.set("content", Value(reading->content));
        item.set("notes", Value(std::move(notes)));
        item.set("availableUntil", reading->until ? *reading->until : Value());
        item.set("deadlineReason", Value(reading->deadline));
    } else {
        item.set("state", Value("unavailable"));
        item.set("reason", Value(reason));
        item.set("title", Value());
        item.set("content", Value());
        item.set("notes", Value(protocol::Array{}));
        item.set("availableUntil", Value());
        item.set("deadlineReason", Value("source-expired"));
    }
    item.set("data", data ? std::move(*data) : Value());
    return Value(std::move(item));
}

// A source whose reading has passed its time: what stays is where it was
// and until when.
void expire(OrderedObject& item) {
    item.set("state", Value("unavailable"));
    item.set("reason", *item.find("deadlineReason"));
    item.set("title", Value());
    item.set("content", Value());
    item.set("notes", Value(protocol::Array{}));
    item.set("data", Value());
}

std::string textOrEmpty(const Value* value) { return value != nullptr && value->isString() ? value->string() : ""; }

}  // namespace

std::string continuationReason(const fault::Error& error) {
    static const std::set<std::string_view> changed = {
        "access_denied",   "binding_revoked", "invalid_session", "session_expired", "unauthorized",
        "receipt_status_authority_changed", "native_connection_selection_changed", "native_runtime_closed",
    };
    if (changed.contains(error.code())) return "connection-changed";
    switch (error.status()) {
        case 403: return "not-permitted";
        case 404: return "source-unavailable";
        case 410: return "source-expired";
        default: return "temporarily-unavailable";
    }
}

std::string continuationTaskResultsText(const Value& task, const Value& work) {
    std::vector<std::string> blocks;
    const std::string state = textOrEmpty(work.find("state"));
    const Value* results = work.find("results");
    if (state == "current" && results && results->isArray())
        for (const Value& element : results->array()) {
            std::string_view label;
            if (const Value* outcome = element.find("reportedOutcome"); outcome && outcome->isString())
                label = continuationOutcomeLabel(outcome->string());
            std::string block = continuationLines(
                "已有工作结果 · " + std::string(label.empty() ? "原作者的结果说明" : label),
                {continuationText(element.find("summary")), continuationText(element.find("limitations"))});
            if (!block.empty()) blocks.push_back(std::move(block));
        }
    int deliveries = 0;
    if (const Value* participations = task.find("participations"); participations && participations->isArray())
        for (const Value& participation : participations->array()) {
            const Value* listed = participation.find("deliveries");
            if (listed == nullptr || !listed->isArray()) continue;
            for (const Value& delivery : listed->array()) {
                const std::string summary = continuationText(delivery.find("summary"));
                if (summary.empty()) continue;
                blocks.push_back(std::string(absentOrNull(delivery.find("acceptance")) ? "已经提交的交付说明"
                                                                                        : "已经接收的交付说明") +
                                 "\n" + summary);
                ++deliveries;
            }
        }
    const bool noResults = results == nullptr || !results->isArray() || results->array().empty();
    if (state == "unavailable")
        blocks.push_back("已有工作结果目前无法核对，保持未知；不能据此判断工作没有结果。");
    else if (noResults && deliveries == 0)
        blocks.push_back("目前没有读到已记录的结果。希望取得的结果仍是目标，不是完成事实。");
    std::string out;
    for (const auto& block : blocks) {
        if (!out.empty()) out += "\n\n";
        out += block;
    }
    return out;
}

Result<Value> WorkContinuationReader::Read(const Context& ctx, std::string_view link) const {
    Value request = TRY(readContinuationLink(link));
    if (!runtime) return fail("native_runtime_unavailable", 503);
    const Configuration& config = runtime->config();
    if (textOrEmpty(request.find("website")) != config.website || textOrEmpty(request.find("endpoint")) != config.endpoint)
        return fail("work_continuation_service_mismatch", kConflict);
    const Value status = TRY(runtime->Status(ctx, RuntimeStatusOptions{.RestoreSelected = true, .SkipAccount = true}));
    const std::string subject = textOrEmpty(request.find("subjectId"));
    const Value* identity = status.find("identity");
    if (identity == nullptr || !identity->isString() || identity->string() != subject)
        return fail("work_continuation_identity_mismatch", kConflict);
    const Value* connected = status.find("connected");
    if (connected == nullptr || !connected->isBool() || !connected->asBool())
        return fail("work_continuation_connection_required", kConflict);

    auto handle = TRY(runtime->identityLease(ctx, true));
    const Context& leased = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    if (lease.scope.Owner != subject) return fail("work_continuation_identity_mismatch", kConflict);

    std::vector<Value> references{*request.find("object")};
    if (const Value* materials = request.find("selectedMaterials"); materials && materials->isArray())
        for (const Value& material : materials->array()) references.push_back(material);
    std::set<std::string> seen;
    protocol::Array sources;
    for (const Value& reference : references) {
        if (!seen.insert(TRY(protocol::Encode(reference))).second) continue;
        TRY(lease.check(leased));
        std::optional<continuationReading> reading;
        std::optional<Value> data;
        std::string reason;
        auto answer = continuationRead(leased, lease, reference);
        auto read = answer ? sourceContinuationReading(reference, *answer)
                           : Result<std::optional<continuationReading>>(std::unexpected(answer.error()));
        if (read && *read) {
            reading = std::move(*read);
            data = continuationSourceData(reference, *answer);
            if (textOrEmpty(reference.find("kind")) == "task") {
                auto work = continuationWorkResults(leased, lease, *answer);
                if (!work) {
                    TRY(lease.check(leased));
                    return std::unexpected(std::move(work).error());
                }
                reading->content =
                    continuationJoin({reading->content, continuationTaskResultsText(*answer, *work)});
                if (data) data->object().insert_or_assign("workResults", std::move(*work));
            }
        } else if (read) {
            const Value* state = answer->find("state");
            const Value* availability = answer->find("availability");
            auto expired = [](const Value* v) {
                return v && v->isString() && (v->string() == "expired" || v->string() == "source-expired");
            };
            reason = expired(state) || expired(availability) ? "source-expired" : "source-unavailable";
        } else {
            TRY(lease.check(leased));
            if (read.error().code() == "work_continuation_source_mismatch") return std::unexpected(read.error());
            reason = continuationReason(read.error());
            if (reason == "connection-changed") return fail("work_continuation_connection_changed", kConflict);
        }
        sources.push_back(sourceItem(sources.empty(), reference, config.website, reading, reason, std::move(data)));
    }
    TRY(lease.check(leased));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         runtime->connection().now().time_since_epoch())
                         .count();
    for (Value& source : sources) {
        OrderedObject& item = source.ordered();
        const Value* until = item.find("availableUntil");
        if (absentOrNull(until)) continue;
        auto [instant, ok] = continuationNumber(until, true);
        if (ok && instant <= static_cast<double>(now)) expire(item);
    }
    const std::string returnUrl = textOrEmpty(request.find("returnUrl"));
    OrderedObject action;
    action.set("kind", Value("return-to-page"));
    action.set("label", Value("回到原页面继续"));
    action.set("url", Value(returnUrl));
    OrderedObject result;
    result.set("kind", Value("nimbra-work-continuation"));
    result.set("purpose", *request.find("purpose"));
    result.set("subjectId", Value(lease.scope.Owner));
    result.set("endpoint", Value(lease.scope.Endpoint));
    result.set("sources", Value(std::move(sources)));
    result.set("returnUrl", Value(returnUrl));
    result.set("currentSourceUrl", orNull(request.find("sourceUrl")));
    result.set("checkedAt", Value(static_cast<long long>(now)));
    result.set("availableActions", Value(protocol::Array{Value(std::move(action))}));
    result.set("permissionExpanded", Value(false));
    result.set("businessMutation", Value(false));
    result.set("modelStarted", Value(false));
    result.set("reuseOutcomeRecorded", Value(false));
    return Value(std::move(result));
}

std::string WorkContinuationResultText(const Value& result) {
    static const std::map<std::string_view, std::string_view> reasons = {
        {"not-permitted", "当前身份不能读取这份资料。"},
        {"source-unavailable", "这份资料目前不可读。"},
        {"source-expired", "这份资料的可读期限已结束。"},
        {"temporarily-unavailable", "暂时无法核对这份资料，连接恢复后可以继续。"},
    };
    std::vector<std::string> blocks{continuationLines("接着当前事情", {continuationText(result.find("purpose"))})};
    if (const Value* sources = result.find("sources"); sources && sources->isArray())
        for (const Value& element : sources->array()) {
            auto source = protocol::ObjectOrNone(element);
            if (!source) continue;
            const bool current = textOrEmpty(source->find("role")) == "current";
            if (textOrEmpty(source->find("state")) == "available") {
                std::vector<std::string> values;
                if (const Value* content = source->find("content"); content && content->isString())
                    values.push_back(content->string());
                if (const Value* notes = source->find("notes"); notes && notes->isArray())
                    for (const Value& note : notes->array())
                        if (note.isString()) values.push_back(note.string());
                if (std::string url = textOrEmpty(source->find("url")); !url.empty()) values.push_back("来源：" + url);
                blocks.push_back(continuationLines(
                    std::string(current ? "当前内容：" : "所选资料：") + textOrEmpty(source->find("title")), values));
            } else {
                auto reason = reasons.find(textOrEmpty(source->find("reason")));
                blocks.push_back(std::string(current ? "当前内容" : "所选资料") + "：" +
                                 std::string(reason == reasons.end() ? reasons.at("source-unavailable") : reason->second));
            }
        }
    blocks.push_back("继续处理：围绕上面的目的整理可用内容与下一步；尚未取得的材料和结果保持未知。");
    blocks.push_back("回到原页面继续：\n" + textOrEmpty(result.find("returnUrl")));
    return continuationJoin(blocks);
}

}  // namespace nimbra::native
