// Applying a managed installation plan: the JSON hosts' steps in order, each
// step's outcome added to the result as it is reached.
#include "native/installation/installation_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "native/choice/choice_scope.h"
#include "native/host/host_files.h"
#include "native/initialization/initialization_flow.h"
#include "native/installation/installation_hooks.h"
#include "native/installation/installation_json_host.h"
#include "native/installation/installation_recovery.h"
#include "native/installation/installation_release.h"
#include "native/installation/installation_setup.h"
#include "native/installation/installation_state.h"
#include "native/store/native_record.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

// The host id as the JSON writers know it, or empty for other hosts.
std::string jsonAdapter(const ManagedNativeInstallationInput& input) {
    if (input.host != "custom") return jsonHostAdapter(input.host) ? input.host : std::string();
    if (input.userMCPFormat == "json-servers") return "custom-json-servers";
    if (input.userMCPFormat == "json-mcpServers") return "custom-json-mcpServers";
    return {};
}

Result<void> step(std::string_view name) {
    if (testhooks::managedApplyStep != nullptr) return testhooks::managedApplyStep(name);
    return {};
}

// The apply once the plan is settled; result collects what was reached.
class Apply {
public:
    Apply(const Context& ctx, const ManagedNativeInstallationPlan& plan) : ctx_(ctx), plan_(plan) {}

    ManagedApplyOutcome run();

private:
    Result<void> guardRecord();
    Result<void> hostStep(ManagedNativeRecord& target, const NativeRelease& release);
    Result<void> writeRecord(const ManagedNativeRecord& target);
    Result<void> rewriteRecord(const ManagedNativeRecord& target);
    Result<void> hooksReady(ManagedNativeRecord& target);
    Result<void> hooksNotReady(ManagedNativeRecord& target);

    const Context& ctx_;
    const ManagedNativeInstallationPlan& plan_;
    protocol::OrderedObject result_;
    std::string recordText_;  // the record file's text as this apply last wrote it
};

Result<void> Apply::guardRecord() {
    if (plan_.prior) {
        auto text = hostReadFile(plan_.recordPath);
        if (!text || *text != plan_.recordOriginal) return std::unexpected(failure("setup_host_config_changed"));
        return {};
    }
    struct stat st {};
    if (::lstat(plan_.recordPath.c_str(), &st) == 0 || errno != ENOENT)
        return std::unexpected(failure("setup_host_config_changed"));
    return {};
}

Result<void> Apply::hostStep(ManagedNativeRecord& target, const NativeRelease& release) {
    const auto& input = plan_.input;
    std::string priorSkill;
    if (plan_.prior && installationSamePath(plan_.prior->skillPath, plan_.skillPath))
        priorSkill = joinPath(joinPath(plan_.prior->releaseDirectory, "skills"), "nimbra");
    HostConfigurationInput writer{.openCodeLayout = input.openCodeLayout,
                                  .localOnly = input.localOnly,
                                  .packageDirectory = release.directory,
                                  .configPath = input.configPath,
                                  .dataDirectory = input.dataDirectory,
                                  .endpoint = input.endpoint};
    std::optional<protocol::Value> priorSpec;
    if (plan_.prior) priorSpec = plan_.prior->managedSpec;
    auto preview = TRY(PreviewUserHostConfiguration(ctx_, jsonAdapter(input), plan_.configPath, plan_.skillPath,
                                                    writer, priorSpec, priorSkill));
    auto installed = TRY(InstallUserHostConfiguration(ctx_, preview));
    target.managedSpec = std::move(installed.managedMcpSpec);
    return {};
}

Result<void> Apply::writeRecord(const ManagedNativeRecord& target) {
    if (plan_.prior) TRY(replaceManagedRecord(plan_.recordPath, target, plan_.recordOriginal));
    else TRY(writeNewManagedRecord(plan_.recordPath, target));
    recordText_ = TRY(managedRecordText(target));
    return {};
}

Result<void> Apply::rewriteRecord(const ManagedNativeRecord& target) {
    TRY(replaceManagedRecord(plan_.recordPath, target, recordText_));
    recordText_ = TRY(managedRecordText(target));
    return {};
}

