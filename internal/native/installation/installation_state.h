// What is on disk for one installation record: the fingerprints of every host
// file and directory it can touch, whether the host is configured exactly as
// recorded, and whether nothing of the system is configured there. Reads only.
#pragma once

#include <optional>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_record.h"

namespace nimbra::native {

// The fingerprint of a path where nothing exists.
inline constexpr std::string_view kBaselineMissing = "missing";

// Every path the record's installation can touch (opencode: eight names in
// its configuration directory; hermes: configuration, skill and plugin;
// others: configuration and skill) mapped to "missing" or the lower-case hex
// of hostTreeFingerprint. A link or special file anywhere fails with
// setup_host_config_conflict; read failures are returned.
Result<ManagedBaseline> managedNativeBaseline(const Context& ctx, const ManagedNativeRecord& record);

// Without legacy both maps must be equal; with legacy every recorded path must
// be in current with the same fingerprint, further current paths ignored.
bool managedBaselineEqual(const ManagedBaseline& current, const ManagedBaseline& recorded, bool legacy);

// Whether the host is configured exactly as record says: its server entry
// equal to managedSpec and its skill tree equal to the release's skill. An
// absent record never matches; absent files and trees are plain "no"; an
// error means the answer cannot be computed (unreadable or unparsable files,
// a conflicting tree). OpenCode is answered by managedOpenCodeStateMatches.
Result<bool> managedNativeStateMatches(const Context& ctx, const std::optional<ManagedNativeRecord>& record);

// Whether nothing of the system is configured in the record's host: no skill
// directory and no server entry (TOML: neither managed marker nor a table of
// the server nimbra; OpenCode: no server entry and no plugin entry; Hermes: no
// plugin directory either and none of its entries; DeepSeek Harness: no
// operation holding a managed id). Absent files count as nothing installed.
Result<bool> managedNativeStateEmpty(const Context& ctx, const ManagedNativeRecord& record);

}  // namespace nimbra::native
