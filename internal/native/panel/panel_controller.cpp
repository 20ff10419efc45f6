// The object panel's controller: argument preparation, the call lease, the
// views with their eviction, the draft and host view records, browser
// navigation of a view and the per-record serial gate.
#include "native/panel/panel_controller.h"

#include <chrono>
#include <regex>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/help/help_input.h"
#include "native/help/help_sources.h"
#include "native/help/help_store.h"
#include "native/help/help_tools.h"
#include "native/help/trust_json.h"
#include "native/contract/contract_schema.h"
#include "native/store/native_record.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view panelContractDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kOperationFailed = "panel_operation_failed";

Value nullable(std::string_view text) { return text.empty() ? Value(nullptr) : Value(std::string(text)); }

const Value* member(const Value& value, std::string_view key) { return value.isAnyObject() ? value.find(key) : nullptr; }

std::string textOf(const Value* value) { return value && value->isString() ? value->string() : std::string(); }

int64_t unixNow(const Runtime& runtime) {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime.connection().now().time_since_epoch()).count();
}

bool plainCode(std::string_view code) {
    static const std::regex pattern("^[a-z0-9_-]{1,100}$");
    return std::regex_match(code.begin(), code.end(), pattern);
}

// The member of the record as an integer; panelInteger decides whether it is one.
int64_t integerOf(const Value& value) { return static_cast<int64_t>(std::stod(value.isNumber() ? value.number().text : value.string())); }

// The stored revision of a record that may hold one: 0 without record or
// revision, nothing for a revision that is no integer of 0 or more.
std::optional<int64_t> storedRevision(const std::optional<Value>& record) {
    if (!record) return 0;
    const Value* revision = member(*record, "revision");
    if (!revision || revision->isNull()) return 0;
    if (!panelInteger(*revision, 0)) return std::nullopt;
    return integerOf(*revision);
}

}  // namespace

// ---- shared functions --------------------------------------------------------

const std::map<std::string, Value, std::less<>>& panelContracts() {
    static const auto contracts = [] {
        std::map<std::string, Value, std::less<>> out;
        auto document = protocol::Decode<Value>(embedded::panelContractDocument);
        if (!document || !document->isObject()) return out;
        for (const auto& [name, schema] : document->object()) {
            Value copy = schema;
            if (name == "nimbra_host_view_state" && copy.isObject()) copy.object().insert_or_assign("type", "object");
            out.emplace(name, std::move(copy));
        }
        return out;
    }();
    return contracts;
}

Result<Value> panelInput(std::string_view tool, const Value& arguments) {
    auto failed = [] { return fail(std::string(kOperationFailed), 409); };
    const auto& contracts = panelContracts();
    auto schema = contracts.find(tool);
    if (schema == contracts.end()) return failed();
    auto copied = trustJSON(arguments);
    if (!copied || !*copied) return failed();
    Value input = std::move(**copied);
    auto trim = [](Value& holder, std::string_view key) {
        if (Value* text = holder.find(key); text && !text->isNull()) *text = helpTrim(*text);
    };
    if (tool == "nimbra_panel_message_send") trim(input, "text");
    if (tool == "nimbra_host_view_state") trim(input, "hostName");
    if (tool == "nimbra_panel")
        if (Value* object = input.find("object"); object && object->isObject()) trim(*object, "query");
    remoteDefaults(schema->second, input);
    if (!remoteChatValidate(schema->second, input)) return failed();
    return input;
}

Value panelOrderedInput(const Value& input) {
    protocol::OrderedObject object;
    const Value* given = member(input, "object");
    for (std::string_view key : {"kind", "id", "versionId", "topic", "query", "section"})
        if (const Value* value = given ? member(*given, key) : nullptr) object.set(std::string(key), *value);
    protocol::OrderedObject origin;
    const Value* from = member(input, "origin");
    for (std::string_view key : {"host", "workRef"})
        if (const Value* value = from ? member(*from, key) : nullptr) origin.set(std::string(key), *value);
    const Value* session = member(input, "helpSessionId");
    return Value(Array{given && given->isAnyObject() ? Value(std::move(object)) : Value(nullptr),
                       session ? *session : Value(nullptr),
                       from && from->isAnyObject() ? Value(std::move(origin)) : Value(nullptr)});
}

