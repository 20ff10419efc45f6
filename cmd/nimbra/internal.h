// Pieces of the command line shared between its files.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/nimbra/cli.h"
#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"

namespace nimbra::cli {

OutputSettings& mutableOutputSettings();
// Writes text on standard output and flushes it.
Result<void> writeStandardOutput(std::string_view text);

// "init", "status", "export", "integration-mcp" and "integration-host".
Result<void> localCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args);
// The arguments after "service".
Result<void> nativeServiceCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring);
// "native-service": the service started in the background.
Result<void> nativeServiceRun(const Context& ctx, const Wiring& wiring);
// The arguments after "service-config": "inspect" or "prepare" and the request flags.
Result<void> serviceConfigurationCommand(const Context& ctx, const std::vector<std::string>& args);
// The arguments after "command": one menu command on the configured profile's runtime.
Result<void> menuCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring);
// The arguments after "ingress": one host observation from standard input.
Result<void> hostIngressCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring);
// "setup", the managed installation words and "host-configs".
Result<void> setupCommand(const Context& ctx, const std::vector<std::string>& args);
Result<void> managedClientCommand(const Context& ctx, const std::string& action, const std::vector<std::string>& args,
                                  const Wiring& wiring);
Result<void> hostConfigurationsCommand(const Context& ctx, const std::vector<std::string>& args);
// Writes the one failure line of a command on standard error (a fixed
// sentence in human mode, else a log line with the code) and returns the exit
// code: 75 for a stopped service, else 1.
int reportFailure(const fault::Error& err);
// "version" and "--version".
Result<void> versionCommand();
// A word that neither the command table nor the local commands know.
std::unexpected<fault::Error> unknownCommand();
// A host's session relayed to the service, to its end. One that ended in
// order has written everything it owed the host (its output goes out with
// write(2), unbuffered) and holds nothing that must be undone: the process
// ends right there, on the thread that saw the end, instead of joining the
// signal watcher and the worker and running the destructors while the host
// waits for the exit. A failure is returned as it came, for the command's
// report. The signal watcher starts while the connect is answered.
Result<void> relaySession(const Context& ctx, const nativebridge::Profile& profile, std::string_view channel);
// A command whose work belongs to a part of the program that this build does
// not carry yet: native_runtime_unavailable (503).
std::unexpected<fault::Error> notAvailable();

// NIMBRA_NATIVE_CONFIG, or empty.
std::string environmentConfigurationPath();
// The wiring's configuration reader on path; a failure is returned as it is.
Result<nativebridge::ProfileConfiguration> readConfiguration(const Wiring& wiring, const std::string& path);

// The data directory of a local command: the flag when given, else
// NIMBRA_DATA_DIR, else ".nimbra" in the home directory; not yet absolute.
Result<std::string> defaultDataDirectory(const std::string& flag);
// The path made absolute against the working directory and cleaned.
Result<std::string> absolutePath(const std::string& path);

// An installation dry run's plan as the human output reads it.
struct InstallationPlanView {
    bool pendingRecovery = false;  // an unfinished earlier installation must be recovered first
};
// A command result as the human output tells it apart: nothing, a JSON-like
// value, the native service's status record, or an installation plan.
using HumanValue = std::variant<std::monostate, protocol::Value, nativebridge::Info, InstallationPlanView>;

// The one Chinese sentence for a result; a shape it does not recognise reads
// "结果尚未确认。", never the data itself. Raw JSON inside the value is read
// as parsed JSON.
std::string humanSentence(const HumanValue& value);
// humanSentence and a line end on standard output.
Result<void> printHumanValue(const HumanValue& value);
// The sentence of an update result, by its updateState.
std::string humanUpdateState(std::string_view state, const protocol::Value& result);

// The two lines of "status" and "identity" at a terminal: what the data
// directory's identity is and whether the native service runs (asked, never
// started). identity is absent or an object.
Result<void> printHumanStatus(const Context& ctx, const protocol::Value* identity, bool recovery);

// The accent escape of the set-up dialogue for output, empty when it must not
// be coloured (JSON mode, NO_COLOR, a dumb or unknown terminal, output that is
// not a character device).
std::string setupAccent(std::FILE* output);
// The coloured banner line with a title, or nothing without an accent.
void setupHeading(std::FILE* output, std::string_view title);
// One numbered menu line of the set-up dialogue on standard error.
void setupHostOption(int number, std::string_view label);

}  // namespace nimbra::cli
