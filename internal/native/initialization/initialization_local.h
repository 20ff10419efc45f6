// The local commands of a data directory without any service connection: the
// snapshot behind status and export, and the bare initialization behind init
// (identity, key files and local state, nothing else).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// What a data directory's identity document and local state document say.
struct LocalSnapshot {
    std::string dataDir;
    protocol::Value identity;              // the document, or null (none, or recovery required)
    protocol::Value state;                 // normalised, or the initial state
    std::optional<bool> recoveryRequired;  // present (true) only while a journal exists

    static constexpr auto jsonFields = std::tuple{
        protocol::field("dataDir", &LocalSnapshot::dataDir),
        protocol::field("identity", &LocalSnapshot::identity),
        protocol::field("state", &LocalSnapshot::state),
        protocol::field("recoveryRequired", &LocalSnapshot::recoveryRequired),
    };
};

struct LocalCounts {
    int64_t cases = 0;
    int64_t disclosurePlans = 0;
    int64_t consentGrants = 0;
    int64_t localProofDrafts = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("cases", &LocalCounts::cases),
        protocol::field("disclosurePlans", &LocalCounts::disclosurePlans),
        protocol::field("consentGrants", &LocalCounts::consentGrants),
        protocol::field("localProofDrafts", &LocalCounts::localProofDrafts),
    };
};

// The result of the command line's status.
struct LocalStatusResult {
    std::string dataDir;
    protocol::Value identity;
    bool recoveryRequired = false;
    LocalCounts counts;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("dataDir", &LocalStatusResult::dataDir),
        protocol::field("identity", &LocalStatusResult::identity),
        protocol::field("recoveryRequired", &LocalStatusResult::recoveryRequired),
        protocol::field("counts", &LocalStatusResult::counts),
    };
};

// The document of the command line's export: the two public documents only,
// never key material or the directory's path.
struct LocalExport {
    int64_t exportVersion = 2;
    std::string exportedAt;
    bool localOnly = true;
    protocol::Value identity;
    bool recoveryRequired = false;
    protocol::Value state;
    std::vector<std::string> excluded;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("exportVersion", &LocalExport::exportVersion),
        protocol::field("exportedAt", &LocalExport::exportedAt),
        protocol::field("localOnly", &LocalExport::localOnly),
        protocol::field("identity", &LocalExport::identity),
        protocol::field("recoveryRequired", &LocalExport::recoveryRequired),
        protocol::field("state", &LocalExport::state),
        protocol::field("excluded", &LocalExport::excluded),
    };
};

// The result of a bare initialization: the directory written (links
// resolved), the identity document as read back and the local state as stored.
struct BareInitialization {
    std::string dataDir;
    protocol::Value identity;
    protocol::Value state;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("dataDir", &BareInitialization::dataDir),
        protocol::field("identity", &BareInitialization::identity),
        protocol::field("state", &BareInitialization::state),
    };
};

// The snapshot of a directory, inside Store::With; writes nothing. While an
// initialization or reset journal exists it reports recovery with no
// identity and the initial state. Read failures are returned
// (native_record_invalid for an oversized file or trailing data).
Result<LocalSnapshot> localSnapshotWithin(const std::string& directory);

// localSnapshotWithin under the read lock.
Result<LocalSnapshot> LocalSnapshotOf(const Context& ctx, const Store& store);
// The status result: the snapshot's identity, recovery flag and list counts.
Result<LocalStatusResult> LocalStatus(const Context& ctx, const Store& store);
// The export document, stamped now.
Result<LocalExport> ExportLocalData(const Context& ctx, const Store& store);

// Creates or completes the directory's identity, inside a write operation of
// Store::With: moves older file names, replays a left-over journal, keeps an
// existing identity document when its subject type (when subjectType is
// given) and client kind agree, otherwise publishes a new identity through
// the journal; then normalises or creates the local state document, writing
// it only when that changes it. clientKind is "normal" or "worker". Refusals
// (409): local_initialization_requires_recovery (reset journal),
// local_identity_type_immutable, local_identity_legacy_type_unconfirmed,
// local_identity_client_kind_mismatch, local_initialization_incomplete (key
// or state files without an identity document); journal failures pass through.
Result<BareInitialization> initializeBareWithin(const std::string& directory, std::string_view subjectType,
                                                std::string_view clientKind);

// The person's local identity: refuses without confirmation
// (local_initialization_choice_required, 403) and for a subject type other
// than empty, "person" or "organization" (local_identity_subject_type_invalid,
// 400); under the write lock checks expected (native_choice_binding_changed,
// or local_work_identity_recovery_required while a journal exists), refuses
// when the store's endpoint is already bound to another identity
// (local_identity_already_adopted, 409), then runs the bare initialization.
Result<BareInitialization> InitializeLocalIdentity(const Context& ctx, const Store& store, std::string_view subjectType,
                                                   bool confirmed, const std::optional<ChoiceScope>& expected);

// What the command line's init runs: InitializeLocalIdentity confirmed, with
// an empty subject type and the scope read just before. A directory whose
// scope cannot be read because an initialization or reset journal exists is
// initialized without a scope: there is no owner to protect, and the
// initialization itself replays the journal (or refuses a reset in progress),
// which is the only way the command line can finish an interrupted init.
Result<BareInitialization> InitializeFromCommandLine(const Context& ctx, const Store& store);

// Finishes an initialization that a crash interrupted, the way the command
// line's init does, so that an installing command can read the identity next:
// with no journal in the directory it writes nothing (a missing directory
// included); a left-over initialization journal is replayed under the write
// lock (initializationResume). A reset journal cannot be finished here: it
// fails with local_work_identity_recovery_required (409). Every failure
// carries, tagged "advice", a sentence naming what finishes the directory.
Result<void> CompleteInterruptedInitialization(const Context& ctx, const Store& store);

}  // namespace nimbra::native
