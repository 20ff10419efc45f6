// The reading bookmark tool: status, command and receipt calls under the
// identity lease, one journal entry per bookmark written before its command
// leaves, and a per-key lock so calls for one bookmark never interleave.
#include "native/remote/remote_bookmark.h"

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "jsonschema/schema.h"
#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/contract/contract_schema.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view remoteBookmarkDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kRecordInvalid = "reading_bookmark_local_record_invalid";
constexpr std::string_view kBookmarkPath = "/v2/reading-bookmarks/";

// The identifier members of each kind, in their fixed order.
const std::vector<std::string_view>* referenceMembers(std::string_view kind) {
    static const std::map<std::string_view, std::vector<std::string_view>> members{
        {"forum-post", {"postId"}},       {"capsule", {"capsuleId", "versionId"}},
        {"project", {"projectId"}},       {"person", {"subjectId"}},
        {"chat-message", {"roomId", "messageId"}},
    };
    auto it = members.find(kind);
    return it == members.end() ? nullptr : &it->second;
}

struct bookmarkSchemas {
    Value document;
    std::map<std::string, jsonschema::Schema, std::less<>> compiled;
};

const bookmarkSchemas& schemas() {
    static const bookmarkSchemas loaded = [] {
        bookmarkSchemas out;
        out.document = *protocol::Decode<Value>(embedded::remoteBookmarkDocument);
        for (const auto& [name, schema] : out.document.object()) {
            auto compiled = jsonschema::Compile(schema);
            if (!compiled) {
                std::fprintf(stderr, "invalid Native tool schema: bookmark %s: %s\n", name.c_str(),
                             compiled.error().text().c_str());
                std::abort();
            }
            out.compiled.emplace(name, std::move(*compiled));
        }
        return out;
    }();
    return loaded;
}

Result<Value> recordInvalid() { return fail(std::string(kRecordInvalid), 409); }

const std::string* text(const Value& object, std::string_view member) {
    return object.isObject() ? object.findString(member) : nullptr;
}

bool savedOf(const Value& object) {
    const Value* saved = object.isObject() ? object.find("saved") : nullptr;
    return saved && saved->isBool() && saved->asBool();
}

// The state check of a status answer.
Result<Value> checkState(const Value& answer, const std::string& key) {
    TRY(bookmarkValidate("state", answer));
    if (bookmarkReference(*answer.find("reference")).key != key)
        return fail("reading_bookmark_reference_mismatch", 409);
    return answer;
}

// The receipt check of a receipt or command answer: whether the command was
// acknowledged.
Result<bool> checkReceipt(const Value& answer, const bookmarkCommandForm& command, const std::string& operationId) {
    TRY(bookmarkValidate("receipt", answer));
    const std::string* id = text(answer, "operationId");
    const std::string* hash = text(answer, "payloadHash");
    if (!id || *id != operationId || !hash || *hash != command.payloadHash)
        return fail("reading_bookmark_receipt_mismatch", 409);
    if (*text(answer, "state") == "absent") return false;
    if (bookmarkReference(*answer.find("bookmark")->find("reference")).key != command.key)
        return fail("reading_bookmark_receipt_mismatch", 409);
    return true;
}

}  // namespace

Result<void> bookmarkValidate(std::string_view schema, const Value& value) {
    auto it = schemas().compiled.find(schema);
    if (it == schemas().compiled.end() || !remoteValidate(it->second, value, kRecordInvalid))
        return std::unexpected(recordInvalid().error());
    return {};
}

bookmarkReferenceForm bookmarkReference(const Value& reference) {
    const std::string* kind = text(reference, "kind");
    bookmarkReferenceForm out;
    OrderedObject ordered;
    out.key = kind ? *kind : std::string();
    ordered.set("kind", Value(out.key));
    if (const auto* members = referenceMembers(out.key)) {
        for (std::string_view member : *members) {
            const Value* value = reference.find(member);
            out.key += ":";
            if (value && value->isString()) out.key += value->string();
            if (value) ordered.set(std::string(member), *value);
        }
    }
    out.ordered = Value(std::move(ordered));
    return out;
}

