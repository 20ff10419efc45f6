// Pieces of the command line shared between its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/nimbra/cli.h"
#include "fault/cancel.h"
#include "fault/fault.h"

namespace nimbra::cli {

OutputSettings& mutableOutputSettings();
// Writes text on standard output and flushes it.
Result<void> writeStandardOutput(std::string_view text);

// "init", "status", "export", "integration-mcp" and "integration-host".
Result<void> localCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                          const Wiring& wiring);
// The arguments after "service".
Result<void> nativeServiceCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring);
// "native-service": the service started in the background.
Result<void> nativeServiceRun(const Context& ctx, const Wiring& wiring);
// "version" and "--version".
Result<void> versionCommand();
// A word whose command is not part of this program yet.
std::unexpected<fault::Error> unknownCommand();

}  // namespace nimbra::cli
