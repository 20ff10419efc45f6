// Applying a managed installation plan: the steps in order, each step's
// outcome added to the result as it is reached.
#include "native/installation/installation_apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "filepath/filepath.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_codex_hooks.h"
#include "native/installation/installation_hooks.h"
#include "native/installation/installation_host_steps.h"
#include "native/installation/installation_owned.h"
#include "native/installation/installation_recovery.h"
#include "native/installation/installation_release.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_uninstall.h"
#include "native/store/native_record.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

Result<void> step(std::string_view name) {
    if (testhooks::managedApplyStep != nullptr) return testhooks::managedApplyStep(name);
    return {};
}

// Whether the host reports its own observation (hooks or plugins).
bool observedHost(std::string_view host) {
    return host == "opencode" || host == "codex" || host == "claude-code" || host == "hermes" ||
           host == "deepseek-harness";
}

// The apply once the plan is settled; result collects what was reached.
class Apply {
public:
    Apply(const Context& ctx, const ManagedNativeInstallationPlan& plan) : ctx_(ctx), plan_(plan) {}

    ManagedApplyOutcome run();

private:
    Result<void> guardRecord();
    Result<void> writeRecord(const ManagedNativeRecord& target);
    Result<void> rewriteRecord(const ManagedNativeRecord& target);
    Result<void> hooksReady(ManagedNativeRecord& target);
    Result<void> hooksNotReady(ManagedNativeRecord& target);
    void codexTrust(ManagedNativeRecord& target);
    void dropJournalIfUntouched(const ManagedNativeRecord& target, const ManagedBaseline& before,
                                const std::string& journal);
    void retireMovedSkill(const ManagedNativeRecord& target);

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
    TRY(rewriteRecord(target));
    if (target.host == "codex") codexTrust(target);
    return {};
}

// Asks Codex to trust the hooks just written; the outcome is reported, never
// a failure, and the trust set is recorded when the record is still ours.
void Apply::codexTrust(ManagedNativeRecord& target) {
    auto applied = applyCodexHookTrust(ctx_, plan_.input.hostExecutable, target.hookPath, *target.hookGroup,
                                       target.codexHookTrust);
    result_.set("hookStatus", applied.hookStatus);
    if (!applied.hookError.empty()) result_.set("hookError", applied.hookError);
    if (!applied.hookTrustHelp.empty()) result_.set("hookTrustHelp", applied.hookTrustHelp);
    if (!applied.recordEntries) return;
    target.codexHookTrust = std::move(applied.entries);
    result_.set("hookTrustRecordSaved", rewriteRecord(target).has_value());
}

// The skill an earlier installation put where this one no longer does (the
// host reads its skills elsewhere now) goes the way uninstall takes it: only
// the prior release's own copy that no other installation uses. Anything
// else stays and is reported; the installation itself is done either way.
void Apply::retireMovedSkill(const ManagedNativeRecord& target) {
    if (!plan_.prior || plan_.prior->skillPath.empty() || installationSamePath(plan_.prior->skillPath, target.skillPath))
        return;
    const std::string& moved = plan_.prior->skillPath;
    struct stat st {};
    if (::lstat(moved.c_str(), &st) != 0 && errno == ENOENT) return;
    const std::string recordName = filepath::Base(plan_.recordPath);
    auto referenced = managedSkillReferenced(plan_.input.installRoot, recordName, moved);
    auto owned = referenced && !*referenced
                     ? installationOwnedEqual(ctx_, moved, joinPath(joinPath(plan_.prior->releaseDirectory, "skills"), "nimbra"), false)
                     : Result<bool>(false);
    if (owned && *owned && hostRemoveTree(moved)) {
        result_.set("movedSkillRemoved", moved);
        return;
    }
    result_.set("movedSkillRetained", moved);
}

