// Completing an installation input from its record and planning it.
#include "native/installation/installation_maintenance.h"

#include <sys/stat.h>

#include <cerrno>

#include "native/config/config.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/installation/installation.h"
#include "native/installation/installation_host_steps.h"
#include "native/installation/installation_opencode.h"
#include "native/installation/installation_opencode_configuration.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_release.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

bool absolute(std::string_view path) { return hostPathText(path); }

fault::Error pathInvalid() { return hostConfigurationFailure("setup_path_invalid"); }
fault::Error installationMissing() { return hostConfigurationFailure("setup_installation_missing"); }

std::string variable(const HostEnvironment& environment, const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

bool customFormat(std::string_view format) {
    return format == "json-servers" || format == "json-mcpServers" || format == "toml-mcp_servers";
}

// Whether a regular file is at path: false when nothing is there, the lstat
// failure otherwise, setup_package_invalid for any other kind of entry.
Result<bool> regularRecord(const std::string& path) {
    auto file = hostFile(path);
    if (file) return true;
    if (hostErrno(file.error(), ENOENT)) return false;
    return std::unexpected(std::move(file).error());
}

}  // namespace

Result<ManagedNativeInstallationInput> ResolveManagedNativeMaintenance(const ManagedNativeInstallationInput& input,
                                                                      const std::set<std::string>& supplied) {
    if (!absolute(input.installRoot) || !managedHost(input.host)) return std::unexpected(pathInvalid());
    std::string configuration = input.userMCPPath;
    if (configuration.empty() && input.host != "custom" && absolute(input.home)) {
        if (auto paths = NativeUserHostPaths(input.host, input.home, input.environment)) configuration = paths->configPath;
    }
    std::string recordPath = TRY(managedRecordPath(input.installRoot, input.host, configuration));
    bool fallback = false;
    if (!TRY(regularRecord(recordPath))) {
        std::string plain = configuration.empty() ? recordPath : TRY(managedRecordPath(input.installRoot, input.host, ""));
        if (plain == recordPath || !TRY(regularRecord(plain))) return std::unexpected(installationMissing());
        recordPath = std::move(plain);
        fallback = true;
    }
    auto record = TRY(readManagedRecord(recordPath, input.host));
    if (!record) return std::unexpected(installationMissing());

    auto given = [&](const char* name) { return supplied.contains(name); };
    ManagedNativeInstallationInput out = input;
    if (out.host == "custom" && !fallback) {
        if (out.userMCPPath.empty()) out.userMCPPath = record->hostConfigPath;
        if (out.userSkillPath.empty()) out.userSkillPath = record->skillPath;
        if (out.userMCPFormat.empty()) out.userMCPFormat = record->configFormat;
    }
    if (!given("data-dir")) {
        if (given("config") && !out.configPath.empty()) {
            out.configPath = TRY(installationAbsolutePath(out.configPath));
            out.dataDirectory = TRY(ReadConfiguration(out.configPath)).dataDirectory;
        } else {
            out.dataDirectory = record->dataDirectory;
        }
    }
    if (!given("config") && !given("local-only")) {
        out.configPath = record->configPath;
        out.localOnly = record->localOnly;
        out.endpoint = record->endpoint;
    }
    out.pendingWebsite = record->pendingWebsite;
    if (!given("node") && !record->nodeExecutable.empty()) out.nodeExecutable = record->nodeExecutable;
    if (out.host != "opencode" && !given("host-executable") && !record->hostExecutable.empty())
        out.hostExecutable = record->hostExecutable;
    if (!given("package-dir")) out.packageDirectory = record->releaseDirectory;
    return out;
}

