// The local reset: removes the identity and configuration files of a data
// directory behind the journal .nimbra-reset.json, so an interrupted reset
// resumes.
#pragma once

#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::string_view kResetJournalFile = ".nimbra-reset.json";

// Under the write lock: writes the journal unless a valid one is left over,
// removes the ten files in their order (the journal last) and the temporaries
// an interrupted initialization left, and answers the reset report {dataDir,
// localOnly, message, removedFiles, retainedLocalAreas}. Fails with
// local_reset_journal_invalid (409) for a left-over journal that is not
// exactly {"version":1,"operation":"reset"}, local_reset_target_invalid (409)
// for a directory in place of a file (the journal then stays), and file
// errors.
Result<protocol::Value> resetLocalIntegration(const Context& ctx, const Store& store);

}  // namespace nimbra::native
