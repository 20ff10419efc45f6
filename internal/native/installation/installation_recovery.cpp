// Recovery of an interrupted managed installation: the nine outcomes judged
// from the journal, the record file and the host's state.
#include "native/installation/installation_recovery.h"

#include <unistd.h>

#include <cerrno>

#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_host_steps.h"
#include "native/installation/installation_owned.h"
#include "native/installation/installation_record.h"
#include "native/installation/installation_state.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

Result<void> removeJournal(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(hostOSError("unlink", path, errno));
    return {};
}

// Whether the record file decodes to a record equal to target.
bool sameRecord(const ManagedNativeRecord& target, const std::string& path) {
    auto record = readManagedRecordFile(path);
    if (!record || !*record) return false;
    auto a = managedRecordText(**record);
    auto b = managedRecordText(target);
    return a && b && *a == *b;
}

// The files an OpenCode installation writes in its configuration directory.
constexpr std::string_view kOpenCodeFiles[] = {
    "opencode.json",         "opencode.jsonc",       "tui.json",
    "tui.jsonc",             "cli.json",             "nimbra-installation.json",
    "nimbra-native.tui.mjs", "nimbra-native/tui.js", "nimbra-native/server.js",
    "nimbra-native/package.json",
};

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The skill (and for Hermes the plugin) trees of a record with their release
// copies.
struct OwnedTree {
    std::string path;
    std::string source;
    bool allowBytecode;
};
std::vector<OwnedTree> ownedTrees(const ManagedNativeRecord& record) {
    std::vector<OwnedTree> trees = {
        {record.skillPath, joinPath(joinPath(record.releaseDirectory, "skills"), "nimbra"), false}};
    if (managedHostAdapter(record).kind == ManagedHostKind::Hermes)
        trees.push_back(
            {record.managedPluginPath, joinPath(joinPath(record.releaseDirectory, "host-adapters"), "hermes"), true});
    return trees;
}

// Whether the tree at path is exactly source; a missing or conflicting tree is not.
Result<bool> ownCopy(const Context& ctx, const std::string& path, const std::string& source, bool allowBytecode) {
    auto own = installationOwnedEqual(ctx, path, source, allowBytecode);
    if (!own) {
        if (hostErrno(own.error(), ENOENT) || own.error().is("setup_skill_conflict")) return false;
        return std::unexpected(std::move(own).error());
    }
    return *own;
}

// An apply killed after it put the target's skill (or Hermes plugin) in place
// but before the host file named it leaves the target release's own copy
// there. It is taken back so that the host is as the journal found it: a
// tree where the journal found nothing is removed, one that replaced the
// prior's copy at the same path gets the prior release's copy back. A tree
// that is not exactly the target release's copy stays.
Result<void> takeBackTargetTrees(const Context& ctx, const ManagedNativeJournal& journal) {
    const std::vector<OwnedTree> priorTrees = journal.prior ? ownedTrees(*journal.prior) : std::vector<OwnedTree>{};
    for (const OwnedTree& tree : ownedTrees(journal.target)) {
        auto before = journal.baseline.find(tree.path);
        if (!absolute(tree.path) || before == journal.baseline.end()) continue;
        if (!TRY(ownCopy(ctx, tree.path, tree.source, tree.allowBytecode))) continue;
        if (before->second == kBaselineMissing) {
            TRY(hostRemoveTree(tree.path));
            continue;
        }
        for (const OwnedTree& prior : priorTrees) {
            if (!installationSamePath(prior.path, tree.path) || prior.source == tree.source) continue;
            TRY(installationReplaceOwned(
                ctx, tree.path, prior.source, tree.source, [] { return Result<void>{}; }, tree.allowBytecode));
        }
    }
    return {};
}

}  // namespace

Result<void> removeManagedTemporaries(const ManagedNativeRecord& record, const std::string& recordPath) {
    std::vector<std::string> files = {recordPath, managedJournalPath(recordPath)};
    if (managedHostAdapter(record).kind == ManagedHostKind::OpenCode) {
        if (absolute(record.hostConfigPath))
            for (std::string_view name : kOpenCodeFiles) files.push_back(joinPath(record.hostConfigPath, name));
    } else if (absolute(record.hostConfigPath)) {
        files.push_back(record.hostConfigPath);
    }
    if (absolute(record.hookPath)) files.push_back(record.hookPath);
    for (const auto& file : files) TRY(hostRemoveTemporaries(file));
    for (const std::string* tree : {&record.skillPath, &record.managedPluginPath})
        if (absolute(*tree)) TRY(installationRemoveStaged(*tree));
    return {};
}

Result<void> recoverManagedNativeInstallation(const Context& ctx, const std::string& recordPath) {
    const std::string journalPath = managedJournalPath(recordPath);
    TRY(hostFile(journalPath));
    auto journal = TRY(readManagedJournal(journalPath));
    if (!journal || journal->version != kManagedRecordVersion || journal->target.version != kManagedRecordVersion)
        return std::unexpected(failure("setup_installation_recovery_required"));
    std::optional<std::string> recordText;
    if (auto text = hostReadFile(recordPath)) {
        recordText = std::move(*text);
    } else if (!hostErrno(text.error(), ENOENT)) {
        return std::unexpected(std::move(text).error());
    }
    TRY(removeManagedTemporaries(journal->target, recordPath));
    if (journal->prior) TRY(removeManagedTemporaries(*journal->prior, recordPath));
    TRY(managedRecoveryPrelude(*journal));
    const ManagedNativeRecord& target = journal->target;
    const bool hasPrior = journal->prior.has_value();

    if (TRY(managedNativeStateMatches(ctx, target))) {
        if (!recordText) {
            if (hasPrior) return std::unexpected(failure("setup_host_config_changed"));
            auto current = TRY(managedNativeBaseline(ctx, target));
            const bool legacy = target.host == "opencode" && target.openCodeLayout.empty();
            if (!managedBaselineEqual(current, journal->baseline, legacy)) TRY(writeNewManagedRecord(recordPath, target));
            return removeJournal(journalPath);
        }
        if (sameRecord(target, recordPath)) return removeJournal(journalPath);
        if (hasPrior && *recordText == journal->priorRaw) {
            TRY(replaceManagedRecord(recordPath, target, journal->priorRaw));
            return removeJournal(journalPath);
        }
        return std::unexpected(failure("setup_host_config_changed"));
    }
    if (recordText && hasPrior && *recordText == journal->priorRaw) {
        TRY(takeBackTargetTrees(ctx, *journal));
        if (TRY(managedNativeStateMatches(ctx, journal->prior))) return removeJournal(journalPath);
    }
    if (!recordText && !hasPrior) {
        TRY(takeBackTargetTrees(ctx, *journal));
        if (TRY(managedNativeStateEmpty(ctx, target))) return removeJournal(journalPath);
    }
    return std::unexpected(failure("setup_installation_recovery_required"));
}

}  // namespace nimbra::native