std::string panelCode(const fault::Error& error) {
    std::string code(error.code());
    if (code == "internal_error" && !error.text().empty() && error.text() != code) code = error.text();
    return plainCode(code) ? code : "panel_source_unavailable";
}

bool panelFatal(const fault::Error& error) {
    const std::string code = panelCode(error);
    return code == "panel_identity_changed" || code == "panel_connection_changed" ||
           code == "receipt_status_authority_changed";
}

bool panelInteger(const Value& value, int64_t minimum) {
    std::string text;
    if (value.isNumber())
        text = value.number().text;
    else if (value.isString())
        text = value.string();
    else
        return false;
    static const std::regex decimal("^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][-+]?[0-9]+)?$");
    if (!std::regex_match(text, decimal)) return false;
    double number = 0;
    try {
        number = std::stod(text);
    } catch (...) {
        return false;
    }
    if (number != static_cast<double>(static_cast<int64_t>(number))) return false;
    return number >= static_cast<double>(minimum) && number <= static_cast<double>(kPanelMaxInteger);
}

Value panelTextValue(const Value* value, std::size_t maximum) {
    std::u16string units;
    if (value && value->isString())
        units = protocol::toUtf16(value->string());
    else if (value && value->isUnits())
        units = value->units();
    else
        return Value(nullptr);
    if (units.size() > maximum) units.resize(maximum);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (high || low) return Value(std::move(units));
    }
    return Value(protocol::fromUtf16(units));
}

const Value* panelMember(const Value* value, std::string_view key) {
    return value && value->isAnyObject() ? value->find(key) : nullptr;
}

std::string panelString(const Value* value) { return textOf(value); }

Value panelOrNull(const Value* value) { return value ? *value : Value(nullptr); }

void panelSet(Value& object, std::string_view key, Value value) {
    if (object.isOrdered())
        object.ordered().set(std::string(key), std::move(value));
    else if (object.isObject())
        object.object().insert_or_assign(std::string(key), std::move(value));
}

// ---- the lease -----------------------------------------------------------------

Result<void> panelLease::check(const Context& ctx) const {
    if (!panel || panel->closed()) return fail("panel_closed", 409);
    if (ctx.cancelled()) return std::unexpected(contextError());
    Runtime& runtime = *panel->runtime();
    if (!runtime.checkOperation(generation)) return fail("panel_connection_changed", 409);
    const ChoiceScope now = TRY(choiceScope(ctx, runtime.store()));
    if (now.Owner != scope.Owner || now.Endpoint != scope.Endpoint) return fail("panel_identity_changed", 409);
    if (now != scope) return fail("panel_connection_changed", 409);
    if (!runtime.connection().check(ctx, connection)) return fail("panel_connection_changed", 409);
    return {};
}

Result<void> panelLease::guard(const std::string& directory) const {
    Runtime& runtime = *panel->runtime();
    if (!runtime.checkOperation(generation)) return fail("panel_connection_changed", 409);
    if (!verifyChoiceWithin(runtime.store(), directory, scope)) return fail("panel_identity_changed", 409);
    return {};
}

Result<std::shared_ptr<panelView>> panelLease::required(const Context& ctx, std::string_view viewId) const {
    std::shared_ptr<panelView> view;
    {
        std::lock_guard lock(panel->mu_);
        auto found = panel->views_.find(viewId);
        if (found == panel->views_.end()) return fail("panel_view_expired", 409);
        view = found->second;
    }
    if (view->owner != scope.Owner || view->endpoint != scope.Endpoint) return fail("panel_identity_changed", 409);
    TRY(check(ctx));
    return view;
}

Result<std::string> panelLease::ownerScope() const {
    return helpHash(Value(Array{nullable(scope.Owner), nullable(scope.DeviceID), nullable(scope.Endpoint),
                                nullable(binding), connectionGeneration}));
}

Result<Value> panelLease::call(const Context& ctx, std::string_view path, const std::optional<Value>& body) const {
    TRY(check(ctx));
    ConnectionCallOptions options;
    options.Method = body ? "POST" : "GET";
    options.ExpectedScope = scope;
    auto answer = panel->runtime()->Call(ctx, path, body, options);
    TRY(check(ctx));
    if (!answer) return answer;
    auto plain = trustJSON(*answer);
    if (!plain || !*plain) return fail("panel_source_unavailable", 409);
    return std::move(**plain);
}