Result<bookmarkCommandForm> bookmarkCommand(const Value& command) {
    TRY(bookmarkValidate("command", command));
    auto reference = bookmarkReference(*command.find("reference"));
    OrderedObject ordered;
    ordered.set("operationId", *command.find("operationId"));
    ordered.set("reference", reference.ordered);
    ordered.set("saved", *command.find("saved"));
    ordered.set("expectedRevision", *command.find("expectedRevision"));
    Value orderedValue(std::move(ordered));
    const std::string encoded = TRY(protocol::EncodeJSValue(orderedValue));
    return bookmarkCommandForm{std::move(orderedValue), std::move(reference.key), identityformat::Digest(encoded)};
}

bool bookmarkClientError(const fault::Error& error) {
    int status = error.status();
    if (auto refusal = connectionHTTPFailure(error)) status = refusal->Status;
    return status >= 400 && status <= 499;
}

Result<std::function<void()>> NativeBookmarkSetter::lock(const Context& ctx, const std::string& key) {
    // Wakes the waiters when the context ends, so a waiter can give up.
    const uint64_t callback = ctx.onCancel([this] {
        std::lock_guard guard(mu_);
        changed_.notify_all();
    });
    std::unique_lock guard(mu_);
    bookmarkQueue& queue = queues_[key];
    ++queue.users;
    changed_.wait(guard, [&] { return queue.token || ctx.cancelled(); });
    if (!queue.token) {
        if (--queue.users == 0) queues_.erase(key);
        guard.unlock();
        ctx.removeCallback(callback);
        return std::unexpected(contextError());
    }
    queue.token = false;
    guard.unlock();
    ctx.removeCallback(callback);
    return std::function<void()>([this, key] {
        std::lock_guard release(mu_);
        auto it = queues_.find(key);
        it->second.token = true;
        if (--it->second.users == 0) queues_.erase(it);
        changed_.notify_all();
    });
}

std::size_t NativeBookmarkSetter::queued() const {
    std::lock_guard guard(mu_);
    return queues_.size();
}

Result<Value> NativeBookmarkSetter::status(const Context& ctx, const nativeIdentityLease& lease,
                                           const Value& reference, const std::string& key) const {
    auto answer = TRY(lease.call(ctx, std::string(kBookmarkPath) + "status", Value(Object{{"reference", reference}}),
                                 false));
    return checkState(answer, key);
}

Result<Value> NativeBookmarkSetter::settle(const Context& ctx, const nativeIdentityLease& lease,
                                           const std::string& journalKey, const Value& reference,
                                           const std::string& referenceKey, const Value& entry, bool fresh) const {
    // The entry check.
    const Value* commandValue = entry.isObject() ? entry.find("command") : nullptr;
    if (!commandValue) return recordInvalid();
    auto command = TRY(bookmarkCommand(*commandValue));
    const std::string* hash = text(entry, "payloadHash");
    if (command.key != referenceKey || !hash || *hash != command.payloadHash) return recordInvalid();
    const std::string operationId = *text(*commandValue, "operationId");
    const Value receiptBody(Object{{"operationId", Value(operationId)}, {"payloadHash", Value(*hash)}});
    auto receipt = [&]() -> Result<bool> {
        auto answer = TRY(lease.call(ctx, std::string(kBookmarkPath) + "receipt", receiptBody, false));
        return checkReceipt(answer, command, operationId);
    };

    Result<bool> acknowledged = fresh ? Result<bool>(false) : receipt();
    if (acknowledged && !*acknowledged) {
        auto sent = lease.call(ctx, std::string(kBookmarkPath) + "command", command.ordered, false);
        acknowledged = sent ? checkReceipt(*sent, command, operationId) : Result<bool>(std::unexpected(sent.error()));
        if (!acknowledged && !bookmarkClientError(acknowledged.error())) {
            // The command may have arrived: its receipt tells.
            auto again = receipt();
            if (!again || *again) acknowledged = std::move(again);
        }
        if (acknowledged && !*acknowledged) acknowledged = fail("reading_bookmark_result_unknown", 409);
    }
    if (!acknowledged && !bookmarkClientError(acknowledged.error())) return std::unexpected(acknowledged.error());

    // Settled either way: the entry goes, unless another command replaced it.
    TRY(lease.updateAny(ctx, journalKey, [&](std::optional<Value> current) -> Result<Value> {
        const Value* held = current && current->isObject() ? current->find("command") : nullptr;
        if (held && held->isObject()) {
            const std::string* id = held->findString("operationId");
            if (id && *id == operationId) return Value(nullptr);
        }
        return current ? std::move(*current) : Value(nullptr);
    }));
    if (!acknowledged) {
        if (runtimeErrorCode(acknowledged.error()) != "reading_bookmark_changed")
            return std::unexpected(acknowledged.error());
        auto current = TRY(status(ctx, lease, reference, referenceKey));
        return Value(Object{{"state", Value("changed")}, {"bookmark", std::move(current)}});
    }
    auto current = TRY(status(ctx, lease, reference, referenceKey));
    return Value(Object{{"state", Value("acknowledged")}, {"bookmark", std::move(current)}, {"reconciled", Value(!fresh)}});
}

