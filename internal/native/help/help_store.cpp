// The help lease and the help records under help-v2: paths, the identity
// guard, the session store operations and the lease's remote call.
#include "native/help/help_store.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "identityformat/trust_signature.h"
#include "jstext/jstext.h"
#include "native/help/help_contract.h"
#include "native/help/help_input.h"
#include "native/contract/contract_schema.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "protocol/number_of.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

fault::Error identityChanged() {
    return fault::Error("help_identity_changed", 409);
}

// The members create writes and update never lets a change alter.
constexpr const char* kImmutable[] = {"id", "endpoint", "subjectId", "localTaskRef", "createdAt"};

bool textIs(const Value& record, std::string_view member, std::string_view expected) {
    const std::string* text = record.findString(member);
    return text != nullptr && *text == expected;
}

// Writes the record's UTF-16-preserving encoding and a line feed atomically;
// an encoding over limit fails with code (409) and writes nothing.
Result<void> writeRecord(const std::string& path, const Value& record, std::size_t limit, std::string_view code) {
    auto bytes = TRY(jstext::EncodeJSON(record));
    if (bytes.size() > limit) return fail(std::string(code), 409);
    bytes += '\n';
    return writeFileAtomic(path, bytes);
}

}  // namespace

int64_t helpNow(const NativeHelp& host) {
    return std::chrono::duration_cast<std::chrono::seconds>(host.runtime().connection().now().time_since_epoch())
        .count();
}

Result<helpLease> beginQuery(NativeHelp& host, const Context& ctx, bool publicRead) {
    Runtime& runtime = host.runtime();
    auto operation = TRY(runtime.operation(ctx, false));
    ChoiceScope scope = TRY(choiceScope(operation.context(), runtime.store()));
    if (scope.Owner.empty() && !publicRead) return std::unexpected(identityChanged());
    helpLease lease{.host = &host, .scope = std::move(scope), .generation = operation.generation()};
    auto checked = lease.check(operation.context());
    operation.release();
    if (!checked) return std::unexpected(std::move(checked).error());
    return lease;
}

// ---- lease checks -------------------------------------------------------------

Result<void> helpLease::check(const Context& ctx) const {
    if (host->closed()) return std::unexpected(identityChanged());
    if (ctx.cancelled()) return std::unexpected(contextError());
    Runtime& runtime = host->runtime();
    if (!runtime.checkOperation(generation)) return std::unexpected(identityChanged());
    if (TRY(choiceScope(ctx, runtime.store())) != scope) return std::unexpected(identityChanged());
    return {};
}

Result<void> helpLease::guard(const std::string& directory) const {
    Runtime& runtime = host->runtime();
    if (!verifyChoiceWithin(runtime.store(), directory, scope)) return std::unexpected(identityChanged());
    for (std::string_view journal : {kInitializationJournal, kResetJournal}) {
        Value content;
        if (TRY(readJSON(joinPath(directory, journal), content)) && !content.isNull())
            return std::unexpected(identityChanged());
    }
    std::string subject;
    Value proof;
    auto selection = TRY(runtime.connection().selectionWithin(directory));
    if (selection.Active) {
        subject = selection.Active->SubjectID;
        if (selection.Active->GenesisProof) proof = *selection.Active->GenesisProof;
    } else {
        Value identityDocument;
        TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, identityDocument));
        if (const std::string* id = identityDocument.findString("id")) subject = *id;
        if (const Value* genesis = identityDocument.find("genesisProof"); genesis && genesis->isObject())
            proof = *genesis;
    }
    auto encoded = protocol::Encode(proof);
    if (!encoded || subject != scope.Owner || !identityformat::VerifyPortableGenesis(subject, *encoded))
        return std::unexpected(identityChanged());
    return {};
}

// ---- paths ----------------------------------------------------------------------

Result<std::string> helpLease::folder(const std::string& directory) const {
    auto pair = TRY(protocol::EncodeJS(Value(Array{Value(scope.Endpoint), Value(scope.Owner)})));
    return joinPath(joinPath(directory, kHelpDirectory), identityformat::Digest(pair));
}

Result<std::string> helpLease::path(const std::string& directory, std::string_view sessionId,
                                    std::string_view operationId) const {
    if (!identityformat::controlUUID(Value(sessionId))) return fail("help_operation_failed", 409);
    std::string name(sessionId);
    if (!operationId.empty()) {
        if (!identityformat::controlUUID(Value(operationId))) return fail("help_operation_failed", 409);
        name += "-action-";
        name += operationId;
    }
    return joinPath(TRY(folder(directory)), name + ".json");
}

// ---- records --------------------------------------------------------------------

