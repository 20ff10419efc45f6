// The shared access of the sync databases and the readers of stored choices.
#include "native/sync/sync_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/store/native_record.h"
#include "native/runtime/runtime.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Result<void> systemFailure(std::string_view what, const std::string& path) {
    return failPlain(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Creates the database file exclusively with mode 0600 when it is missing.
Result<void> createDatabaseFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return systemFailure("create", path);
    }
    ::close(fd);
    return {};
}

}  // namespace

Result<void> syncDatabaseAccess(const Context& ctx, const Store& store, const SyncDatabaseFile& database,
                                const std::optional<ChoiceScope>& expected, const std::string& requestedOwner,
                                Access access, bool create, const syncDatabaseOperation& op) {
    const auto section = [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        const std::string owner = TRY(ownerWithin(store, directory, requestedOwner));
        const std::string path = joinPath(directory, database.file);
        const bool found = TRY(exists(path));
        if (owner.empty() && access == Access::Write) return fail("local_identity_required", 409);
        if (owner.empty() || (!found && !create)) return op(nullptr, owner);
        if (access == Access::Read) {
            auto db = TRY(keptSQLite(path, Access::Read));
            return op(db.get(), owner);
        }
        if (create) {
            TRY(makeDirectories(joinPath(directory, database.folder)));
            TRY(createDatabaseFile(path));
        }
        if (::chmod(path.c_str(), 0600) != 0) return systemFailure("chmod", path);
        auto kept = TRY(keptSQLite(path, Access::Write));
        const Database& db = *kept;
        if (create) TRY(db.exec(database.schema));
        TRY(db.exec("BEGIN IMMEDIATE"));
        auto done = op(&db, owner);
        if (done) done = db.exec("COMMIT");
        // Sent whatever happened to the caller's context; after a commit it
        // is a no-op, and its own failure changes nothing.
        if (!done) (void)db.exec("ROLLBACK");
        return done;
    };
    if (access == Access::Read) return readSQLiteSection(ctx, store, database.file, section);
    return store.With(ctx, Access::Write, section);
}

Result<void> syncEngine::access(const Context& ctx, const std::optional<ChoiceScope>& expected,
                                const std::string& requestedOwner, Access access, bool create,
                                const syncDatabaseOperation& op) const {
    return syncDatabaseAccess(ctx, store(), database_, expected, requestedOwner, access, create, op);
}

const Store& syncEngine::store() const { return runtime_.store(); }

const std::string& syncEngine::endpoint() const { return runtime_.store().endpoint(); }

Result<void> syncCheckAccountTarget(const Context& ctx, Runtime& runtime, const ChoiceScope& scope,
                                    const std::string& target) {
    Value accounts = TRY(runtime.Call(ctx, kSyncAccountsPath, Value(protocol::OrderedObject{}),
                                      ConnectionCallOptions{.ExpectedScope = scope}));
    const std::string* subject = accounts.findString("subjectId");
    const Value* list = accounts.find("accounts");
    if (subject == nullptr || *subject != scope.Owner || list == nullptr || !list->isArray())
        return fail("account_target_unavailable", 409);
    for (const Value& entry : list->array()) {
        auto account = ObjectOrNone(entry);
        if (!account) continue;
        const std::string* id = account->findString("accountId");
        const std::string* at = account->findString("endpoint");
        if (id && at && *id == target && *at == runtime.store().endpoint()) return {};
    }
    return fail("account_target_unavailable", 409);
}

bool syncIsTrue(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

bool syncSameValue(const Value& object, std::string_view key, const Cell& cell) {
    const Value* v = object.find(key);
    return v != nullptr && *v == cellValue(cell);
}

std::string syncText(const Value& object, std::string_view key) {
    const std::string* v = object.findString(key);
    return v ? *v : std::string();
}

std::optional<std::vector<std::string>> syncTextList(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    if (v == nullptr || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& entry : v->array()) {
        if (!entry.isString()) return std::nullopt;
        out.push_back(entry.string());
    }
    return out;
}

Value syncTextArray(const std::vector<std::string>& items) {
    protocol::Array out;
    for (const std::string& item : items) out.emplace_back(item);
    return Value(std::move(out));
}

std::vector<std::string> syncDistinct(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids)
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
}

bool syncSameMultiset(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::map<std::string, int> counts;
    for (const std::string& id : a) ++counts[id];
    for (const std::string& id : b)
        if (--counts[id] < 0) return false;
    return std::all_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second == 0; });
}

void syncSetMember(Value& view, std::string key, Value value) {
    if (view.isOrdered()) view.ordered().set(std::move(key), std::move(value));
    else if (view.isObject()) view.object().insert_or_assign(std::move(key), std::move(value));
}

}  // namespace nimbra::native
