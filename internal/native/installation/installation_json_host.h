// The server entry and skill directory of the hosts that list their servers in
// a JSON (or JSONC) file: preview, install and removal, each host file
// written only while it still holds the text that was read.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_configuration.h"
#include "protocol/json.h"

namespace nimbra::native {

// Whether adapter is one of the six JSON host ids (claude-code, cursor,
// github-copilot, github-copilot-cli, custom-json-mcpServers,
// custom-json-servers).
bool jsonHostAdapter(std::string_view adapter);

// The entry "nimbra" of a JSON host for the release executable, as generic
// JSON values: type "stdio", command, args, env ({} when local-only) and for
// github-copilot-cli tools ["*"].
Result<protocol::Value> jsonHostEntry(std::string_view adapter, const HostConfigurationInput& input,
                                      const std::string& executable);

// What the preview read and what the install needs.
struct UserHostConfigurationPlan {
    std::string host;
    std::string configPath;
    std::string skillPath;
    HostConfigurationInput input;
    std::string original;  // the file's text, "{}\n" when it was missing
    bool missing = false;
    std::optional<protocol::Value> priorSpec;
    std::string priorSkillDirectory;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("host", &UserHostConfigurationPlan::host),
        protocol::field("configPath", &UserHostConfigurationPlan::configPath),
        protocol::field("skillPath", &UserHostConfigurationPlan::skillPath),
    };
};

struct UserHostInstallResult {
    std::string host;
    std::string configPath;
    std::string skillPath;
    protocol::Value managedMcpSpec;
    bool actualSettingsModified = true;
    bool hostRuntimeTested = false;
};

struct UserHostRemoveResult {
    bool configRemoved = true;
    bool skillRemoved = false;
    bool skillRetained = false;
    bool dataPreserved = true;
};

// Reads and checks everything an install needs; writes nothing. Failures
// (409): setup_path_invalid (unknown adapter, relative paths),
// setup_host_config_invalid (not a JSONC object), setup_host_config_conflict
// (an entry "nimbra" not deeply equal to priorSpec, with no priorSpec any
// entry; the servers member or its entry named twice), and those of
// hostCandidate, hostFile and reading.
Result<UserHostConfigurationPlan> PreviewUserHostConfiguration(const Context& ctx, const std::string& host,
                                                               const std::string& configPath,
                                                               const std::string& skillPath,
                                                               const HostConfigurationInput& input,
                                                               const std::optional<protocol::Value>& priorSpec,
                                                               const std::string& priorSkillDirectory);

// Reads the host file at path of adapter as an install edits it, writing
// nothing, so that a file the install would refuse is refused before anything
// is written. A missing file is fine. Failures: setup_host_config_invalid
// (not a JSONC object, nested deeper than the JSON reader allows),
// setup_host_config_conflict (the servers member or its entry named twice),
// those of hostFile and reading.
Result<void> jsonHostFileReadable(std::string_view adapter, const std::string& path);

// Writes the entry and the skill of plan (the file is left alone when it
// holds the entry already): setup_host_config_changed when the
// host file is no longer exactly what the preview read (or appeared), then the
// skill swapped in with installationReplaceOwned and the file published inside
// it (created exclusively, or replaced while it still holds the preview's text).
Result<UserHostInstallResult> InstallUserHostConfiguration(const Context& ctx, const UserHostConfigurationPlan& plan);

// Every check RemoveUserHostConfiguration makes, writing nothing, so that a
// caller with other steps to take first can refuse before any of them.
Result<void> CheckUserHostRemoval(const Context& ctx, const std::string& host, const std::string& configPath,
                                  const std::string& skillPath, bool retainSkill, const std::string& releaseSkill,
                                  const std::optional<protocol::Value>& managedSpec);

// Removes the entry equal to managedSpec and, unless retainSkill, the skill
// directory equal to releaseSkill; every check comes before the first write.
// Failures: setup_path_invalid, setup_host_config_invalid (not a JSONC
// object, before or after the edit), setup_host_config_changed (an entry that
// is not managedSpec, or a file changed before the write),
// setup_host_config_conflict (the entry named twice), setup_skill_conflict and
// file-system failures. A failed skill removal after the file was written
// returns partial with configRemoved true.
Result<UserHostRemoveResult> RemoveUserHostConfiguration(const Context& ctx, const std::string& host,
                                                         const std::string& configPath, const std::string& skillPath,
                                                         bool retainSkill, const std::string& releaseSkill,
                                                         const std::optional<protocol::Value>& managedSpec,
                                                         UserHostRemoveResult* partial = nullptr);

}  // namespace nimbra::native
