// The personal summary component, its record and lease, and the value
// helpers of the personal summary code.
#include "native/personal/personal_summary_store.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "jstext/jstext.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "protocol/number_of.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"
#include "summaries/summaries.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// The record of the lease's owner inside an operation of With: the default
// document without a file; order is set from the file when there is one.
Result<Value> loadRecord(const std::string& directory, const ChoiceScope& scope, std::vector<std::string>& order) {
    const std::string key = std::string(kPersonalSummaryKey) + scope.Owner;
    auto bytes = TRY(readFileLimited(connectionRecordPath(directory, key), kMaxPersonalSummaryFileBytes));
    if (!bytes) return psState(std::nullopt, scope.Owner);
    if (bytes->size() > kMaxPersonalSummaryFileBytes) return fail("native_record_invalid", 409);
    order = psRecordOrder(*bytes);
    auto decoded = TRY(jstext::DecodeJSON(*bytes));
    return psState(std::move(decoded), scope.Owner);
}

}  // namespace

// ---- component --------------------------------------------------------------

NativePersonalSummaries& NativePersonalSummaries::of(const Runtime& runtime) {
    return *static_cast<NativePersonalSummaries*>(runtime.component(kPersonalSummariesComponent));
}

RuntimeComponentMaker NativePersonalSummaries::maker() {
    return {&kPersonalSummariesComponent,
            [](Runtime* runtime) { return std::make_unique<NativePersonalSummaries>(runtime); }};
}

void NativePersonalSummaries::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

bool NativePersonalSummaries::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

int64_t NativePersonalSummaries::nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_->connection().now().time_since_epoch()).count();
}

Result<personalSummaryOperation> NativePersonalSummaries::begin(const Context& ctx) {
    if (closed()) return fail("native_runtime_closed", 409);
    // Not an ordinary operation: local summary work goes on while the person
    // has stopped the connection or a connect is running.
    auto operation = std::make_shared<runtimeOperation>(TRY(runtime_->operation(ctx, false)));
    const Context& context = operation->context();
    ChoiceScope scope = TRY(choiceScope(context, runtime_->store()));
    if (scope.Owner.empty()) return fail("native_identity_required", 409);
    auto snapshot = TRY(runtime_->connection().Snapshot(context));
    personalSummaryLease lease{.host = this, .scope = std::move(scope), .generation = operation->generation()};
    if (snapshot && snapshot->SubjectID == lease.scope.Owner) lease.connection = std::move(*snapshot);
    Context kept = context;
    return personalSummaryOperation(std::move(kept), std::shared_ptr<void>(std::move(operation)), std::move(lease));
}

// ---- lease --------------------------------------------------------------------

Result<void> personalSummaryLease::check(const Context& ctx, bool network) const {
    if (ctx.cancelled()) return std::unexpected(contextError());
    if (host->closed()) return fail("native_runtime_closed", 409);
    Runtime& runtime = host->runtime();
    TRY(runtime.checkOperation(generation));
    if (TRY(choiceScope(ctx, runtime.store())) != scope) return fail("native_identity_changed", 409);
    if (!network) return {};
    auto fresh = TRY(runtime.connection().Snapshot(ctx));
    if (!connection || !fresh || fresh->SubjectID != scope.Owner || fresh->Endpoint != connection->Endpoint ||
        fresh->BindingID != connection->BindingID || fresh->Generation != connection->Generation)
        return fail("summary_binding_changed", 409);
    return {};
}

Result<Value> personalSummaryLease::read(const Context& ctx) {
    TRY(check(ctx, false));
    const Store& store = host->runtime().store();
    Value state;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        state = TRY(loadRecord(directory, scope, order));
        return {};
    }));
    TRY(check(ctx, false));
    return state;
}