// A host step that refused before it changed anything leaves the host's files
// as the journal found them: the journal goes, so that the refusal does not
// hold every later command in recovery. Anything else keeps it.
void Apply::dropJournalIfUntouched(const ManagedNativeRecord& target, const ManagedBaseline& before,
                                   const std::string& journal) {
    auto now = managedNativeBaseline(ctx_, target);
    if (!now || !managedBaselineEqual(*now, before, false)) return;
    if (::unlink(journal.c_str()) == 0) result_.erase("recoveryJournal");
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
    // A skill directory that is not Nimbra's to fill is refused before the
    // identity or a release copy is made. OpenCode's skill takes its own road.
    if (input.host != "opencode" && !plan_.skillPath.empty()) {
        const auto skillOf = [](const std::string& release) { return joinPath(joinPath(release, "skills"), "nimbra"); };
        const std::string prior =
            plan_.prior && !plan_.prior->skillPath.empty() && installationSamePath(plan_.prior->skillPath, plan_.skillPath)
                ? skillOf(plan_.prior->releaseDirectory)
                : "";
        if (auto free = installationOwnedReplaceable(ctx_, plan_.skillPath, skillOf(input.packageDirectory), prior, false);
            !free)
            return fail(free.error());
    }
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
        if (input.host == "opencode") target.hostExecutable = input.hostExecutable;
        const HostConfigurationInput writer{.openCodeLayout = input.openCodeLayout,
                                            .localOnly = input.localOnly,
                                            .packageDirectory = release.directory,
                                            .configPath = input.configPath,
                                            .dataDirectory = input.dataDirectory,
                                            .endpoint = input.endpoint};
        TRY(managedTargetEntries(target, writer));
        TRY(managedHostFileCheck(target));
        if (plan_.prior) {
            target.hookGroup = plan_.prior->hookGroup;
            target.hookPrevious = plan_.prior->hookPrevious;
            target.hookPath = plan_.prior->hookPath;
            target.codexHookTrust = plan_.prior->codexHookTrust;
            target.nodeExecutable = plan_.prior->nodeExecutable;
            if (target.hostExecutable.empty()) target.hostExecutable = plan_.prior->hostExecutable;
        }
        // The hook group goes into the target before the journal, so that the
        // journal names exactly the record this apply writes.
        const bool hooks = managedHookHost(input.host);
        bool hooksReadyNow = false;
        std::string hookStatus, hookError;
        if (hooks) {
            target.hookPath = managedHookPath(target, input.home);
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

        // What earlier applies killed while writing left behind goes first.
        TRY(removeManagedTemporaries(target, plan_.recordPath));
        if (plan_.prior) TRY(removeManagedTemporaries(*plan_.prior, plan_.recordPath));
        const ManagedBaseline baseline = TRY(managedNativeBaseline(ctx_, target));
        TRY(writeManagedJournal(plan_.recordPath, ManagedNativeJournal{.target = target,
                                                                       .prior = plan_.prior,
                                                                       .baseline = baseline,
                                                                       .priorRaw = plan_.recordOriginal}));
        const std::string journal = managedJournalPath(plan_.recordPath);
        result_.set("recoveryJournal", journal);
        TRY(step("journal"));

        auto stepped = applyManagedHostStep(ctx_, target, plan_.prior, writer);
        if (!stepped) {
            dropJournalIfUntouched(target, baseline, journal);
            return std::unexpected(std::move(stepped).error());
        }
        const std::string stepMember = std::move(*stepped);
        TRY(step("host"));
        if (!stepMember.empty()) result_.set(stepMember, true);
        // Which config.yaml Hermes reads depends on its profile: the receipt names the one written.
        if (input.host == "hermes") result_.set("hostConfigPath", target.hostConfigPath);
        result_.set("hostConfigured", true);
        result_.set("mcpConfigured", true);
        result_.set("skillInstalled", true);
        if (!observedHost(input.host)) result_.set("observationStatus", "not-configured");
        if (hooks) {
            result_.set("hooksConfigured", false);
            if (!hookStatus.empty()) result_.set("hookStatus", hookStatus);
            if (!hookError.empty()) result_.set("hookError", hookError);
        }
        // The previous installation's hook trust is withdrawn once the host
        // holds the new installation; the record keeps what could not be
        // withdrawn, written after the journalled window so that the record
        // written within it is exactly the journal's target.
        std::optional<std::vector<ManagedCodexHookTrust>> trustKept;
        if (input.host == "codex" && plan_.prior) {
            auto cleanup = cleanupCodexHookTrust(ctx_, input.hostExecutable, *plan_.prior, hooksReadyNow,
                                                 target.hookGroup);
            if (!cleanup.hookTrustCleanup.empty()) {
                result_.set("hookTrustCleanup", cleanup.hookTrustCleanup);
                trustKept = std::move(cleanup.remaining);
            }
        }

        TRY(writeRecord(target));
        result_.set("recordPath", plan_.recordPath);
        TRY(step("record"));
        if (::unlink(journal.c_str()) != 0) return std::unexpected(hostOSError("unlink", journal, errno));
        result_.erase("recoveryJournal");
        retireMovedSkill(target);
        if (trustKept && *trustKept != target.codexHookTrust) {
            target.codexHookTrust = std::move(*trustKept);
            TRY(rewriteRecord(target));
        }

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

ManagedApplyOutcome ApplyManagedNativeInstallation(const Context& ctx,
                                                   const std::optional<ManagedNativeInstallationPlan>& given) {
    if (!given) return {.error = failure("setup_path_invalid")};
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
