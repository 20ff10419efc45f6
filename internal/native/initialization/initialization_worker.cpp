// Creation of worker identities in their own data directories.
#include "native/initialization/initialization_worker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace nimbra::native {

namespace {

fault::Error directoryInvalid() {
    return fault::Error("local_worker_directory_invalid", 409);
}

// The path itself, not what a link there points to, must be a real
// directory when it exists.
Result<void> realDirectoryOrAbsent(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fault::Error::system("stat", path, errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(directoryInvalid());
    return {};
}

bool wordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool localWorkerId(std::string_view workerId) {
    if (workerId.empty() || workerId.size() > 64 || !wordCharacter(workerId.front())) return false;
    for (char c : workerId)
        if (!wordCharacter(c) && c != '_' && c != '-') return false;
    return true;
}

Result<WorkerIdentity> InitializeWorkerIdentity(const Context& ctx, const Store& store, std::string_view workerId,
                                                bool confirmed, const std::optional<ChoiceScope>& scope) {
    if (!confirmed) return fail("local_initialization_choice_required", 403);
    if (!localWorkerId(workerId)) return fail("local_worker_id_invalid", 400);
    if (!scope) return fail("native_choice_binding_required", 409);
    WorkerIdentity result;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        const std::string workers = joinPath(directory, kWorkersDirectory);
        const std::string requested = joinPath(workers, workerId);
        TRY(realDirectoryOrAbsent(workers));
        TRY(realDirectoryOrAbsent(requested));
        const Store worker = TRY(NewStore(requested, store.endpoint()));
        return worker.With(ctx, Access::Write, [&](const std::string& resolved) -> Result<void> {
            if (cleanPath(resolved) != cleanPath(requested)) return std::unexpected(directoryInvalid());
            BareInitialization bare = TRY(initializeBareWithin(resolved, "agent", "worker"));
            result.dataDir = std::move(bare.dataDir);
            result.identity = std::move(bare.identity);
            result.state = std::move(bare.state);
            return {};
        });
    }));
    result.workerId = std::string(workerId);
    return result;
}

}  // namespace nimbra::native