Result<Value> personalSummaryLease::update(const Context& ctx,
                                           const std::function<Result<void>(Value& state)>& change) {
    TRY(check(ctx, false));
    const Store& store = host->runtime().store();
    Value state;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        state = TRY(loadRecord(directory, scope, order));
        TRY(change(state));

        // The document is the state itself, lent member by member for the
        // write and given back afterwards; the summaries go into it in the
        // order of the file, new ones by ascending id.
        Value* summaries = state.find("summaries");
        if (summaries != nullptr && summaries->isOrdered()) *summaries = Value(summaries->ordered().takeValues());
        OrderedObject ordered;
        if (summaries != nullptr && summaries->isObject()) {
            Object& members = summaries->object();
            std::set<std::string_view> placed;
            for (const std::string& id : order) {
                auto found = members.find(id);
                if (found == members.end() || !placed.insert(found->first).second) continue;
                ordered.set(found->first, std::move(found->second));
            }
            for (auto& [id, record] : members)
                if (!placed.contains(id)) ordered.set(id, std::move(record));
        }
        Object document;
        std::vector<std::string> lent;
        for (auto& [name, member] : state.object()) {
            if (name == "summaries" && summaries->isObject()) continue;
            std::swap(document[name], member);
            lent.push_back(name);
        }
        std::vector<std::string> keys = ordered.keys();
        const bool orderedSummaries = summaries != nullptr && summaries->isObject();
        if (orderedSummaries) document.insert_or_assign("summaries", Value(std::move(ordered)));
        Value written(std::move(document));
        auto saved = uploadNativeRecordWithin(directory, std::string(kPersonalSummaryKey) + scope.Owner, written);
        for (const std::string& name : lent) std::swap(written.object()[name], state.object()[name]);
        if (orderedSummaries) {
            Object& members = state.find("summaries")->object();
            OrderedObject& back = written.object().find("summaries")->second.ordered();
            for (const std::string& id : back.insertionOrder()) members.find(id)->second = std::move(*back.find(id));
        }
        TRY(std::move(saved));
        order = std::move(keys);
        return {};
    }));
    TRY(check(ctx, false));
    return state;
}

Result<void> personalSummaryLease::connect(const Context& ctx) {
    if (connection) return {};
    TRY(check(ctx, false));
    Runtime& runtime = host->runtime();
    if (auto opened = runtime.Restore(ctx); !opened) {
        if (opened.error().code() == "native_connection_choice_required") return {};
        return std::unexpected(std::move(opened).error());
    }
    TRY(check(ctx, false));
    auto snapshot = TRY(runtime.connection().Snapshot(ctx));
    if (snapshot && snapshot->SubjectID == scope.Owner) connection = std::move(*snapshot);
    return {};
}

Result<Value> personalSummaryLease::call(const Context& ctx, std::string_view action, const Value& input) {
    TRY(check(ctx, true));
    auto answer = host->runtime().Call(ctx, "/v2/personal-summaries/" + std::string(action), input,
                                       ConnectionCallOptions{.ExpectedScope = scope});
    // A binding that changed meanwhile wins over whatever the service said.
    TRY(check(ctx, true));
    if (!answer) return std::unexpected(std::move(answer).error());
    auto encoded = TRY(jstext::EncodeJSON(*answer));
    auto copy = TRY(jstext::DecodeJSON(encoded));
    auto object = protocol::ObjectOrNone(&copy);
    return object ? std::move(*object) : Value(Object{});
}

// ---- helpers ------------------------------------------------------------------

bool psTextIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

Value psDefaultState(std::string_view owner) {
    Object preference{{"state", "unset"},        {"endpoint", nullptr},   {"roomIds", nullptr},
                      {"includeExisting", true}, {"selectedAt", nullptr}, {"cloudRevision", nullptr}};
    return Value(Object{{"schemaVersion", 1},
                        {"subjectId", owner},
                        {"preference", std::move(preference)},
                        {"summaries", Object{}},
                        {"queue", Array{}}});
}

Result<Value> psState(std::optional<Value> value, std::string_view owner) {
    if (!value) return psDefaultState(owner);
    if (!value->isAnyObject() || !psTextIs(value->find("subjectId"), owner) || protocol::TruncatedInteger(value->find("schemaVersion")) != 1)
        return fail("invalid_summary_local_owner", 409);
    const Value* preference = value->find("preference");
    const Value* summaries = value->find("summaries");
    const Value* queue = value->find("queue");
    if (preference == nullptr || !preference->isAnyObject() || summaries == nullptr || !summaries->isAnyObject() ||
        queue == nullptr || !queue->isArray())
        return fail("invalid_summary_local_owner", 409);
    if (value->isOrdered()) return Value(value->ordered().values());
    return std::move(*value);
}

