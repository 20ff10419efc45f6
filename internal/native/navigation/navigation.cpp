// Browser navigation: the authority a navigation runs under, the navigation
// record, the launch of the opener with its bounded wait, and the return to
// the same object refreshed from the service.
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "native/navigation/navigation.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error authorityChanged() { return fault::Error("receipt_status_authority_changed", 409); }

std::string recordKey(std::string_view id) { return "navigation:" + std::string(id); }

Value ownerOf(const ChoiceScope& scope, const Configuration& config) {
    return Value(protocol::Object{{"subjectId", scope.Owner.empty() ? Value() : Value(scope.Owner)},
                                  {"endpoint", scope.Endpoint},
                                  {"website", config.website}});
}

// The one answer of a launch, handed from the opener's thread to the waiter.
struct launchSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Value>> answer;
    bool gone = false;  // the operation's context ended
};

}  // namespace

// What one navigation operation stands on: the runtime operation, the choice
// scope, a connection lease and the live binding at the start.
struct NativeNavigation::authority {
    Runtime* runtime;
    runtimeOperation operation;
    ChoiceScope scope;
    connectionLease lease;
    std::string binding;

    const Context& ctx() const { return operation.context(); }

    Result<void> check() {
        TRY(runtime->checkOperation(operation.generation()));
        if (!runtime->connection().check(ctx(), lease)) return std::unexpected(authorityChanged());
        auto live = TRY(runtime->connection().Snapshot(ctx()));
        if ((live ? live->BindingID : std::string()) != binding) return std::unexpected(authorityChanged());
        const Store& store = runtime->store();
        auto same = store.With(ctx(), Access::Read, [&](const std::string& directory) -> Result<void> {
            return verifyChoiceWithin(store, directory, scope);
        });
        if (!same) return std::unexpected(authorityChanged());
        return {};
    }

    // Writes the record once, under the pinned scope and selection.
    Result<void> save(std::string_view key, const Value& record) {
        TRY(check());
        const Store& store = runtime->store();
        TRY(store.With(ctx(), Access::Write, [&](const std::string& directory) -> Result<void> {
            TRY(verifyChoiceWithin(store, directory, scope));
            auto selected = TRY(runtime->connection().selectionWithin(directory));
            if (selected.Fingerprint != lease.selection.Fingerprint) return std::unexpected(authorityChanged());
            return uploadNativeRecordWithin(directory, key, record);
        }));
        return check();
    }
};

struct NativeNavigation::prepared {
    Value result;  // the prepare result
    std::string url;
    authority held;
};

NativeNavigation::NativeNavigation(Runtime* runtime, NavigationOptions options)
    : runtime_(runtime), options_(std::move(options)) {
    if (!options_.OpenBrowser) options_.OpenBrowser = navigationPlatformOpen;
}

Result<NativeNavigation::authority> NativeNavigation::take(const Context& ctx) {
    auto operation = TRY(runtime_->operation(ctx, false));
    const Context& op = operation.context();
    auto scope = TRY(choiceScope(op, runtime_->store()));
    auto lease = TRY(runtime_->connection().lease(op, false));
    auto live = TRY(runtime_->connection().Snapshot(op));
    authority out{runtime_, std::move(operation), std::move(scope), std::move(lease),
                  live ? live->BindingID : std::string()};
    TRY(out.check());
    return out;
}

Result<NativeNavigation::prepared> NativeNavigation::prepare(const Context& ctx, const Value& input) {
    auto normalised = TRY(navigationNormalize(input));
    auto held = TRY(take(ctx));
    const Value& object = *normalised.find("object");
    const std::string path = TRY(navigationPath(object));
    const std::string id = TRY(identityformat::RandomUUID());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         runtime_->connection().now().time_since_epoch())
                         .count();
    protocol::OrderedObject record;
    record.set("object", object);
    if (const Value* origin = normalised.find("origin")) record.set("origin", *origin);
    record.set("navigationId", Value(id));
    record.set("owner", ownerOf(held.scope, runtime_->config()));
    record.set("createdAt", Value(static_cast<long long>(now)));
    record.set("targetPath", Value(path));
    TRY(held.save(recordKey(id), Value(std::move(record))));

    const std::string url = runtime_->config().website + path;
    protocol::OrderedObject result;
    result.set("navigationId", Value(id));
    result.set("targetPath", Value(path));
    result.set("url", Value(url));
    result.set("object", object);
    result.set("state", Value("prepared"));
    result.set("businessMutation", Value(false));
    result.set("opened", Value(false));
    result.set("returnMode", Value("mcp-refresh"));
    return prepared{Value(std::move(result)), url, std::move(held)};
}

