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
    std::string layout;   // "v1" or "v2"
    std::string version;  // the trimmed version output, or empty when the files decided
};

// Runs the executable (when given) with "--version" for at most 5 seconds,
// the child stopped and reaped when the time or ctx ends; a major version of
// exactly 1 or 2 decides. Otherwise (and after ctx ended, ctx's error) the
// configuration directory decides: the first of opencode.json and
// opencode.jsonc whose "mcp" object has "servers" gives v2, one with other
// members v1; then cli.json gives v2, tui.json v1, nothing v2. Read and parse
// failures of the files are returned.
Result<OpenCodeLayout> DetectOpenCodeLayout(const Context& ctx, const std::string& executable,
                                            const std::string& directory);

}  // namespace nimbra::native