Result<std::optional<Value>> panelLease::read(const Context& ctx, std::string_view key) const {
    TRY(check(ctx));
    std::optional<Value> out;
    const Store& store = panel->runtime()->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(guard(directory));
        auto record = TRY(helpReadRecord(connectionRecordPath(directory, key)));
        out = std::move(record.record);
        return {};
    }));
    TRY(check(ctx));
    return out;
}

Result<Value> panelLease::update(const Context& ctx, std::string_view key,
                                 const std::function<Result<Value>(std::optional<Value>)>& change) const {
    TRY(check(ctx));
    Value written;
    const Store& store = panel->runtime()->store();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(guard(directory));
        auto current = TRY(helpReadRecord(connectionRecordPath(directory, key)));
        written = TRY(change(std::move(current.record)));
        return uploadNativeRecordWithin(directory, key, written);
    }));
    TRY(check(ctx));
    return written;
}

Result<Value> panelLease::put(const Context& ctx, std::string_view key, const Value& record) const {
    return update(ctx, key, [&](std::optional<Value>) -> Result<Value> { return record; });
}

Result<Value> panelLease::helpCall(const Context& ctx, std::string_view tool, const Value& input) const {
    NativeHelp* help = panel->help();
    if (!help) return fail("help_operation_failed", 409);
    TRY(check(ctx));
    auto answer = native::helpCall(*help, ctx, tool, input);
    TRY(check(ctx));
    if (!answer) return answer;
    auto plain = trustJSON(*answer);
    if (!plain || !*plain) return fail("help_operation_failed", 409);
    return std::move(**plain);
}

Result<Value> panelLease::save(const Context& ctx, const panelView& view, const Value& arguments, bool reply) const {
    const Value input = panel->viewInput(view);
    if (reply && textOf(member(input.find("object") ? *input.find("object") : Value(), "kind")) != "room")
        return fail("panel_room_required", 409);
    const std::string key = view.draftKey + (reply ? ":reply" : "");
    const Value* expected = arguments.find("expectedRevision");
    if (!expected || !panelInteger(*expected, 0)) return fail(std::string(kOperationFailed), 409);
    const int64_t wanted = integerOf(*expected);
    const Value draft = arguments.find("draft") ? *arguments.find("draft") : Value("");
    const int64_t now = unixNow(*panel->runtime());
    auto stored = TRY(panel->serial(ctx, key, [&]() -> Result<Value> {
        return update(ctx, key, [&](std::optional<Value> current) -> Result<Value> {
            auto revision = storedRevision(current);
            if (!revision || *revision != wanted) return fail("panel_draft_conflict", 409);
            Object record{{"draft", draft}, {"revision", Value(static_cast<long long>(wanted + 1))},
                          {"updatedAt", Value(static_cast<long long>(now))}};
            return Value(std::move(record));
        });
    }));
    protocol::OrderedObject shown;
    shown.set("text", *stored.find("draft"));
    shown.set("revision", *stored.find("revision"));
    shown.set("scope", "this-device-only");
    protocol::OrderedObject out;
    out.set("viewId", view.id);
    out.set(reply ? "replyDraft" : "draft", std::move(shown));
    out.set("businessMutation", false);
    return Value(std::move(out));
}