Result<Value> NativeNavigation::Prepare(const Context& ctx, const Value& input) {
    return TRY(prepare(ctx, input)).result;
}

Result<Value> NativeNavigation::Open(const Context& ctx, const Value& input) {
    auto ready = TRY(prepare(ctx, input));
    const Context& op = ready.held.ctx();
    const Context launch = op.child();
    auto slot = std::make_shared<launchSlot>();
    // The opener answers into a slot that keeps one answer, so its thread ends
    // whether or not anybody still waits.
    std::thread([slot, launch, open = options_.OpenBrowser, url = ready.url] {
        auto answer = open(launch, url);
        std::lock_guard lock(slot->mu);
        slot->answer.emplace(std::move(answer));
        slot->cv.notify_all();
    }).detach();
    const uint64_t watch = op.onCancel([slot] {
        std::lock_guard lock(slot->mu);
        slot->gone = true;
        slot->cv.notify_all();
    });

    std::string state = "launch-timeout";
    bool launched = false;
    {
        std::unique_lock lock(slot->mu);
        const bool answered = slot->cv.wait_for(lock, options_.Timeout, [&] { return slot->answer || slot->gone; });
        if (answered && slot->answer && !slot->gone) {
            if (!*slot->answer) {
                state = "launch-failed";
            } else {
                const std::string* told = slot->answer->value().findString("state");
                const Value* started = slot->answer->value().find("launched");
                state = told != nullptr ? *told : "launch-failed";
                launched = started != nullptr && started->isBool() && started->asBool();
            }
        }
    }
    op.removeCallback(watch);
    launch.cancel();
    if (op.cancelled()) return std::unexpected(contextError());
    TRY(ready.held.check());

    const Value& prepared = ready.result;
    protocol::OrderedObject result;
    result.set("navigationId", *prepared.find("navigationId"));
    result.set("targetPath", *prepared.find("targetPath"));
    result.set("url", *prepared.find("url"));
    result.set("surface", Value("browser"));
    result.set("opened", Value("unverified"));
    result.set("businessMutation", Value(false));
    result.set("returnMode", Value("mcp-refresh"));
    result.set("embeddedUi", Value("unverified"));
    result.set("state", Value(state));
    result.set("launched", Value(launched));
    return Value(std::move(result));
}

Result<Value> NativeNavigation::refresh(const Context& ctx, const Value& object, const ChoiceScope& scope) {
    const std::string kind = object.findString("kind") ? *object.findString("kind") : std::string();
    const std::string id = object.findString("id") ? *object.findString("id") : std::string();
    const std::string* version = object.findString("versionId");
    ConnectionCallOptions options{.ExpectedScope = scope};
    if (kind == "task" || kind == "project") {
        options.Method = "GET";
        return runtime_->Call(ctx, (kind == "task" ? "/v2/tasks/" : "/v2/projects/") + id, std::nullopt, options);
    }
    if (kind == "room") return runtime_->Call(ctx, "/v2/chat/rooms/" + id + "/read", Value(protocol::Object{}), options);
    if (kind == "capsule") {
        protocol::Object body{{"capsuleId", id}};
        if (version != nullptr && !version->empty()) body.emplace("versionId", *version);
        return runtime_->Call(ctx, "/v2/capsules/read", Value(std::move(body)), options);
    }
    if (kind == "post") {
        options.Method = "GET";
        options.Unauthenticated = true;
        std::string path = "/v2/community/posts/" + id;
        if (version != nullptr && !version->empty()) path += "/versions/" + *version;
        return runtime_->Call(ctx, path, std::nullopt, options);
    }
    return Value(protocol::Object{{"state", "browser-detail-required"}, {"object", object}});
}

