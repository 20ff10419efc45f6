// Finishing an interrupted OpenCode update before recovery judges the host:
// when every file of the system's in the OpenCode configuration directory
// belongs to the journal's target or prior installation, the target's
// configuration is written again so that the host then matches the target.
#pragma once

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_record.h"

namespace nimbra::native {

// True when the target's OpenCode configuration was written again; false,
// with nothing written, when any entry, plugin module or metadata of the
// system's belongs to neither installation (for the second layout, also when
// the plugin module is not yet the target's, or is missing; for the first,
// when neither a module nor the metadata is there). The second-layout rules
// apply when the target or the prior is of the second layout. Failures of
// reading, parsing, the release package and the preview and install are
// returned.
Result<bool> reconcileManagedOpenCode(const ManagedNativeJournal& journal);

}  // namespace nimbra::native
