// Preparation of one work upload job: the choice and scope decide whether the
// work is covered, the token whether anything changed, the projection what
// leaves; the bounded document is stored as a "prepared" job before anything
// is sent.
#include "native/sync/sync_work_prepare.h"

#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/history/history_pending.h"
#include "native/history/history_read.h"
#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_settings.h"
#include "native/upload/upload_work_projection.h"

namespace nimbra::native {

using protocol::Value;

namespace {

int64_t memberInteger(const Value& object, std::string_view key) {
    const Value* v = object.isAnyObject() ? object.find(key) : nullptr;
    return v ? integer(*v) : 0;
}

int64_t environmentVersion(const Value& work) {
    const Value* environment = work.isAnyObject() ? work.find("environmentVersion") : nullptr;
    return environment && environment->isAnyObject() ? memberInteger(*environment, "version") : 0;
}

bool isTrue(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

Value member(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v ? *v : Value();
}

bool excluded(const Value& choice, const std::string& workId) {
    const Value* list = choice.find("excludedWorkIds");
    if (list == nullptr || !list->isArray()) return false;
    for (const Value& id : list->array())
        if (!id.isString()) return false;  // a list holding anything but texts counts as empty
    for (const Value& id : list->array())
        if (id.string() == workId) return true;
    return false;
}

Value answer(std::string_view state, const std::string* workId = nullptr) {
    protocol::OrderedObject out;
    out.set("state", std::string(state));
    if (workId != nullptr) out.set("workId", *workId);
    out.set("networkStarted", false);
    return Value(std::move(out));
}

fault::Error scopeChanged() {
    return fault::Error("work_sync_scope_changed", 409);
}

// The observations of a work the scope lets leave, in their form for upload;
// they are moved out of the record.
Value windowObservations(Value& record, const Value& work, const Row& scope, std::string_view endpoint) {
    const bool includeExisting = integer(column(scope, "include_existing")) != 0;
    const int64_t last = memberInteger(work, "lastSequence");
    const int64_t baseline = integer(column(scope, "baseline_sequence"));
    const Value selectedAt = cellValue(column(scope, "selected_at"));
    protocol::Array kept;
    Value* list = record.find("observations");
    if (list != nullptr && list->isArray()) {
        for (Value& observation : list->array()) {
            const int64_t sequence = memberInteger(observation, "sequence");
            if (sequence > last) continue;
            if (!includeExisting) {
                const Value* occurred = observation.isAnyObject() ? observation.find("occurredAt") : nullptr;
                const Value* at = occurred && !occurred->isNull()
                                      ? occurred
                                      : (observation.isAnyObject() ? observation.find("observedAt") : nullptr);
                if (sequence <= baseline || !uploadAfter(at, &selectedAt)) continue;
            }
            kept.push_back(uploadManagedObservation(std::move(observation), endpoint));
        }
    }
    return Value(std::move(kept));
}

Value windowEnvironments(const Value& record, const Row& scope) {
    const int64_t baseline = integer(column(scope, "baseline_environment"));
    const Value selectedAt = cellValue(column(scope, "selected_at"));
    protocol::Array kept;
    const Value* list = record.find("environments");
    if (list != nullptr && list->isArray())
        for (const Value& environment : list->array())
            if (memberInteger(environment, "version") > baseline &&
                uploadAfter(environment.isAnyObject() ? environment.find("observedAt") : nullptr, &selectedAt))
                kept.push_back(environment);
    return Value(std::move(kept));
}

}  // namespace

std::string workUploadToken(const Value& work, const UploadPrivacySettings& settings) {
    return "window-v1:" + std::to_string(memberInteger(work, "lastSequence")) + ":" +
           std::to_string(memberInteger(work, "summaryRevision")) + ":" + std::to_string(environmentVersion(work)) +
           ":" + std::to_string(settings.revision);
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> uploadTime(const Value* value) {
    if (value == nullptr || !value->isString()) return std::nullopt;
    static const re2::RE2 pattern(
        R"((\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Groups that may stay unmatched are read as text: an unmatched group
    // never parses as a number.
    std::string fraction, zulu, sign, offsetHours, offsetMinutes;
    if (!re2::RE2::FullMatch(value->string(), pattern, &year, &month, &day, &hour, &minute, &second, &fraction, &zulu,
                             &sign, &offsetHours, &offsetMinutes))
        return std::nullopt;
    const int offsetHour = sign.empty() ? 0 : std::stoi(offsetHours);
    const int offsetMinute = sign.empty() ? 0 : std::stoi(offsetMinutes);
    using namespace std::chrono;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60 || offsetHour > 23 || offsetMinute > 59)
        return std::nullopt;
    int64_t nanos = 0;
    if (!fraction.empty()) {
        fraction.resize(9, '0');
        nanos = std::stoll(fraction);
    }
    sys_time<nanoseconds> t = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos);
    const minutes offset = hours(offsetHour) + minutes(offsetMinute);
    if (sign == "+") t -= offset;
    if (sign == "-") t += offset;
    return t;
}

bool uploadAfter(const Value* value, const Value* cutoff) {
    auto at = uploadTime(value);
    auto from = uploadTime(cutoff);
    return at && from && *at >= *from;
}

Value uploadManagedObservation(Value observation, std::string_view endpoint) {
    if (!observation.isAnyObject()) return observation;
    const Value* details = observation.find("details");
    const Value* source = observation.find("source");
    if (details != nullptr && !details->isAnyObject()) details = nullptr;
    if (source != nullptr && !source->isAnyObject()) source = nullptr;
    const Value* locatorValue = source ? source->find("locator") : nullptr;
    const std::string locator = locatorValue && locatorValue->isString() ? locatorValue->string() : std::string();
    const Value* kind = source ? source->find("kind") : nullptr;
    const Value* ref = details ? details->find("managedSourceRef") : nullptr;
    const bool managed = runtimeTruthy(ref) || locator.starts_with("nimbra:") ||
                         (kind && kind->isString() && kind->string() == "external-material" &&
                          locator.starts_with(std::string(endpoint) + "/"));
    if (!managed) return observation;
    Value reference = ref && !ref->isNull() ? *ref : Value(locator);
    if (!reference.isString()) {
        protocol::Object kept;
        if (reference.isAnyObject())
            for (std::string_view key : {"kind", "id", "version", "endpoint", "locator"})
                if (const Value* v = reference.find(key)) kept.insert_or_assign(std::string(key), *v);
        reference = Value(std::move(kept));
    }
    protocol::Object bodyless;
    bodyless.insert_or_assign("managedSourceRef", std::move(reference));
    bodyless.insert_or_assign("bodyExcluded", true);
    Value out = std::move(observation);
    if (out.isOrdered()) {
        out.ordered().set("content", Value());
        out.ordered().set("details", Value(std::move(bodyless)));
    } else {
        out.object().insert_or_assign("content", Value());
        out.object().insert_or_assign("details", Value(std::move(bodyless)));
    }
    return out;
}

Result<Value> WorkUpload::Prepare(const Context& ctx, const UploadMarkers& markers, const std::string& workId) const {
    if (workId.empty() || protocol::TextLength(workId) > 512) return fail("work_sync_input_invalid", 409);
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    const std::string& owner = scope.Owner;

    // One read finds what a work already selected needs: the choice, the
    // work's scope under it and a job still open in that scope. Only a work
    // without its scope takes the write below.
    Value choice;
    bool isExcluded = false;
    std::optional<Row> workScope;
    std::optional<Row> pending;
    const char* selectScope = "SELECT * FROM work_sync_scopes WHERE owner_id=? AND endpoint=? AND work_id=?";
    const auto readPending = [&](const Database& db, const std::string& found, const Cell& scopeId) -> Result<void> {
        pending = TRY(oneMap(ctx, db,
                             "SELECT * FROM work_sync_jobs WHERE owner_id=? AND endpoint=? AND work_id=? AND "
                             "scope_id=? AND state IN ('unknown','prepared') ORDER BY updated_at LIMIT 1",
                             {found, endpoint(), workId, scopeId}));
        return {};
    };
    TRY(queue(ctx, Access::Read, owner, scope, [&](const Database* db, const std::string& found) -> Result<void> {
        choice = TRY(workUploadChoice(ctx, db, found, endpoint()));
        if (db == nullptr || !isTrue(choice, "enabled")) return {};
        isExcluded = excluded(choice, workId);
        if (isExcluded) return {};
        auto row = TRY(oneMap(ctx, *db, selectScope, {found, endpoint(), workId}));
        const Value choiceId = member(choice, "choiceId");
        if (!row || !choiceId.isString() || text(column(*row, "choice_id")) != choiceId.string()) return {};
        workScope = std::move(row);
        return readPending(*db, found, column(*workScope, "scope_id"));
    }));
    if (!isTrue(choice, "enabled")) return answer("not-selected");

    Value record = TRY(WorkGet(ctx, store(), WorkQuery{.nimbraId = owner, .workId = workId, .limit = 1}));
    if (!record.isAnyObject()) return fail("local_work_unavailable", 409);
    Value work = member(record, "work");
    if (isExcluded) return answer("not-selected");

    // A new scope for future work, under the choice read above.
    if (!workScope) {
        TRY(queue(ctx, Access::Write, owner, scope, [&](const Database* db, const std::string& found) -> Result<void> {
            if (db == nullptr) return std::unexpected(scopeChanged());
            Value current = TRY(workUploadChoice(ctx, db, found, endpoint()));
            if (!isTrue(current, "enabled") || member(current, "choiceId") != member(choice, "choiceId"))
                return std::unexpected(scopeChanged());
            if (excluded(current, workId)) return {};
            auto row = TRY(oneMap(ctx, *db, selectScope, {found, endpoint(), workId}));
            const Value choiceId = member(current, "choiceId");
            if (row && choiceId.isString() && text(column(*row, "choice_id")) == choiceId.string()) {
                workScope = std::move(row);
                return readPending(*db, found, column(*workScope, "scope_id"));
            }
            const Value selectedAt = member(current, "selectedAt");
            if (!isTrue(current, "includeFutureWork") || !choiceId.isString() || !selectedAt.isString() ||
                !uploadAfter(work.find("startedAt"), &selectedAt))
                return {};
            TRY(rowsMaps(ctx, *db,
                         "INSERT INTO work_sync_scopes(owner_id,endpoint,work_id,choice_id,scope_id,baseline_sequence,"
                         "baseline_environment,baseline_summary,include_existing,selected_at,last_token,blocked) "
                         "VALUES(?,?,?,?,?,0,0,0,0,?,NULL,0) ON CONFLICT(owner_id,endpoint,work_id) DO UPDATE SET "
                         "choice_id=excluded.choice_id,scope_id=excluded.scope_id,baseline_sequence=0,"
                         "baseline_environment=0,baseline_summary=0,include_existing=0,selected_at=excluded.selected_at,"
                         "last_token=NULL,blocked=0",
                         {found, endpoint(), workId, choiceId.string(), TRY(identityformat::RandomUUID()),
                          selectedAt.string()}));
            workScope = TRY(oneMap(ctx, *db, selectScope, {found, endpoint(), workId}));
            // A fresh scope id: no job can be open in it yet.
            return {};
        }));
    }
    if (!workScope) return answer("not-selected");
    if (integer(column(*workScope, "blocked")) != 0) return answer("owner-deleted", &workId);
    const Cell scopeId = column(*workScope, "scope_id");

    if (pending) return workJobView(*pending);

    const auto privacy = TRY(ReadUploadPrivacy(ctx, store(), scope));
    if (privacy.owner != owner) return fail("work_sync_identity_changed", 409);
    if (privacy.settings.level == kLevelLocalOnly) return answer("local-only");
    std::string token = workUploadToken(work, privacy.settings);
    if (text(column(*workScope, "last_token")) == token &&
        !std::holds_alternative<std::monostate>(column(*workScope, "last_token")))
        return answer("current", &workId);
    const bool includeExisting = integer(column(*workScope, "include_existing")) != 0;
    if (!includeExisting && integer(column(*workScope, "baseline_sequence")) >= memberInteger(work, "lastSequence") &&
        integer(column(*workScope, "baseline_environment")) >= environmentVersion(work) &&
        integer(column(*workScope, "baseline_summary")) >= memberInteger(work, "summaryRevision"))
        return answer("current", &workId);

    if (privacy.settings.level != kLevelHistoryOverview) {
        record = TRY(WorkExport(ctx, store(), WorkQuery{.nimbraId = owner, .workId = workId}));
        work = member(record, "work");
        token = workUploadToken(work, privacy.settings);
    }
    Value material = record.isOrdered() ? Value(record.ordered().takeValues()) : std::move(record);
    Value observations = windowObservations(material, work, *workScope, endpoint());
    material.object().insert_or_assign("observations", std::move(observations));
    if (!includeExisting) material.object().insert_or_assign("environments", windowEnvironments(material, *workScope));

    Value document = TRY(ProjectWorkForUpload(privacy.settings, material));
    Value data = std::move(*document.find("data"));
    if (!includeExisting && data.isObject()) {
        data.object().erase("summary");
        const Value selectedAt = cellValue(column(*workScope, "selected_at"));
        const Value* started = data.find("startedAt");
        if (uploadTime(started) && uploadTime(&selectedAt) && *uploadTime(started) < *uploadTime(&selectedAt))
            data.object().erase("startedAt");
    }
    const std::string encoded = TRY(boundWorkDocument(std::move(data)));

    if (testhooks::beforeWorkJobStore != nullptr) testhooks::beforeWorkJobStore();
    Value view;
    TRY(queue(ctx, Access::Write, owner, scope, [&](const Database* db, const std::string& found) -> Result<void> {
        if (db == nullptr) return std::unexpected(scopeChanged());
        Value current = TRY(workUploadChoice(ctx, db, found, endpoint()));
        auto now = TRY(oneMap(ctx, *db, "SELECT * FROM work_sync_scopes WHERE owner_id=? AND endpoint=? AND work_id=?",
                              {found, endpoint(), workId}));
        if (!isTrue(current, "enabled") || member(current, "choiceId") != member(choice, "choiceId") ||
            member(current, "targetAccountId") != member(choice, "targetAccountId") || !now ||
            column(*now, "scope_id") != scopeId || integer(column(*now, "blocked")) != 0)
            return std::unexpected(scopeChanged());
        auto same = TRY(oneMap(ctx, *db,
                               "SELECT * FROM work_sync_jobs WHERE owner_id=? AND endpoint=? AND work_id=? AND "
                               "scope_id=? AND source_token=?",
                               {found, endpoint(), workId, scopeId, token}));
        if (same) {
            view = workJobView(*same);
            return {};
        }
        const Value target = member(choice, "targetAccountId");
        const Value choiceId = member(choice, "choiceId");
        if (!target.isString() || !choiceId.isString()) return std::unexpected(scopeChanged());
        const std::string id = TRY(identityformat::RandomUUID());
        TRY(rowsMaps(
            ctx, *db,
            "INSERT INTO work_sync_jobs(id,owner_id,endpoint,target_id,work_id,choice_id,scope_id,"
            "source_token,data_json,expected_revision,revision,state,error_code,updated_at) "
            "VALUES(?,?,?,?,?,?,?,?,?,NULL,NULL,'prepared',NULL,?)",
            {id, found, endpoint(), target.string(), workId, choiceId.string(), scopeId, token, encoded, localNow()}));
        auto stored = TRY(oneMap(ctx, *db, "SELECT * FROM work_sync_jobs WHERE id=?", {id}));
        if (!stored) return std::unexpected(scopeChanged());
        view = workJobView(*stored);
        return {};
    }));
    return view;
}

}  // namespace nimbra::native