Result<Value> NativeNavigation::Resume(const Context& ctx, std::string_view navigationId) {
    if (!controlUUID(Value(navigationId))) return fail("navigation_reference_invalid", 400);
    std::optional<authority> held;
    held.emplace(TRY(take(ctx)));
    Value record;
    bool found = false;
    const Store& store = runtime_->store();
    TRY(store.With(held->ctx(), Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, held->scope));
        found = TRY(readJSON(connectionRecordPath(directory, recordKey(navigationId)), record));
        return {};
    }));
    TRY(held->check());
    if (!found) return fail("navigation_not_found", 404);
    const Value* owner = record.isObject() ? record.find("owner") : nullptr;
    if (owner == nullptr || owner->isNull()) return fail("navigation_owner_unconfirmed", 409);
    if (!connectionEqual(*owner, ownerOf(held->scope, runtime_->config()))) return fail("navigation_scope_changed", 409);

    protocol::Object rebuilt;
    if (const Value* object = record.find("object")) rebuilt.emplace("object", *object);
    const Value* origin = record.find("origin");
    if (origin != nullptr && !origin->isNull()) rebuilt.emplace("origin", *origin);
    auto normalised = TRY(navigationNormalize(Value(std::move(rebuilt))));
    const Value object = *normalised.find("object");
    auto path = navigationPath(object);
    const std::string* recordedId = record.findString("navigationId");
    const std::string* recordedPath = record.findString("targetPath");
    if (!path || recordedId == nullptr || *recordedId != navigationId || recordedPath == nullptr ||
        *recordedPath != *path)
        return fail("navigation_reference_invalid", 409);

    Value data;
    std::string state = "navigation-only";
    Value sourceError;
    const std::string* id = object.findString("id");
    if (id != nullptr && !id->empty()) {
        const std::string kind = *object.findString("kind");
        // An authenticated read would make the session with a handshake,
        // which moves the connection on under the pinned lease; the session
        // is made first and the authority taken again on it.
        if (kind != "post" && held->binding.empty()) {
            TRY(runtime_->Restore(held->ctx()));
            const ChoiceScope pinned = held->scope;
            held.reset();
            held.emplace(TRY(take(ctx)));
            if (!(held->scope == pinned)) return std::unexpected(authorityChanged());
        }
        auto answer = refresh(held->ctx(), object, held->scope);
        // A refusal of the session or of access is the answer itself, even
        // when the connection dropped its session over it.
        if (!answer && !navigationUnavailable(answer.error())) return std::unexpected(answer.error());
        TRY(held->check());
        if (!answer) {
            static const re2::RE2 codePattern("^[a-z0-9_:-]{1,100}$");
            const std::string code = runtimeErrorCode(answer.error());
            state = "unavailable";
            sourceError = Value(re2::RE2::FullMatch(code, codePattern) ? code : "navigation_source_unavailable");
        } else {
            const Value* reference = kind == "post" ? answer->find("locator") : &*answer;
            const std::string* version = object.findString("versionId");
            const bool sameObject = reference != nullptr && reference->isObject() &&
                                    reference->findString(kind + "Id") != nullptr &&
                                    *reference->findString(kind + "Id") == *id &&
                                    (version == nullptr || (reference->findString("versionId") != nullptr &&
                                                            *reference->findString("versionId") == *version));
            if (!sameObject) return fail("navigation_source_reference_mismatch", 409);
            const Value* availability = answer->find("availability");
            if (kind == "post" && !(availability != nullptr && availability->isString() &&
                                    availability->string() == "available")) {
                const std::string told = availability != nullptr && availability->isString() ? availability->string() : "";
                state = "unavailable";
                sourceError = Value("forum_content_" + std::string(told == "withdrawn" || told == "expired" ||
                                                                           told == "unavailable"
                                                                       ? told
                                                                       : "unavailable"));
            } else {
                state = "refreshed";
                data = std::move(*answer);
            }
        }
    }
    TRY(held->check());

    protocol::OrderedObject result;
    result.set("navigationId", Value(navigationId));
    result.set("origin", origin != nullptr ? *origin : Value());
    result.set("object", object);
    result.set("url", Value(runtime_->config().website + *path));
    result.set("data", std::move(data));
    result.set("current", Value(state == "refreshed"));
    result.set("sourceError", std::move(sourceError));
    result.set("state", Value(state));
    result.set("businessMutation", Value(false));
    result.set("returnedToHost", Value("host-controlled"));
    result.set("closedWindowDoesNotCancel", Value(true));
    return Value(std::move(result));
}

bool navigationUnavailable(const fault::Error& error) {
    auto failure = connectionHTTPFailure(error);
    if (!failure) return false;
    const int status = failure->Status;
    const bool counted = status == 403 || status == 404 || status == 410 || status == 429 ||
                         (status >= 500 && status <= 599);
    for (std::string_view code : {"unauthorized", "binding_revoked", "invalid_session", "session_expired",
                                  "access_denied"})
        if (failure->Code == code) return false;
    return counted;
}

}  // namespace nimbra::native
