// The JSON hosts' server entry and skill directory.
#include "native/installation/installation_json_host.h"

#include <sys/stat.h>

#include <cerrno>

#include "native/host/host_configuration.h"
#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_owned.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

bool absolute(std::string_view path) { return hostPathText(path); }
fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

std::string serversMember(std::string_view adapter) {
    return adapter == "github-copilot" || adapter == "custom-json-servers" ? "servers" : "mcpServers";
}

// The member "nimbra" of the servers member, if both are there.
const protocol::Value* managedEntry(const protocol::Object& configuration, std::string_view adapter) {
    auto servers = configuration.find(serversMember(adapter));
    if (servers == configuration.end() || !servers->second.isAnyObject()) return nullptr;
    return servers->second.find("nimbra");
}

bool sameSpec(const protocol::Value& value, const std::optional<protocol::Value>& wanted) {
    return wanted.has_value() && protocol::JSONEqual(value, *wanted);
}

Result<protocol::Object> configurationObject(std::string_view text) {
    auto object = hostConfigurationObject(text);
    if (!object) return std::unexpected(failure("setup_host_config_invalid"));
    return std::move(*object);
}

// The file's object, refused (setup_host_config_invalid) for a custom host
// that lists its servers elsewhere (under "mcp", as Kilo and OpenCode do):
// that host would never see an entry written under the format's member.
Result<protocol::Object> serversConfiguration(std::string_view text, std::string_view adapter) {
    auto configuration = TRY(configurationObject(text));
    if (adapter.starts_with("custom-") && !configuration.contains(serversMember(adapter)) &&
        configuration.contains("mcp"))
        return std::unexpected(
            fault::Error::wrap("the file lists its servers under \"mcp\", where no --mcp-format writes "
                               "(json-mcpServers: under \"mcpServers\"; json-servers: under \"servers\"; "
                               "toml-mcp_servers: the table [mcp_servers])",
                               failure("setup_host_config_invalid"))
                .tagged(std::string(fault::kReasonKind)));
    return configuration;
}

// The install's edit computed and dropped: it refuses a servers member or an
// entry "nimbra" named twice, which the uninstall could not take out again.
Result<void> editable(std::string_view text, std::string_view adapter) {
    TRY(hostSetConfiguration(text, {serversMember(adapter), "nimbra"}, protocol::Value()));
    return {};
}

std::string releaseSkill(const std::string& packageDirectory) {
    return joinPath(joinPath(packageDirectory, "skills"), "nimbra");
}

}  // namespace

bool jsonHostAdapter(std::string_view adapter) {
    return adapter == "claude-code" || adapter == "cursor" || adapter == "github-copilot" ||
           adapter == "github-copilot-cli" || adapter == "custom-json-mcpServers" || adapter == "custom-json-servers";
}

Result<protocol::Value> jsonHostEntry(std::string_view adapter, const HostConfigurationInput& input,
                                      const std::string& executable) {
    HostServerLaunch launch = hostServerLaunch(input, executable);
    protocol::Object entry;
    entry["type"] = "stdio";
    entry["command"] = launch.command;
    protocol::Array args;
    for (auto& arg : launch.args) args.emplace_back(arg);
    entry["args"] = std::move(args);
    entry["env"] = std::move(launch.env);
    if (adapter == "github-copilot-cli") entry["tools"] = protocol::Array{protocol::Value("*")};
    std::string text;
    TRY(protocol::appendValue(text, protocol::Value(std::move(entry))));
    auto decoded = protocol::Parse(text);
    if (!decoded) return std::unexpected(failure("setup_package_invalid"));
    return std::move(*decoded);
}

