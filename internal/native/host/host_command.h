// Finding a host's own command-line program.
#pragma once

#include <string>
#include <vector>

#include "fault/fault.h"

namespace nimbra::native {

struct HostCommand {
    std::string program;                    // absolute
    std::vector<std::string> leadingArgs;  // put before the caller's own arguments; empty on this platform
};

// The supplied path when not empty, else the first executable named name on
// PATH. A candidate that is not absolute, or none at all, fails with
// host_model_execution_unavailable (409): a relative path is never resolved.
Result<HostCommand> resolveHostCommand(const std::string& name, const std::string& supplied);

}  // namespace nimbra::native
