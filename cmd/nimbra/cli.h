// The nimbra command line: dispatch of the command words, their output and the
// process-wide failure conventions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/nimbra/update_download.h"
#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"
#include "nativebridge/session.h"
#include "protocol/json.h"

namespace nimbra::cli {

// What the command line takes from the packages that are wired into this
// program. An unset reader or factory makes the commands that need it fail;
// an unset openStore skips the check.
struct Wiring {
    // Reads and checks a configuration file (ReadConfiguration).
    nativebridge::ConfigurationReader readConfiguration;
    // Makes the data-directory store of a directory and service endpoint
    // (NewStore); the commands use it as a check that the directory is usable.
    std::function<Result<void>(const std::string& dataDirectory, const std::string& endpoint)> openStore;
    // Builds the servers of one profile inside the native service.
    nativebridge::ProfileFactory openProfile;
    // The release site "update" checks and downloads from, built when an
    // update needs it; unset: update answers native_runtime_unavailable.
    std::function<UpdateSource()> updateSource;

    nativebridge::ServiceHooks serviceHooks() const { return {readConfiguration, openProfile}; }
};

// The wiring of this program (wiring.cpp).
Wiring defaultWiring();

// The process-wide output settings, written by run before any command runs.
struct OutputSettings {
    bool human = false;   // Chinese sentences instead of JSON
    std::string action;   // the command word as typed, or "status" without one
    bool dryRun = false;  // "--dry-run" was given to a human-capable word
};
const OutputSettings& outputSettings();

// The command words a person types, in the dispatch table's order (the dash
// spellings and the service's own "native-service" left out).
std::vector<std::string_view> commandWords();

// Runs the command line (without the program name). Failures are reported by main.
Result<void> run(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring);

// Prints one command result on standard output: compact JSON and a line end,
// or in human mode one Chinese sentence. Nothing is written when encoding fails.
Result<void> printValue(const protocol::Value& value);
// The native service's status record, which the human output tells apart from a map.
Result<void> printValue(const nativebridge::Info& info);
// A record keeps the member order of its field table.
template <class T>
Result<void> printValue(const T& record) {
    auto text = TRY(protocol::Encode(record));
    return printValue(protocol::Value(protocol::Raw{std::move(text)}));
}

// Runs the process: SIGINT and SIGTERM cancel the command's context, SIGPIPE
// is ignored; a failure writes one line on standard error; exit code 0, 1, or
// 75 for a stopped service.
int main(int argc, char** argv, const Wiring& wiring);
int main(int argc, char** argv);

}  // namespace nimbra::cli