Result<helpRecordRead> helpReadRecord(const std::string& path) {
    auto bytes = TRY(readFileLimited(path, kMaxJSONFileBytes));
    if (!bytes) return helpRecordRead{};
    if (bytes->size() > kMaxJSONFileBytes) return fail("native_record_invalid", 409);
    auto decoded = jstext::DecodeJSON(*bytes);
    if (!decoded) {
        // A value followed by more than white space is a damaged record, as
        // every record reader reports it.
        std::size_t end = 0;
        if (protocol::ParseFirst(*bytes, end, {.keepUnpairedSurrogates = true}) &&
            !protocol::TrimSpace(std::string_view(*bytes).substr(end)).empty())
            return fail("native_record_invalid", 409);
        return std::unexpected(std::move(decoded).error());
    }
    if (decoded->isNull()) return helpRecordRead{.record = std::nullopt, .found = true};
    if (!decoded->isObject()) return fail("help_operation_failed", 409);
    return helpRecordRead{.record = std::move(*decoded), .found = true};
}

Result<void> helpValidate(std::string_view name, Value& value) {
    const Value* schema = helpSchema(name);
    const jsonschema::Schema* compiled = helpCompiledSchema(name);
    if (schema == nullptr || compiled == nullptr) return fail("help_operation_failed", 409);
    helpDefaults(*schema, value);
    if (!remoteValidate(*compiled, value, "help_operation_failed")) return fail("help_operation_failed", 409);
    return {};
}

bool helpSafeInteger(const Value& value) {
    if (connectionSafeInteger(value)) return true;
    if (!value.isNumber()) return false;
    const double d = protocol::DoubleOrZero(&value);
    return std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 9007199254740992.0;
}

Result<Value> helpLease::load(const std::string& directory, std::string_view sessionId) const {
    TRY(guard(directory));
    auto file = TRY(path(directory, sessionId));
    auto read = TRY(helpReadRecord(file));
    if (!read.record) return fail("help_session_not_found", 409);
    Value record = std::move(*read.record);
    TRY(helpValidate("session", record));
    if (!textIs(record, "id", sessionId) || !textIs(record, "endpoint", scope.Endpoint) ||
        !textIs(record, "subjectId", scope.Owner))
        return fail("help_scope_mismatch", 409);
    return record;
}

// ---- store operations -----------------------------------------------------------

Result<Value> helpLease::get(const Context& ctx, std::string_view sessionId) {
    TRY(check(ctx));
    const Store& store = host->runtime().store();
    Value record;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        record = TRY(load(directory, sessionId));
        return {};
    }));
    TRY(check(ctx));
    return record;
}

Result<Value> helpLease::create(const Context& ctx, const Value& input) {
    TRY(check(ctx));
    const int64_t now = helpNow(*host);
    auto member = [&](std::string_view name) {
        const Value* given = input.find(name);
        return given != nullptr ? *given : Value();
    };
    Object record;
    record.insert_or_assign("schemaVersion", Value(2));
    record.insert_or_assign("id", Value(TRY(identityformat::RandomUUID())));
    record.insert_or_assign("revision", Value(1));
    record.insert_or_assign("endpoint", Value(scope.Endpoint));
    record.insert_or_assign("subjectId", Value(scope.Owner));
    record.insert_or_assign("localTaskRef", member("localTaskRef"));
    record.insert_or_assign("caseId", member("caseId"));
    record.insert_or_assign("taskId", member("taskId"));
    record.insert_or_assign("createdAt", Value(static_cast<long long>(now)));
    record.insert_or_assign("updatedAt", Value(static_cast<long long>(now)));
    record.insert_or_assign("pauseState", Value("active"));
    for (const char* list : {"basis", "offers", "selectedHelpIds", "queries", "linkedOperations", "actionOperations"})
        record.insert_or_assign(list, Value(Array{}));
    record.insert_or_assign("selectionEffect", Value("local-choice-only"));
    record.insert_or_assign("cloudSync", Value("off"));
    Value session(std::move(record));
    TRY(helpValidate("session", session));

    const Store& store = host->runtime().store();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(guard(directory));
        auto file = TRY(path(directory, *session.findString("id")));
        TRY(makeDirectories(TRY(folder(directory))));
        return writeRecord(file, session, kHelpSessionMaxBytes, "help_local_storage_full");
    }));
    TRY(check(ctx));
    return session;
}

Result<Value> helpLease::update(const Context& ctx, std::string_view sessionId, std::optional<int64_t> expectedRevision,
                                const helpSessionChange& change) {
    TRY(check(ctx));
    const Store& store = host->runtime().store();
    Value record;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        record = TRY(load(directory, sessionId));
        const int64_t revision = protocol::TruncatedInteger(record.find("revision"));
        if (expectedRevision && *expectedRevision != revision) return fail("help_session_changed", 409);
        Object kept;
        for (const char* name : kImmutable)
            if (const Value* value = record.find(name)) kept.insert_or_assign(name, *value);
        TRY(change(record));
        if (!record.isObject()) return fail("help_operation_failed", 409);
        for (auto& [name, value] : kept) record.object().insert_or_assign(name, std::move(value));
        record.object().insert_or_assign("revision", Value(static_cast<long long>(revision + 1)));
        record.object().insert_or_assign("updatedAt", Value(static_cast<long long>(helpNow(*host))));
        TRY(helpValidate("session", record));
        return writeRecord(TRY(path(directory, sessionId)), record, kHelpSessionMaxBytes, "help_local_storage_full");
    }));
    TRY(check(ctx));
    return record;
}

