// The advice a failure carries for a person: the host ids the command words
// accept and what a failure says about a host id not among them, a word that
// is no command (with the nearest word of the dispatch table), or a host with
// nothing installed; and the hosts set up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"

namespace nimbra::cli {

// Which host ids a command takes: setup installs the hosts of the host table
// that have a configuration of the user; the managed words take those and
// "custom" (a host named by --mcp-config); host-configs writes fragments for
// every host of the table.
enum class HostIds { setup, managed, fragments };

// The ids, in the host table's order ("custom" last).
std::vector<std::string_view> acceptedHostIds(HostIds which);
// The ids as the help text lists them: one line, two spaces in front.
std::string helpHostIdsLine();

// err with host as the argument at fault and the accepted ids as its advice,
// when host is not among the ids and err is one of the refusals such an id
// meets: setup_host_invalid, setup_path_invalid, or
// setup_host_user_scope_unsupported for an id that is no host of the table
// (workbuddy and trae-desktop are refused for what they are). Otherwise err
// as it came. The code stays err's.
fault::Error hostAtFault(fault::Error err, std::string_view host, HostIds which);

// err, when it is setup_installation_missing, with advice saying that host
// has nothing installed (uninstall) or must be set up first (repair, update);
// a custom host is named by its file.
fault::Error installationMissingAdvice(fault::Error err, std::string_view action, std::string_view host,
                                       std::string_view file = {});

// err with word as the argument at fault and the advice (log line and terminal) saying it
// is no command, naming the nearest command word when one is near. The code
// stays err's.
fault::Error noCommandAdvice(fault::Error err, std::string_view word);

// The command word of the dispatch table (commandWords) nearest to word within
// two edits (a transposition counts as one), empty when none is that near.
std::string nearestCommandWord(std::string_view word);

// The labels of the hosts with an installation record in the default client
// root, in the host table's order; empty when none (or the root cannot be
// read). Reads the directory only.
std::vector<std::string> setUpHostLabels();

// err (setup_host_required) with advice naming --host and the ids it takes.
fault::Error hostRequiredAdvice(fault::Error err);

// native_arguments_invalid for a flag given without its value: the flag is
// the argument at fault, and the advice says what it takes.
fault::Error flagValueMissing(std::string_view flag);

// The refusal of a custom host's arguments at the command line: --mcp-config
// and --skill-dir must be absolute paths and --mcp-format one of the three
// formats; an empty one passes unless complete (when the installation needs
// all three). setup_path_invalid naming the argument at fault and what it
// takes.
Result<void> customHostArguments(std::string_view config, std::string_view skill, std::string_view format,
                                 bool complete);

// A plain node around err carrying advice: log is what a log line says,
// human what a terminal shows (Chinese).
fault::Error advised(fault::Error err, std::string log, std::string human);
// The advice a failure report shows: the terminal's when human, else the log
// line's; nullptr when there is none.
const fault::Error* adviceFor(const fault::Error& err, bool human);

}  // namespace nimbra::cli
