// The input of every host writer, the host table, the release package test
// and the texts that the writers generate: the indented JSON form, file URLs
// and the three OpenCode plugin modules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The word naming this implementation in release manifests, in the
// local-candidate kind and in the plugin options.
inline constexpr std::string_view kHostBackendWord = "cpp";
// "nimbra-native-" + the backend word + "-local-candidate".
std::string hostCandidateKind();
// The release manifest at the top of a release package.
inline constexpr std::string_view kReleaseManifestFile = "native-v2.json";

// One supported host: its id and its menu label.
struct HostTableEntry {
    std::string_view id;
    std::string_view label;
};
// The ten supported hosts in their fixed order.
inline constexpr std::array<HostTableEntry, 10> kHostTable = {{
    {"opencode", "OpenCode"},
    {"claude-code", "Claude Code"},
    {"github-copilot", "GitHub Copilot（VS Code）"},
    {"github-copilot-cli", "GitHub Copilot CLI"},
    {"codex", "Codex"},
    {"cursor", "Cursor"},
    {"workbuddy", "WorkBuddy"},
    {"trae-desktop", "TRAE / TraeWork"},
    {"hermes", "Hermes Agent"},
    {"deepseek-harness", "DeepSeek Harness"},
}};

// What every host writer is given.
struct HostConfigurationInput {
    std::string openCodeLayout;                // "v1", "v2" or empty
    protocol::Value openCodePriorSpec;         // the previous installation's OpenCode entry; never serialised
    std::string openCodePriorLayout;           // never serialised
    bool localOnly = false;                    // the host talks to the local-only server of dataDirectory
    std::string packageDirectory;              // absolute release package
    std::string configPath;                    // absolute configuration file of a configured connection
    std::string destination;                   // output directory of the offline package
    std::optional<std::vector<std::string>> hosts;  // absent: the default list
    std::string dataDirectory;
    std::string endpoint;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("openCodeLayout", &HostConfigurationInput::openCodeLayout, protocol::kOmitEmpty),
        protocol::field("localOnly", &HostConfigurationInput::localOnly, protocol::kOmitEmpty),
        protocol::field("packageDirectory", &HostConfigurationInput::packageDirectory),
        protocol::field("configPath", &HostConfigurationInput::configPath),
        protocol::field("destination", &HostConfigurationInput::destination),
        protocol::field("hosts", &HostConfigurationInput::hosts),
        protocol::field("dataDirectory", &HostConfigurationInput::dataDirectory, protocol::kOmitEmpty),
        protocol::field("endpoint", &HostConfigurationInput::endpoint, protocol::kOmitEmpty),
    };
};

// The server launch that every host entry carries.
struct HostServerLaunch {
    std::string command;            // the release executable
    std::vector<std::string> args;  // ["native"] or ["integration-mcp", "--data-dir", dataDirectory]
    protocol::Object env;           // {"NIMBRA_NATIVE_CONFIG": configPath}, or empty for local-only
};

// The release package test: the package's manifest must name the
// local-candidate kind, the backend word, the command "nimbra" or
// "nimbra.exe" and the arguments ["native"]; the result is the executable,
// which hostFile must accept. A manifest that fails the test, a missing
// manifest included, fails with setup_package_invalid; a read failure or a
// malformed manifest is returned as it is, and so is a missing executable.
Result<std::string> hostCandidate(const std::string& packageDirectory);

// The launch for input with the executable that hostCandidate returned.
HostServerLaunch hostServerLaunch(const HostConfigurationInput& input, const std::string& executable);

// The value's JSON (members of plain objects in byte order of their names, no
// HTML escaping, numbers exactly as held) with every member and element on a
// line of its own, two blanks per level, {} and [] for empty ones, and one
// line feed at the end. Fails only for an invalid number text.
Result<std::string> hostJSON(const protocol::Value& value);

// "file://" and the path (a "/" put in front when missing) with every byte
// but ASCII letters, digits and - _ . ~ $ & + , / : ; = @ percent-encoded in
// upper-case hexadecimal.
std::string hostFileURL(std::string_view path);

// The OpenCode plugin modules: two lines, the import of the factory from the
// release package's implementation and the default export of its result for
// the plugin options. They never fail.
std::string hostOpenCodePlugin(const HostConfigurationInput& input);
std::string hostOpenCodeV2Plugin(const HostConfigurationInput& input);
std::string hostOpenCodeV2ServerPlugin(const HostConfigurationInput& input);

// Whether path is absolute, free of NUL and well-formed UTF-8: the only form
// of a path that goes into a host file, a record or an answer, all of which
// hold text (a byte that is not UTF-8 would come out as U+FFFD and name
// another place).
bool hostPathText(std::string_view path);

}  // namespace nimbra::native