namespace {

Result<UserHostConfigurationPlan> preview(const Context& ctx, const std::string& host, const std::string& configPath,
                                          const std::string& skillPath, const HostConfigurationInput& input,
                                          const std::optional<protocol::Value>& priorSpec,
                                          const std::string& priorSkillDirectory) {
    if (!jsonHostAdapter(host) || !absolute(configPath) || !absolute(skillPath) ||
        !absolute(input.packageDirectory) || !absolute(input.dataDirectory))
        return std::unexpected(failure("setup_path_invalid"));
    if (ctx.cancelled()) return std::unexpected(contextError());
    TRY(hostCandidate(input.packageDirectory));
    TRY(hostFile(joinPath(releaseSkill(input.packageDirectory), "SKILL.md")));
    if (!input.localOnly) {
        if (!absolute(input.configPath)) return std::unexpected(failure("setup_path_invalid"));
        TRY(hostFile(input.configPath));
    }
    UserHostConfigurationPlan plan{.host = host, .configPath = configPath, .skillPath = skillPath, .input = input};
    if (auto present = hostFile(configPath); !present) {
        if (!hostErrno(present.error(), ENOENT)) return std::unexpected(std::move(present).error());
        plan.original = "{}\n";
        plan.missing = true;
    } else {
        plan.original = TRY(hostReadFile(configPath));
    }
    auto configuration = TRY(serversConfiguration(plan.original, host));
    TRY(editable(plan.original, host));
    if (const auto* entry = managedEntry(configuration, host); entry && !sameSpec(*entry, priorSpec))
        return std::unexpected(failure("setup_host_config_conflict"));
    plan.priorSpec = priorSpec;
    plan.priorSkillDirectory = priorSkillDirectory;
    return plan;
}

Result<void> readable(std::string_view adapter, const std::string& path) {
    if (auto present = hostFile(path); !present) {
        if (hostErrno(present.error(), ENOENT)) return {};
        return std::unexpected(std::move(present).error());
    }
    const std::string text = TRY(hostReadFile(path));
    TRY(serversConfiguration(text, adapter));
    return editable(text, adapter);
}

Result<UserHostInstallResult> install(const Context& ctx, const UserHostConfigurationPlan& plan) {
    if (plan.host.empty()) return std::unexpected(failure("setup_path_invalid"));
    if (ctx.cancelled()) return std::unexpected(contextError());
    std::string executable = TRY(hostCandidate(plan.input.packageDirectory));
    protocol::Value wanted = TRY(jsonHostEntry(plan.host, plan.input, executable));
    std::string text = TRY(hostSetConfiguration(plan.original, {serversMember(plan.host), "nimbra"}, wanted));
    TRY(configurationObject(text));
    if (plan.missing) {
        struct stat st {};
        if (::lstat(plan.configPath.c_str(), &st) == 0 || errno != ENOENT)
            return std::unexpected(failure("setup_host_config_changed"));
    } else {
        auto current = hostReadFile(plan.configPath);
        if (!current || *current != plan.original) return std::unexpected(failure("setup_host_config_changed"));
    }
    auto publish = [&]() -> Result<void> {
        if (plan.missing) return hostWriteNew(plan.configPath, text);
        if (text == plan.original) return {};  // the entry is there already, byte for byte
        return hostReplaceSelected(plan.configPath, text, plan.original);
    };
    TRY(installationReplaceOwned(ctx, plan.skillPath, releaseSkill(plan.input.packageDirectory),
                                 plan.priorSkillDirectory, publish, false));
    return UserHostInstallResult{
        .host = plan.host, .configPath = plan.configPath, .skillPath = plan.skillPath, .managedMcpSpec = wanted};
}

// What a removal found and will write: the host file's text as read and
// its text without the entry (absent: the file stays as it is), and whether
// the skill directory is there to be removed.
struct PlannedRemoval {
    std::optional<std::string> original, text;
    bool skillPresent = false;
};

// Every check of a removal, in the order the removal makes them; writes nothing.
Result<PlannedRemoval> planRemoval(const Context& ctx, const std::string& host, const std::string& configPath,
                                   const std::string& skillPath, bool retainSkill, const std::string& releaseSkillPath,
                                   const std::optional<protocol::Value>& managedSpec) {
    if (!jsonHostAdapter(host) || !absolute(configPath) || !absolute(skillPath) || !absolute(releaseSkillPath))
        return std::unexpected(failure("setup_path_invalid"));
    if (ctx.cancelled()) return std::unexpected(contextError());
    PlannedRemoval plan;
    if (auto present = hostFile(configPath); !present) {
        if (!hostErrno(present.error(), ENOENT)) return std::unexpected(std::move(present).error());
    } else {
        plan.original = TRY(hostReadFile(configPath));
        auto configuration = TRY(configurationObject(*plan.original));
        if (const auto* entry = managedEntry(configuration, host)) {
            if (!sameSpec(*entry, managedSpec)) return std::unexpected(failure("setup_host_config_changed"));
            plan.text = TRY(hostRemoveConfiguration(*plan.original, {serversMember(host), "nimbra"}));
            TRY(configurationObject(*plan.text));
        }
    }
    struct stat st {};
    plan.skillPresent = ::lstat(skillPath.c_str(), &st) == 0;
    if (!plan.skillPresent && errno != ENOENT) return std::unexpected(hostOSError("lstat", skillPath, errno));
    if (plan.skillPresent && !retainSkill && !TRY(installationOwnedEqual(ctx, skillPath, releaseSkillPath, false)))
        return std::unexpected(failure("setup_skill_conflict"));
    return plan;
}

Result<UserHostRemoveResult> remove(const Context& ctx, const std::string& host, const std::string& configPath,
                                    const std::string& skillPath, bool retainSkill,
                                    const std::string& releaseSkillPath,
                                    const std::optional<protocol::Value>& managedSpec, UserHostRemoveResult* partial) {
    PlannedRemoval plan =
        TRY(planRemoval(ctx, host, configPath, skillPath, retainSkill, releaseSkillPath, managedSpec));
    if (plan.text) TRY(hostReplaceSelected(configPath, *plan.text, plan.original));
    UserHostRemoveResult result{.skillRemoved = !retainSkill, .skillRetained = retainSkill};
    if (plan.skillPresent && !retainSkill) {
        if (auto removed = hostRemoveTree(skillPath); !removed) {
            if (partial) *partial = UserHostRemoveResult{.skillRemoved = false};
            return std::unexpected(std::move(removed).error());
        }
    }
    return result;
}

}  // namespace