Result<void> Apply::hooksReady(ManagedNativeRecord& target) {
    const auto& hookPath = target.hookPath;
    std::optional<protocol::Value> old = plan_.prior ? plan_.prior->hookGroup : std::nullopt;
    std::optional<protocol::Value> older = plan_.prior ? plan_.prior->hookPrevious : std::nullopt;
    if (older && !(old && protocol::JSONEqual(*older, *old))) {
        if (auto removed = removeManagedHooks(target.host, hookPath, older); !removed) {
            result_.set("hookStatus", "failed");
            result_.set("hookError", installationOptionalFailure(removed.error()));
            return {};
        }
    }
    if (auto written = managedHooks(target.host, hookPath, *target.hookGroup, old, older); !written) {
        result_.set("hookStatus", "failed");
        result_.set("hookError", installationOptionalFailure(written.error()));
        return {};
    }
    result_.set("hooksConfigured", true);
    result_.set("hookStatus", "configured");
    target.hookPrevious.reset();
    return rewriteRecord(target);
}

Result<void> Apply::hooksNotReady(ManagedNativeRecord& target) {
    if (!target.hookGroup && !target.hookPrevious) return {};
    for (const auto& group : {target.hookGroup, target.hookPrevious}) {
        if (auto removed = removeManagedHooks(target.host, target.hookPath, group); !removed) {
            result_.set("hookStatus", "previous-hook-retained");
            result_.set("hookError", installationOptionalFailure(removed.error()));
            return {};
        }
    }
    target.hookGroup.reset();
    target.hookPrevious.reset();
    return rewriteRecord(target);
}

ManagedApplyOutcome Apply::run() {
    auto fail = [](fault::Error e) { return ManagedApplyOutcome{.error = std::move(e)}; };
    const auto& input = plan_.input;
    if (auto guarded = guardRecord(); !guarded) return fail(guarded.error());
    if (!managedDataOutsideInstall(input.dataDirectory, input.installRoot)) return fail(failure("setup_path_invalid"));
    auto identity = managedPrepareIdentity(ctx_, input);
    if (!identity) return fail(identity.error());
    auto installed = installNativeRelease(ctx_, input.packageDirectory, joinPath(input.installRoot, "releases"),
                                          input.dataDirectory, plan_.prior ? plan_.prior->releaseDirectory : "");
    if (!installed) return fail(installed.error());
    const NativeRelease& release = *installed;

    auto body = [&]() -> Result<void> {
        result_.set("release", TRY(protocol::ToOrderedValue(release)));
        result_.set("host", input.host);
        result_.set("dataDirectory", input.dataDirectory);
        result_.set("releaseInstalled", true);
        result_.set("releaseReused", release.reused);
        result_.set("hostConfigured", false);
        result_.set("hostRuntimeTested", false);
        result_.set("dataPreserved", true);
        result_.set("identity", protocol::Value(std::move(*identity)));

        ManagedNativeRecord target{.host = input.host,
                                   .openCodeLayout = input.openCodeLayout,
                                   .openCodeVersion = input.openCodeVersion,
                                   .configFormat = input.host == "custom" ? input.userMCPFormat : "",
                                   .dataDirectory = input.dataDirectory,
                                   .configPath = input.configPath,
                                   .endpoint = input.endpoint,
                                   .localOnly = input.localOnly,
                                   .pendingWebsite = input.pendingWebsite,
                                   .hostConfigPath = plan_.configPath,
                                   .skillPath = plan_.skillPath,
                                   .releaseDirectory = release.directory};
        HostConfigurationInput writer{.localOnly = input.localOnly,
                                      .packageDirectory = release.directory,
                                      .configPath = input.configPath,
                                      .dataDirectory = input.dataDirectory,
                                      .endpoint = input.endpoint};
        target.managedSpec = TRY(jsonHostEntry(jsonAdapter(input), writer, TRY(hostCandidate(release.directory))));
        if (plan_.prior) {
            target.hookGroup = plan_.prior->hookGroup;
            target.hookPrevious = plan_.prior->hookPrevious;
            target.hookPath = plan_.prior->hookPath;
            target.codexHookTrust = plan_.prior->codexHookTrust;
            target.nodeExecutable = plan_.prior->nodeExecutable;
            target.hostExecutable = plan_.prior->hostExecutable;
        }
        // The hook group goes into the target before the journal, so that the
        // journal names exactly the record this apply writes.
        const bool hooks = input.host == "claude-code";
        bool hooksReadyNow = false;
        std::string hookStatus, hookError;
        if (hooks) {
            target.hookPath = joinPath(joinPath(input.home, ".claude"), "settings.json");
            target.nodeExecutable = input.nodeExecutable;
            target.hostExecutable = input.hostExecutable;
            if (input.nodeExecutable.empty()) {
                hookStatus = "node-unavailable";
            } else if (auto group = managedHookGroup(input.host, input.nodeExecutable, release.directory,
                                                     input.configPath, input.dataDirectory)) {
                target.hookPrevious = target.hookGroup;
                target.hookGroup = std::move(*group);
                hooksReadyNow = true;
            } else {
                hookStatus = "unavailable";
                hookError = installationOptionalFailure(group.error());
            }
        }

        auto baseline = TRY(managedNativeBaseline(ctx_, target));
        TRY(writeManagedJournal(plan_.recordPath, ManagedNativeJournal{.target = target,
                                                                       .prior = plan_.prior,
                                                                       .baseline = std::move(baseline),
                                                                       .priorRaw = plan_.recordOriginal}));
        const std::string journal = managedJournalPath(plan_.recordPath);
        result_.set("recoveryJournal", journal);
        TRY(step("journal"));

        TRY(hostStep(target, release));
        TRY(step("host"));
        result_.set("hostConfigured", true);
        result_.set("mcpConfigured", true);
        result_.set("skillInstalled", true);
        if (!hooks) result_.set("observationStatus", "not-configured");
        if (hooks) {
            result_.set("hooksConfigured", false);
            if (!hookStatus.empty()) result_.set("hookStatus", hookStatus);
            if (!hookError.empty()) result_.set("hookError", hookError);
        }

        TRY(writeRecord(target));
        result_.set("recordPath", plan_.recordPath);
        TRY(step("record"));
        if (::unlink(journal.c_str()) != 0) return std::unexpected(hostOSError("unlink", journal, errno));
        result_.erase("recoveryJournal");

        if (!hooks) return {};
        if (hooksReadyNow) return hooksReady(target);
        return hooksNotReady(target);
    };
    auto done = body();
    ManagedApplyOutcome outcome{.result = std::move(result_)};
    if (!done) outcome.error = std::move(done).error();
    return outcome;
}

}  // namespace

