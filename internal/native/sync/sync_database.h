// What the two sync databases (work-history/sync.sqlite and
// conversation-archive/sync.sqlite) share: the one way in, under the store's
// lock, and the small readers of their stored choices.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// The service's list of the identity's own accounts.
inline constexpr std::string_view kSyncAccountsPath = "/v2/account-archives/accounts";

// What an operation of a sync database access receives: the open database,
// or none when the directory has no identity or no database (and create was
// not asked), and the owner (empty without an identity).
using syncDatabaseOperation = std::function<Result<void>(const Database* db, const std::string& owner)>;

// One sync database: its file relative to the data directory, the folder
// that holds it and the statements that create its tables.
struct SyncDatabaseFile {
    std::string_view file;
    std::string_view folder;
    std::string_view schema;
};

// The only way to a sync database. Under the store's lock (reads through the
// crash-safe read section): the expected scope is verified, the owner found
// (a differing requested owner fails); a write without an identity fails with
// local_identity_required (409). Only create makes the database: folder 0700,
// file created exclusively 0600, the tables. Every write narrows the file to
// 0600 and runs op in one BEGIN IMMEDIATE transaction, rolled back on every
// way out but success; reads open the file read-only and take no transaction.
Result<void> syncDatabaseAccess(const Context& ctx, const Store& store, const SyncDatabaseFile& database,
                                const std::optional<ChoiceScope>& expected, const std::string& requestedOwner,
                                Access access, bool create, const syncDatabaseOperation& op);

// What the work and the archive sync engines share: the runtime they act for,
// its store and endpoint, and the one way to the engine's own database.
class syncEngine {
public:
    syncEngine(Runtime& runtime, const SyncDatabaseFile& database) : runtime_(runtime), database_(database) {}

    // The only way to the engine's database (see syncDatabaseAccess).
    Result<void> access(const Context& ctx, const std::optional<ChoiceScope>& expected,
                        const std::string& requestedOwner, Access access, bool create,
                        const syncDatabaseOperation& op) const;

    const Store& store() const;
    const std::string& endpoint() const;

protected:
    Runtime& runtime_;

private:
    const SyncDatabaseFile& database_;
};

// Asks the service for the identity's accounts (one request bound to scope;
// its failure returned as it is) and requires the answer's subjectId to be
// the scope's owner and an account target on the runtime's endpoint; else
// account_target_unavailable (409).
Result<void> syncCheckAccountTarget(const Context& ctx, Runtime& runtime, const ChoiceScope& scope,
                                    const std::string& target);

// A stored member that is the boolean true.
bool syncIsTrue(const protocol::Value& object, std::string_view key);
// A stored member compared exactly with a column: same JSON type and value.
bool syncSameValue(const protocol::Value& object, std::string_view key, const Cell& cell);
// A stored text member, else the empty text.
std::string syncText(const protocol::Value& object, std::string_view key);
// A stored list of texts; missing, not a list or holding anything else: none.
std::optional<std::vector<std::string>> syncTextList(const protocol::Value& object, std::string_view key);
// The texts as a JSON list.
protocol::Value syncTextArray(const std::vector<std::string>& items);
// The ids in order, each once (the first place kept).
std::vector<std::string> syncDistinct(const std::vector<std::string>& ids);
// Whether both lists hold the same texts the same number of times.
bool syncSameMultiset(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Sets a member of an object view (ordered or plain).
void syncSetMember(protocol::Value& view, std::string key, protocol::Value value);

}  // namespace nimbra::native