Result<UserHostConfigurationPlan> PreviewUserHostConfiguration(const Context& ctx, const std::string& host,
                                                               const std::string& configPath,
                                                               const std::string& skillPath,
                                                               const HostConfigurationInput& input,
                                                               const std::optional<protocol::Value>& priorSpec,
                                                               const std::string& priorSkillDirectory) {
    return asHostFileResult(preview(ctx, host, configPath, skillPath, input, priorSpec, priorSkillDirectory));
}

Result<void> jsonHostFileReadable(std::string_view adapter, const std::string& path) {
    return asHostFileResult(readable(adapter, path));
}

Result<UserHostInstallResult> InstallUserHostConfiguration(const Context& ctx, const UserHostConfigurationPlan& plan) {
    return asHostFileResult(install(ctx, plan));
}

Result<void> CheckUserHostRemoval(const Context& ctx, const std::string& host, const std::string& configPath,
                                  const std::string& skillPath, bool retainSkill, const std::string& releaseSkill,
                                  const std::optional<protocol::Value>& managedSpec) {
    TRY(asHostFileResult(planRemoval(ctx, host, configPath, skillPath, retainSkill, releaseSkill, managedSpec)));
    return {};
}

Result<UserHostRemoveResult> RemoveUserHostConfiguration(const Context& ctx, const std::string& host,
                                                         const std::string& configPath, const std::string& skillPath,
                                                         bool retainSkill, const std::string& releaseSkillPath,
                                                         const std::optional<protocol::Value>& managedSpec,
                                                         UserHostRemoveResult* partial) {
    return asHostFileResult(
        remove(ctx, host, configPath, skillPath, retainSkill, releaseSkillPath, managedSpec, partial));
}

}  // namespace nimbra::native