Result<Value> NativeBookmarkSetter::Change(const Context& ctx, const Value& input) {
    TRY(bookmarkValidate("input", input));
    if (!runtime_) return fail("native_runtime_unavailable", 503);
    auto handle = TRY(runtime_->identityLease(ctx, /*session=*/true));
    const Context& leaseCtx = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    const Value& reference = *input.find("reference");
    const bool wanted = savedOf(input);
    const std::string referenceKey = bookmarkReference(reference).key;
    const std::string journalKey =
        "native-bookmark:" + lease.scope.Endpoint + ":" + lease.scope.Owner + ":" + referenceKey;

    auto unlock = TRY(lock(leaseCtx, journalKey));
    struct unlocker {
        std::function<void()>& run;
        ~unlocker() { run(); }
    } releaseKey{unlock};
    TRY(lease.check(leaseCtx));

    auto pending = TRY(lease.readAny(leaseCtx, journalKey));
    if (pending && !pending->isNull()) {
        auto result = TRY(settle(leaseCtx, lease, journalKey, reference, referenceKey, *pending, false));
        if (savedOf(*pending->find("command")) == wanted) return result;
        if (*result.findString("state") == "changed") return result;
    }

    auto state = TRY(status(leaseCtx, lease, reference, referenceKey));
    if (savedOf(state) == wanted) return Value(Object{{"state", Value("acknowledged")}, {"bookmark", std::move(state)}});

    const std::string operationId = TRY(identityformat::RandomUUID());
    const Value made(Object{{"operationId", Value(operationId)},
                            {"reference", reference},
                            {"saved", Value(wanted)},
                            {"expectedRevision", *state.find("revision")}});
    auto command = TRY(bookmarkCommand(made));
    Value entry;
    TRY(lease.updateAny(leaseCtx, journalKey, [&](std::optional<Value> current) -> Result<Value> {
        if (current && !current->isNull()) {
            entry = *current;
            return std::move(*current);
        }
        entry = Value(Object{{"command", command.ordered}, {"payloadHash", Value(command.payloadHash)}});
        return entry;
    }));
    // Read as a stored entry is read (the ordered command as a plain object).
    entry = TRY(protocol::Decode<Value>(TRY(protocol::Encode(entry))));
    const Value* journalled = entry.isObject() ? entry.find("command") : nullptr;
    const std::string* journalledId = journalled && journalled->isObject() ? journalled->findString("operationId") : nullptr;
    const bool fresh = journalledId && *journalledId == operationId;
    auto result = TRY(settle(leaseCtx, lease, journalKey, reference, referenceKey, entry, fresh));
    if (!fresh && savedOf(*journalled) != wanted) return fail("reading_bookmark_changed", 409);
    return result;
}

void registerNativeBookmarkTool(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    auto setter = std::make_shared<NativeBookmarkSetter>(std::move(runtime));
    mcp::Tool tool{
        .name = "nimbra_bookmark_set",
        .description =
            "Save or remove a private bookmark of the person on a selected forum post, exact method version, "
            "project, person or chat message. Revisions, stable operation ids and lost answers are handled by the "
            "tool. It does not follow updates, infer interests, create work or widen source permissions.",
        .inputSchema = *schemas().document.find("input"),
        .annotations = mcp::ToolAnnotations{},
    };
    addNativeTool(server, std::move(tool), "native_bookmark_input_invalid",
                  [setter](mcp::CallContext& context, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto input = connectionObject(request.arguments.value_or("{}"));
                      if (!input) return toolError(input.error());
                      auto result = setter->Change(context.context, *input);
                      if (!result) return toolError(result.error());
                      return toolAnswer(toolResult(*result));
                  });
}

}  // namespace nimbra::native
