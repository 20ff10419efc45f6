// Which OpenCode is installed and which configuration layout it reads.
#pragma once

#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"

namespace nimbra::native {

// How long the OpenCode program may take to print its version.
inline constexpr int kOpenCodeVersionSeconds = 5;

// The named path alone, or for each non-empty PATH element in order the files
// "opencode" and "opencode2": the first absolute candidate that is a regular
// file (links followed) wins. Relative candidates are skipped; a missing
// candidate or one of another kind is skipped; any other failure of looking
// at one is returned. Nothing found: the empty path, except for a named path
// (setup_opencode_not_found, 409).
Result<std::string> FindOpenCodeExecutable(const std::string& named, const std::string& searchPath);

struct OpenCodeLayout {
    std::string layout;    // "v1" or "v2"
    std::string version;   // the trimmed version output, or empty when none was read
    bool assumed = false;  // no version decided: the layout of OpenCode 1.x was taken
};

// Runs the executable (when given) with "--version" for at most 5 seconds,
// the child stopped and reaped when the time or ctx ends; a major version of
// exactly 1 or 2 decides. Otherwise (and after ctx ended, ctx's error) the
// layout of OpenCode 1.x, the only major version released, is assumed; the
// opencode.json and opencode.jsonc of the configuration directory must still
// read as objects. Read and parse failures of those files are returned.
Result<OpenCodeLayout> DetectOpenCodeLayout(const Context& ctx, const std::string& executable,
                                            const std::string& directory);

}  // namespace nimbra::native
