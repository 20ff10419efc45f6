// Uninstalling a managed installation.
#include "native/installation/installation_uninstall.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "native/host/host_files.h"
#include "native/installation/installation_codex_hooks.h"
#include "native/installation/installation_hooks.h"
#include "native/installation/installation_host_steps.h"
#include "native/installation/installation_record.h"
#include "native/installation/installation_recovery.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<bool> managedSkillReferenced(const std::string& clientRoot, const std::string& recordFileName,
                                    const std::string& skillPath) {
    if (skillPath.empty()) return false;
    const std::string hosts = joinPath(clientRoot, "hosts");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(hosts.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT) return false;
        return std::unexpected(hostOSError("opendir", hosts, errno));
    }
    std::vector<std::string> names;
    errno = 0;
    while (auto* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);
    if (errno != 0) return std::unexpected(hostOSError("readdir", hosts, errno));
    bool referenced = false;
    for (const auto& name : names) {
        const std::string path = joinPath(hosts, name);
        struct stat st {};
        if (name == "." || name == ".." || (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) continue;
        if (name.ends_with(".pending")) return true;
        if (!name.ends_with(".json") || name == recordFileName) continue;
        auto record = readManagedRecordFile(path);
        if (!record || !*record) return std::unexpected(failure("setup_host_config_conflict"));
        if (installationSamePath((*record)->skillPath, skillPath)) referenced = true;
    }
    return referenced;
}

ManagedUninstallOutcome UninstallManagedNativeHostAt(const Context& ctx, const std::string& clientRoot,
                                                     const std::string& host, const std::string& hostConfigPath) {
    auto fail = [](fault::Error e) { return ManagedUninstallOutcome{.error = std::move(e)}; };
    auto recordPath = managedRecordPath(clientRoot, host, hostConfigPath);
    if (!recordPath) return fail(recordPath.error());
    const std::string journal = managedJournalPath(*recordPath);
    if (auto cleared = removeManagedTemporaries(ManagedNativeRecord{.host = host}, *recordPath); !cleared)
        return fail(cleared.error());
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0) {
        if (auto recovered = recoverManagedNativeInstallation(ctx, *recordPath); !recovered) {
            protocol::OrderedObject only;
            only.set("recoveryJournal", journal);
            return {.result = std::move(only), .error = std::move(recovered).error()};
        }
    } else if (errno != ENOENT) {
        return fail(hostOSError("lstat", journal, errno));
    }
    auto record = readManagedRecord(*recordPath, host);
    if (!record) return fail(record.error());
    if (!*record) return fail(failure("setup_installation_missing"));
    if (auto regular = hostFile(*recordPath); !regular) return fail(regular.error());
    auto bytes = hostReadFile(*recordPath);
    if (!bytes) return fail(bytes.error());
    const ManagedNativeRecord& r = **record;
    if (auto cleared = removeManagedTemporaries(r, *recordPath); !cleared) return fail(cleared.error());

    protocol::OrderedObject result;
    result.set("host", host);
    result.set("hostConfigured", true);
    result.set("dataPreserved", true);
    result.set("releasesRetained", true);
    auto body = [&]() -> Result<void> {
        bool retained = TRY(managedSkillReferenced(clientRoot, baseName(*recordPath), r.skillPath));
        result.set("skillRetained", retained);
        // Every refusal comes before the first change: a hook file, host file
        // or skill the uninstall would refuse leaves the hook trust, the hooks
        // and the entries as they are.
        TRY(checkManagedHooksRemoval(host, r.hookPath, r.hookGroup, r.hookPrevious));
        TRY(checkManagedHostEntriesRemoval(ctx, r, retained));
        if (r.host == "codex" && !r.codexHookTrust.empty()) {
            // Trust that cannot be withdrawn stays with Codex; the uninstall goes on.
            auto cleared = clearCodexHookTrust(ctx, r.hostExecutable, &r);
            result.set("hookTrustCleanup", cleared.error || !cleared.remaining.empty() ? "retained" : "removed");
        }
        // An empty group holds the system's place before a hook of the
        // person's in Codex, so that it keeps its place and trust.
        if (auto kept = managedHookPlacesKept(host, r.hookPath, r.hookGroup); kept && !kept->empty())
            result.set("hookPlacesKept", protocol::Value(std::move(*kept)));
        TRY(removeManagedHooks(host, r.hookPath, r.hookGroup));
        TRY(removeManagedHooks(host, r.hookPath, r.hookPrevious));
        result.set("hooksRemoved", true);
        TRY(removeManagedHostEntries(ctx, r, retained));
        result.set("hostConfigured", false);
        auto now = hostReadFile(*recordPath);
        if (!now || *now != *bytes) return std::unexpected(failure("setup_host_config_changed"));
        if (::unlink(recordPath->c_str()) != 0) return std::unexpected(hostOSError("unlink", *recordPath, errno));
        return {};
    };
    auto done = body();
    ManagedUninstallOutcome outcome{.result = std::move(result)};
    if (!done) outcome.error = std::move(done).error();
    return outcome;
}

}  // namespace nimbra::native