Result<ManagedNativeInstallationPlan> PreviewManagedNativeInstallation(const Context& ctx,
                                                                       const ManagedNativeInstallationInput& given) {
    ManagedNativeInstallationInput input = given;
    if (!absolute(input.home) || !absolute(input.packageDirectory) || !absolute(input.installRoot) ||
        !absolute(input.dataDirectory))
        return std::unexpected(pathInvalid());
    // The programs' paths go into the record and the hook commands as text.
    for (const auto* program : {&input.nodeExecutable, &input.hostExecutable})
        if (!protocol::ValidUtf8(*program)) return std::unexpected(pathInvalid());
    const std::string searchPath = variable(input.environment, "PATH");
    std::optional<bool> hookRuntime;
    if (input.host == "codex" || input.host == "claude-code") {
        if (input.nodeExecutable.empty()) input.nodeExecutable = installationLookPath("node", searchPath);
        hookRuntime = !input.nodeExecutable.empty() && installationExecutable(input.nodeExecutable).has_value();
        if (!*hookRuntime) input.nodeExecutable.clear();
    }
    if (ctx.cancelled()) return std::unexpected(contextError());
    TRY(hostCandidate(input.packageDirectory));
    if (input.subjectType.empty()) input.subjectType = "person";
    if (input.subjectType != "person" && input.subjectType != "organization")
        return std::unexpected(hostConfigurationFailure("setup_subject_type_invalid"));
    if (!input.pendingWebsite.empty() && !serviceConfigurationOrigin(input.pendingWebsite))
        return std::unexpected(hostConfigurationFailure("setup_website_invalid"));
    if (!input.localOnly) {
        if (!absolute(input.configPath)) return std::unexpected(pathInvalid());
        auto configuration = TRY(ReadConfiguration(input.configPath));
        if (!installationSamePath(configuration.dataDirectory, input.dataDirectory))
            return std::unexpected(hostConfigurationFailure("setup_configuration_conflict"));
        input.endpoint = configuration.endpoint;
    } else if (!input.configPath.empty() || !input.endpoint.empty()) {
        return std::unexpected(hostConfigurationFailure("setup_configuration_conflict"));
    }

    ManagedNativeInstallationPlan plan;
    if (input.host == "custom") {
        if (!absolute(input.userMCPPath) || !absolute(input.userSkillPath) || !customFormat(input.userMCPFormat))
            return std::unexpected(pathInvalid());
        plan.configPath = input.userMCPPath;
        plan.skillPath = input.userSkillPath;
    } else {
        auto paths = TRY(NativeUserHostPaths(input.host, input.home, input.environment));
        plan.configPath = paths.configPath;
        plan.skillPath = paths.skillDirectory;
    }
    if (!absolute(plan.configPath) || (!plan.skillPath.empty() && !absolute(plan.skillPath)))
        return std::unexpected(pathInvalid());
    if (input.host == "opencode") {
        std::string executable = input.hostExecutable;
        if (executable.empty()) executable = TRY(FindOpenCodeExecutable("", searchPath));
        auto detected = TRY(DetectOpenCodeLayout(ctx, executable, plan.configPath));
        input.openCodeLayout = detected.layout;
        input.openCodeVersion = detected.version;
    }

    plan.recordPath = TRY(managedRecordPath(input.installRoot, input.host, plan.configPath));
    auto record = TRY(readManagedRecordFile(plan.recordPath));
    plan.action = "install";
    plan.host = input.host;
    plan.dataDirectory = input.dataDirectory;
    plan.hookRuntimeAvailable = hookRuntime;

    const std::string journal = managedJournalPath(plan.recordPath);
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0) {
        plan.pendingRecovery = true;
        plan.action = "recover";
    } else if (errno != ENOENT) {
        return std::unexpected(hostOSError("lstat", journal, errno));
    }
    if (record) {
        TRY(hostFile(plan.recordPath));
        plan.recordOriginal = TRY(hostReadFile(plan.recordPath));
        const bool same = record->version == kManagedRecordVersion && record->host == input.host &&
                          installationSamePath(record->hostConfigPath, plan.configPath) &&
                          (input.host != "custom" || record->configFormat == input.userMCPFormat);
        if (!same) return std::unexpected(hostConfigurationFailure("setup_existing_installation_conflict"));
        if (!plan.pendingRecovery) plan.action = "update-or-repair";
        plan.previousRelease = record->releaseDirectory;
        plan.prior = std::move(record);
    }
    // A host file no edit could read is refused before anything is created;
    // a pending journal is recovered first, and its recovery reads the file itself.
    if (!plan.pendingRecovery)
        TRY(managedHostFileCheck(ManagedNativeRecord{.host = input.host,
                                                     .configFormat = input.host == "custom" ? input.userMCPFormat : "",
                                                     .hostConfigPath = plan.configPath}));
    plan.input = std::move(input);
    return plan;
}

Result<bool> ManagedOpenCodeReady(const Context& ctx, const ManagedNativeInstallationInput& input) {
    if (input.host != "opencode" || !absolute(input.home) || !absolute(input.installRoot) ||
        !absolute(input.packageDirectory) || !absolute(input.dataDirectory))
        return std::unexpected(pathInvalid());
    if (ctx.cancelled()) return std::unexpected(contextError());
    const std::string directory = TRY(NativeUserHostPaths(input.host, input.home, input.environment)).configPath;
    const std::string recordPath = TRY(managedRecordPath(input.installRoot, input.host, directory));
    TRY(hostFile(recordPath));
    auto record = TRY(readManagedRecordFile(recordPath));
    const bool same = record && record->version == kManagedRecordVersion && record->host == input.host &&
                      installationSamePath(record->hostConfigPath, directory) &&
                      installationSamePath(record->releaseDirectory, input.packageDirectory) &&
                      installationSamePath(record->dataDirectory, input.dataDirectory) &&
                      record->localOnly == input.localOnly &&
                      ((record->configPath.empty() && input.configPath.empty()) ||
                       installationSamePath(record->configPath, input.configPath));
    if (!same) return std::unexpected(hostConfigurationFailure("setup_existing_installation_conflict"));
    if (!record->localOnly) {
        auto configuration = TRY(ReadConfiguration(record->configPath));
        if (!installationSamePath(configuration.dataDirectory, record->dataDirectory) ||
            configuration.endpoint != record->endpoint)
            return std::unexpected(hostConfigurationFailure("setup_configuration_conflict"));
    }
    struct stat st {};
    const std::string journal = managedJournalPath(recordPath);
    if (::lstat(journal.c_str(), &st) == 0) return false;
    if (errno != ENOENT) return std::unexpected(hostOSError("lstat", journal, errno));
    // A second layout chosen without a version (earlier set-ups guessed it
    // when OpenCode was not on PATH) is ignored by OpenCode 1.x: a repair
    // detects the layout again even when its files are all in place.
    const bool guessedLayout = record->openCodeLayout == "v2" && record->openCodeVersion.empty();
    if (!guessedLayout && TRY(managedNativeStateMatches(ctx, record))) return true;
    // Not in place: a repair may proceed only over files that still belong to
    // this installation.
    TRY(managedOpenCodeCheck(directory, record));
    HostConfigurationInput repair = managedOpenCodeInput(*record);
    repair.packageDirectory = input.packageDirectory;
    repair.openCodeLayout = record->openCodeLayout;
    repair.openCodePriorLayout = record->openCodeLayout;
    repair.openCodePriorSpec = record->managedSpec.value_or(protocol::Value());
    TRY(PreviewOpenCodeConfiguration(ctx, directory, repair));
    return false;
}

}  // namespace nimbra::native
