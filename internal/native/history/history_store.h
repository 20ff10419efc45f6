// The work-history database work-history/history.sqlite: its schema, the
// write transaction every writer uses, the read access every reader uses, and
// the small text and JSON helpers its records are built with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "localdata/redaction.h"
#include "native/choice/choice_scope.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "native/values/work_time.h"
#include "protocol/json.h"

namespace nimbra::native {

// The database file, relative to the data directory.
inline constexpr std::string_view kHistoryDirectory = "work-history";
inline constexpr std::string_view kHistoryFile = "work-history/history.sqlite";

// Work done on the open database for the owner's identity number.
using HistoryOperation = std::function<Result<void>(const Database& db, const std::string& owner)>;
// A read on the database, which is null when the file does not exist or the
// directory has no identity (then owner is empty).
using HistoryRead = std::function<Result<void>(const Database* db, const std::string& owner)>;

// The write transaction: under the exclusive lock checks the choice scope when
// one is given (native_choice_binding_changed), resolves the owner (its
// failures pass through; none is local_work_identity_required, 409), creates
// work-history (0700) and the file (0600), opens one read-write connection,
// runs the schema script and the column upgrades, then runs op inside
// BEGIN IMMEDIATE: committed when op succeeds, rolled back on any failure.
Result<void> historyWrite(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& scope,
                          std::string_view requestedOwner, const HistoryOperation& op);

// The read access: under the shared lock resolves the owner (failures pass
// through) and runs op with a read-only connection when the file exists and
// the owner is known, else with none. Creates nothing; a journal left by a
// killed writer is rolled back first (readSQLiteSection).
Result<void> history(const Context& ctx, const Store& store, std::string_view requestedOwner, const HistoryRead& op);

// The work_sessions row of the owner by workId when it is given, else by host
// and sessionId; nothing without a database or a match.
Result<std::optional<Row>> findWork(const Context& ctx, const Database* db, const std::string& owner,
                                    std::string_view workId, std::string_view host, std::string_view sessionId);

// A row's column, NULL when the row has no such column.
const Cell& column(const Row& row, std::string_view name);
// A column value as JSON: integers and texts as they are, NULL as null.
protocol::Value cellValue(const Cell& cell);

// The observation view of a work_observations row (with latest_revision when
// the row carries it).
protocol::Value observationView(const Row& row);

// True for a text of at most 512 UTF-16 code units (the empty text included).
bool optionalID(std::string_view text);
// True for a text of 1 to max UTF-16 code units.
bool requiredText(std::string_view text, std::size_t max);
// The text cut to n UTF-16 code units; a surrogate pair cut in half becomes U+FFFD.
std::string truncateJS(std::string_view text, std::size_t n);
// The local-data encoder's JSON text of a value; empty when it has none.
template <class T>
std::string jsJSON(const T& value) {
    auto text = localdata::Encode(value);
    return text ? std::move(*text) : std::string();
}
// True when the bytes hold exactly one JSON value and it is an object.
bool objectJSON(std::string_view bytes);
// The exclusions of a row's exclusions_json; empty when missing or unreadable.
std::vector<localdata::Exclusion> workExclusions(const Row& row);
// first followed by the entries of second not yet in it, each (path, kind) once.
std::vector<localdata::Exclusion> mergeExclusions(std::vector<localdata::Exclusion> first,
                                                  const std::vector<localdata::Exclusion>& second);
// The exclusions as a JSON list of {path, kind} objects.
protocol::Value exclusionsView(const std::vector<localdata::Exclusion>& list);
// The view of a stored JSON column with the members in their stored order and
// numbers exactly as stored; nothing for NULL or text that is not JSON.
std::optional<protocol::Value> decodedOrdered(const Cell& value);

}  // namespace nimbra::native