namespace {

// Refuses a record that belongs to another session, operation or scope.
Result<void> helpOwnRecord(const Value& record, std::string_view sessionId, std::string_view operationId,
                           const ChoiceScope& scope) {
    if (!record.isObject() || !textIs(record, "sessionId", sessionId) || !textIs(record, "operationId", operationId) ||
        !textIs(record, "subjectId", scope.Owner) || !textIs(record, "endpoint", scope.Endpoint))
        return fail("help_scope_mismatch", 409);
    return {};
}

}  // namespace

Result<std::vector<std::optional<Value>>> helpLease::operations(const Context& ctx, std::string_view sessionId,
                                                                const std::vector<std::string>& operationIds) {
    TRY(check(ctx));
    const Store& store = host->runtime().store();
    std::vector<std::optional<Value>> records;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(load(directory, sessionId));
        records.clear();
        for (const std::string& operationId : operationIds) {
            auto record = TRY(helpReadRecord(TRY(path(directory, sessionId, operationId)))).record;
            if (record) TRY(helpOwnRecord(*record, sessionId, operationId, scope));
            records.push_back(std::move(record));
        }
        return {};
    }));
    TRY(check(ctx));
    return records;
}

Result<std::optional<Value>> helpLease::operation(const Context& ctx, std::string_view sessionId,
                                                  std::string_view operationId, const helpActionChange* change) {
    TRY(check(ctx));
    const Store& store = host->runtime().store();
    std::optional<Value> record;
    TRY(store.With(ctx, change ? Access::Write : Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(load(directory, sessionId));
        auto file = TRY(path(directory, sessionId, operationId));
        record = TRY(helpReadRecord(file)).record;
        if (change) record = TRY((*change)(std::move(record)));
        if (record) TRY(helpOwnRecord(*record, sessionId, operationId, scope));
        if (!change) return {};
        if (!record) return fail("help_operation_invalid", 409);
        return writeRecord(file, *record, kHelpActionMaxBytes, "help_operation_invalid");
    }));
    TRY(check(ctx));
    return record;
}

Result<Value> helpLease::forget(const Context& ctx, std::string_view sessionId) {
    TRY(check(ctx));
    const Store& store = host->runtime().store();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(load(directory, sessionId));
        const std::string dir = TRY(folder(directory));
        const std::string prefix = std::string(sessionId) + "-action-";
        std::vector<std::string> actions;
        std::error_code failed;
        for (std::filesystem::directory_iterator it(dir, failed), last; !failed && it != last; it.increment(failed)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(prefix) || !name.ends_with(".json")) continue;
            std::string_view id = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 5);
            if (identityformat::controlUUID(Value(id))) actions.push_back(name);
        }
        if (failed) return std::unexpected(fault::Error::plain("help_forget: " + failed.message()));
        actions.push_back(std::filesystem::path(TRY(path(directory, sessionId))).filename().string());
        for (const std::string& name : actions)
            if (!std::filesystem::remove(joinPath(dir, name), failed) && failed)
                return std::unexpected(fault::Error::plain("help_forget: " + failed.message()));
        return {};
    }));
    Object result;
    result.insert_or_assign("id", Value(sessionId));
    result.insert_or_assign("deleted", Value(true));
    result.insert_or_assign("localOnly", Value(true));
    result.insert_or_assign("remoteOperationsCanceled", Value(false));
    TRY(check(ctx));
    return Value(std::move(result));
}

Result<helpAnswer> helpLease::call(const Context& ctx, std::string_view path, const std::optional<Value>& body) {
    TRY(check(ctx));
    std::string raw;
    auto answer = host->runtime().Call(ctx, path, body,
                                       ConnectionCallOptions{.Method = body ? "POST" : "GET",
                                                             .Unauthenticated = scope.Owner.empty(),
                                                             .ExpectedScope = scope,
                                                             .ResponseJSON = &raw});
    // A lease that no longer holds wins over whatever the service said.
    TRY(check(ctx));
    if (!answer) return std::unexpected(std::move(answer).error());
    auto ordered = TRY(protocol::DecodeOrdered(raw));
    return helpAnswer{.answer = std::move(*answer), .ordered = std::move(ordered)};
}

}  // namespace nimbra::native