bool psAllowed(const Value& preference, const Value& record) {
    const std::string* state = preference.findString("state");
    if (state == nullptr || (*state != "enabled" && *state != "enabled-pending-binding")) return false;
    const Value* endpoint = preference.find("endpoint");
    const Value* recordEndpoint = record.find("endpoint");
    if ((endpoint == nullptr) != (recordEndpoint == nullptr)) return false;
    if (endpoint != nullptr && !(endpoint->kind() == recordEndpoint->kind() && *endpoint == *recordEndpoint))
        return false;
    const Value* rooms = preference.find("roomIds");
    if (rooms != nullptr && !rooms->isNull()) {
        const Value* room = record.find("roomId");
        bool listed = false;
        if (rooms->isArray() && room != nullptr)
            for (const Value& id : rooms->array()) listed = listed || (id.kind() == room->kind() && id == *room);
        if (!listed) return false;
    }
    const Value* include = preference.find("includeExisting");
    if (include != nullptr && include->isBool() && include->asBool()) return true;
    return protocol::DoubleOrZero(record.find("createdAt")) >= protocol::DoubleOrZero(preference.find("selectedAt"));
}

Value* psQueueFind(Value& state, std::string_view versionId) {
    Value* queue = state.find("queue");
    if (queue == nullptr || !queue->isArray()) return nullptr;
    for (Value& entry : queue->array())
        if (entry.isAnyObject() && psTextIs(entry.find("versionId"), versionId)) return &entry;
    return nullptr;
}

const Value* psQueueFind(const Value& state, std::string_view versionId) {
    return psQueueFind(const_cast<Value&>(state), versionId);
}

std::vector<const Value*> psSummaryRecords(const Value& state, const std::vector<std::string>& order) {
    std::vector<const Value*> out;
    const Value* summaries = state.find("summaries");
    if (summaries == nullptr || !summaries->isAnyObject()) return out;
    const Object& members = summaries->isObject() ? summaries->object() : summaries->ordered().values();
    std::set<std::string_view> placed;
    for (const std::string& id : order) {
        auto found = members.find(id);
        if (found == members.end() || !placed.insert(found->first).second) continue;
        if (found->second.isAnyObject()) out.push_back(&found->second);
    }
    for (const auto& [id, record] : members)
        if (!placed.contains(id) && record.isAnyObject()) out.push_back(&record);
    return out;
}

std::vector<std::string> psRecordOrder(std::string_view bytes) {
    auto decoded = protocol::DecodeOrdered(bytes);
    if (!decoded || !decoded->isOrdered()) return {};
    const Value* summaries = decoded->find("summaries");
    if (summaries == nullptr || !summaries->isOrdered()) return {};
    return summaries->ordered().keys();
}

void psFilterQueue(Value& state, const std::function<bool(const Value& entry)>& test) {
    Array kept;
    if (Value* queue = state.find("queue"); queue != nullptr && queue->isArray()) {
        for (Value& entry : queue->array()) {
            Value object = entry.isObject()    ? std::move(entry)
                           : entry.isOrdered() ? Value(entry.ordered().values())
                                               : Value(Object{});
            if (test(object)) kept.push_back(std::move(object));
        }
    }
    state.object().insert_or_assign("queue", Value(std::move(kept)));
}

Result<Value> psContent(const Value& value) {
    auto encoded = TRY(jstext::EncodeJSON(value));
    Value copy = TRY(jstext::DecodeJSON(encoded));
    Object request{{"versionId", kNilUUID}, {"summaryId", kNilUUID},   {"roomId", kNilUUID},
                   {"baseRevision", 0},     {"preferenceRevision", 0}, {"content", std::move(copy)}};
    Value parsed = TRY(summaries::Parse("put", Value(std::move(request))));
    return std::move(*parsed.find("content"));
}

}  // namespace nimbra::native