Result<Value> panelLease::hostView(const Context& ctx, const Value& arguments) const {
    if (scope.Owner.empty() || scope.Endpoint.empty()) return fail("host_view_owner_changed", 409);
    const std::string current = TRY(ownerScope());
    if (textOf(arguments.find("ownerScope")) != current) return fail("host_view_owner_changed", 409);
    const Value hostName = arguments.find("hostName") ? *arguments.find("hostName") : Value("");
    const std::string key =
        "host-view-state:" + TRY(helpHash(Value(Array{Value(scope.Owner), Value(scope.Endpoint), hostName})));
    const std::string action = textOf(arguments.find("action"));
    std::optional<Value> record;
    if (action == "read") {
        record = TRY(read(ctx, key));
    } else {
        const Value* expected = arguments.find("expectedRevision");
        if (!expected || !panelInteger(*expected, 0)) return fail("host_view_revision_conflict", 409);
        const int64_t wanted = integerOf(*expected);
        const Value mode = action == "save" && arguments.find("mode") ? *arguments.find("mode") : Value(nullptr);
        record = TRY(update(ctx, key, [&](std::optional<Value> stored) -> Result<Value> {
            auto revision = storedRevision(stored);
            if (!revision || *revision != wanted) return fail("host_view_revision_conflict", 409);
            return Value(Object{{"schemaVersion", Value(1)},
                                {"revision", Value(static_cast<long long>(wanted + 1))},
                                {"mode", mode}});
        }));
    }
    Value revision(0);
    Value mode(nullptr);
    if (record) {
        const Value* version = member(*record, "schemaVersion");
        const Value* stored = member(*record, "revision");
        const Value* shown = member(*record, "mode");
        const bool versionOk = version && panelInteger(*version, 1) && integerOf(*version) == 1;
        const bool modeOk = !shown || shown->isNull() ||
                            (shown->isString() && (shown->string() == "inline" || shown->string() == "fullscreen" ||
                                                   shown->string() == "pip"));
        if (!versionOk || !stored || !panelInteger(*stored, 1) || !modeOk)
            return fail("host_view_record_invalid", 409);
        revision = Value(static_cast<long long>(integerOf(*stored)));
        if (shown) mode = *shown;
    }
    protocol::OrderedObject out;
    out.set("kind", "nimbra-host-view-state");
    out.set("ownerScope", current);
    out.set("hostName", hostName);
    out.set("revision", std::move(revision));
    out.set("mode", std::move(mode));
    out.set("scope", "this-device-only");
    out.set("businessMutation", false);
    return Value(std::move(out));
}

// ---- the panel -----------------------------------------------------------------

NativePanel::NativePanel(std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeHelp> help,
                         NativeNavigation* navigation)
    : runtime_(std::move(runtime)), help_(std::move(help)), navigation_(navigation) {}

bool NativePanel::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::size_t NativePanel::views() const {
    std::lock_guard lock(mu_);
    return views_.size();
}

std::size_t NativePanel::gates() const {
    std::lock_guard lock(mu_);
    return locks_.size();
}

void NativePanel::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    views_.clear();
    order_.clear();
}

Value NativePanel::viewInput(const panelView& view) {
    std::lock_guard lock(mu_);
    return view.input;
}

Result<panelCall> NativePanel::begin(const Context& ctx) {
    if (!runtime_ || closed()) return fail("panel_closed", 409);
    auto op = TRY(runtime_->operation(ctx, false));
    const Context& opCtx = op.context();
    // A saved connection is restored first, so that a session opened by this
    // call's own first request does not count as a change of connection. A
    // connection that cannot be restored is left as it is: reads then fail
    // inside the view.
    (void)runtime_->Restore(opCtx);
    panelLease lease{.panel = this, .generation = op.generation()};
    lease.scope = TRY(choiceScope(opCtx, runtime_->store()));
    lease.connection = TRY(runtime_->connection().lease(opCtx, false));
    auto snapshot = TRY(runtime_->connection().Snapshot(opCtx));
    if (snapshot) {
        lease.binding = snapshot->BindingID;
        lease.connectionGeneration = Value(static_cast<unsigned long long>(snapshot->Generation));
    }
    TRY(lease.check(opCtx));
    return panelCall{std::move(op), std::move(lease)};
}