bool managedDataOutsideInstall(const std::string& dataDirectory, const std::string& installRoot) {
    return !installationPathInside(dataDirectory, installRoot) && !installationPathInside(installRoot, dataDirectory);
}

std::string installationOptionalFailure(const fault::Error& error) {
    if (hostErrno(error, EACCES) || hostErrno(error, EPERM)) return "permission_denied";
    if (hostErrno(error, ENOENT)) return "resource_missing";
    if (error.coded()) return std::string(error.code());
    return "internal_error";
}

Result<protocol::OrderedObject> managedPrepareIdentity(const Context& ctx, const ManagedNativeInstallationInput& input) {
    auto store = TRY(NewStore(input.dataDirectory, input.endpoint));
    // OpenCode also records that its local preparation is done.
    if (input.host == "opencode" && !input.keepIdentity)
        return installationPrepareLocal(ctx, store, input.subjectType.empty() ? "person" : input.subjectType,
                                        input.uploadPrivacy, TRY(choiceScope(ctx, store)));
    protocol::OrderedObject out;
    std::string owner = TRY(Owner(ctx, store));
    if (input.keepIdentity && owner.empty()) return std::unexpected(fault::Error("native_update_identity_missing", 409));
    if (!owner.empty()) {
        out.set("created", false);
        out.set("existingIdentityPreserved", true);
        return out;
    }
    auto scope = TRY(choiceScope(ctx, store));
    InitializationInput initialization{.initializationPath = "personal-nimbra",
                                       .subjectType = input.subjectType.empty() ? "person" : input.subjectType,
                                       .uploadPrivacy = input.uploadPrivacy};
    auto initialized = TRY(Initialize(ctx, store, true, scope, initialization));
    const auto* identity = initialized.find("identity");
    out.set("created", identity != nullptr && identity->isString() && !identity->string().empty());
    out.set("existingIdentityPreserved", false);
    return out;
}

ManagedApplyOutcome ApplyManagedNativeInstallation(const Context& ctx,
                                                   const std::optional<ManagedNativeInstallationPlan>& given) {
    if (!given) return {.error = failure("setup_path_invalid")};
    if (given->input.host != "custom" ? !jsonHostAdapter(given->input.host) : jsonAdapter(given->input).empty())
        return {.error = fault::Error("native_runtime_unavailable", 503)};
    std::optional<ManagedNativeInstallationPlan> replanned;
    const ManagedNativeInstallationPlan* plan = &*given;
    if (plan->pendingRecovery) {
        if (auto recovered = recoverManagedNativeInstallation(ctx, plan->recordPath); !recovered) {
            protocol::OrderedObject only;
            only.set("recoveryJournal", managedJournalPath(plan->recordPath));
            return {.result = std::move(only), .error = std::move(recovered).error()};
        }
        auto again = PreviewManagedNativeInstallation(ctx, plan->input);
        if (!again) return {.error = std::move(again).error()};
        replanned = std::move(*again);
        plan = &*replanned;
    }
    return Apply(ctx, *plan).run();
}

}  // namespace nimbra::native