Result<Value> NativePanel::serial(const Context& ctx, std::string_view key, const std::function<Result<Value>()>& op) {
    const std::string name(key);
    std::unique_lock lock(mu_);
    panelLock& gate = locks_[name];
    ++gate.users;
    while (locks_[name].held) {
        if (ctx.cancelled()) {
            lock.unlock();
            release(name);
            return std::unexpected(contextError());
        }
        freed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    locks_[name].held = true;
    lock.unlock();
    auto result = op();
    {
        std::lock_guard again(mu_);
        locks_[name].held = false;
    }
    release(name);
    return result;
}

void NativePanel::release(const std::string& key) {
    {
        std::lock_guard lock(mu_);
        auto found = locks_.find(key);
        if (found != locks_.end() && --found->second.users <= 0) locks_.erase(found);
    }
    freed_.notify_all();
}

Result<Value> NativePanel::Call(const Context& ctx, std::string_view tool, const Value& arguments) {
    const bool hostTool = tool == "nimbra_host_view_state";
    auto input = TRY(panelInput(tool, arguments));
    auto begun = begin(ctx);
    if (!begun) {
        if (hostTool && begun.error().is("panel_closed")) return fail("host_view_closed", 409);
        return std::unexpected(begun.error());
    }
    const Context& opCtx = begun->operation.context();
    const panelLease& lease = begun->lease;
    if (hostTool) {
        auto state = lease.hostView(opCtx, input);
        if (state) return state;
        const std::string code = panelCode(state.error());
        if (code == "panel_closed") return fail("host_view_closed", 409);
        if (code == "panel_identity_changed" || code == "panel_connection_changed")
            return fail("receipt_status_authority_changed", 409);
        return state;
    }
    if (tool == "nimbra_panel") return create(opCtx, lease, input);
    auto view = TRY(lease.required(opCtx, textOf(input.find("viewId"))));
    if (tool == "nimbra_panel_refresh") return lease.render(opCtx, *view);
    if (tool == "nimbra_panel_open") return open(opCtx, lease, *view, input);
    if (tool == "nimbra_panel_return") return back(opCtx, lease, *view, input);
    if (tool == "nimbra_panel_draft_save") return lease.save(opCtx, *view, input, false);
    if (tool == "nimbra_panel_reply_draft_save") return lease.save(opCtx, *view, input, true);
    if (tool == "nimbra_panel_message_send") return lease.sendMessage(opCtx, *view, input);
    if (tool == "nimbra_panel_select" || tool == "nimbra_panel_finish" || tool == "nimbra_panel_action_prepare" ||
        tool == "nimbra_panel_action_preview" || tool == "nimbra_panel_action_reconcile")
        return lease.helpOperation(opCtx, *view, tool, input);
    return fail(std::string(kOperationFailed), 409);
}

Result<Value> NativePanel::create(const Context& ctx, const panelLease& lease, const Value& input) {
    auto view = std::make_shared<panelView>();
    view->id = TRY(identityformat::RandomUUID());
    const Value ordered = panelOrderedInput(input);
    const Array& parts = ordered.array();
    view->draftKey = "compact-draft:" + TRY(helpHash(Value(Array{Value(lease.scope.Endpoint),
                                                                  nullable(lease.scope.Owner), parts[0], parts[1],
                                                                  parts[2]})));
    view->owner = lease.scope.Owner;
    view->endpoint = lease.scope.Endpoint;
    view->input = input;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("panel_closed", 409);
        if (views_.size() >= kPanelViews && !order_.empty()) {
            views_.erase(order_.front());
            order_.erase(order_.begin());
        }
        views_.emplace(view->id, view);
        order_.push_back(view->id);
    }
    return lease.render(ctx, *view);
}

Result<Value> NativePanel::open(const Context& ctx, const panelLease& lease, panelView& view,
                                const Value& arguments) {
    if (!navigation_) return fail("panel_object_required", 409);
    const Value input = viewInput(view);
    Value target = input.find("object") ? *input.find("object") : Value(nullptr);
    if (const std::string entry = textOf(arguments.find("entry")); !entry.empty())
        target = Value(Object{{"kind", Value(entry)}});
    else if (target.isNull())
        target = Value(Object{{"kind", Value("search")}});
    Object request{{"object", target}};
    if (const Value* origin = input.find("origin"); origin && !origin->isNull()) request.insert_or_assign("origin", *origin);
    auto opened = navigation_->Open(ctx, Value(std::move(request)));
    TRY(lease.check(ctx));
    if (!opened) return opened;
    auto plain = trustJSON(*opened);
    Value out = plain && *plain ? std::move(**plain) : Value(Object{});
    if (const std::string id = textOf(out.find("navigationId")); !id.empty()) {
        std::lock_guard lock(mu_);
        view.navigations.insert(id);
    }
    panelSet(out, "viewId", Value(view.id));
    panelSet(out, "businessMutation", Value(false));
    return out;
}

Result<Value> NativePanel::back(const Context& ctx, const panelLease& lease, panelView& view, const Value& arguments) {
    const std::string id = textOf(arguments.find("navigationId"));
    {
        std::lock_guard lock(mu_);
        if (!view.navigations.contains(id)) return fail("panel_navigation_mismatch", 409);
    }
    if (!navigation_) return fail("panel_object_required", 409);
    TRY(navigation_->Resume(ctx, id));
    TRY(lease.check(ctx));
    Value document = TRY(lease.render(ctx, view));
    panelSet(document, "returned", Value(true));
    panelSet(document, "navigationId", Value(id));
    return document;
}

}  // namespace nimbra::native
