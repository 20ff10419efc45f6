// The temporaries of writeFileAtomic: their names, the lock a writer holds on
// one while it writes, and the removal of those a killed writer left behind.
#include "native/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace nimbra::native {

namespace {

// How deep below the data directory, and over how many entries, the sweep
// looks: far more than the directory's own layout needs.
constexpr int kSweepDepth = 8;
constexpr std::size_t kSweepEntries = 200'000;

bool lowerHex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes the temporary at path unless a writer holds it. The lock is taken
// on the file itself, so a writer that is still at work keeps its file, and
// one that was killed released it with its process.
Result<void> removeUnheld(const std::string& path) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) return {};  // gone meanwhile (renamed into place), or not a plain file
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } fd{raw};
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fault::Error::because("remove " + path + ": " + std::strerror(errno)));
    return {};
}

}  // namespace

bool storeTemporaryName(std::string_view name) {
    constexpr std::string_view prefix = ".nimbra-", suffix = ".tmp";
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    // The writers that set a prefix of their own: the A2A journal and the
    // initialization journal.
    for (std::string_view own : {"a2a-", "init-"})
        if (name.starts_with(own) && name.size() == own.size() + 16) name.remove_prefix(own.size());
    return name.size() == 16 && lowerHex(name);
}

Result<bool> holdTemporary(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(fault::Error::because(std::string("lock a temporary file: ") + std::strerror(errno)));
}

Result<void> removeStaleTemporaries(const std::string& directory) {
    struct Level {
        std::string path;
        int depth;
    };
    std::vector<Level> pending{{directory, 0}};
    std::size_t seen = 0;
    while (!pending.empty() && seen < kSweepEntries) {
        const Level level = std::move(pending.back());
        pending.pop_back();
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(level.path.c_str()), ::closedir);
        if (!dir) continue;  // removed meanwhile, or not ours to read
        std::vector<std::string> stale;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (++seen > kSweepEntries) break;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (storeTemporaryName(name)) {
                stale.push_back(joinPath(level.path, name));
                continue;
            }
            if (level.depth + 1 >= kSweepDepth) continue;
            const std::string path = joinPath(level.path, name);
            bool directoryEntry = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st {};
                directoryEntry = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            // Symbolic links are never followed: only the directory's own tree.
            if (directoryEntry) pending.push_back({path, level.depth + 1});
        }
        for (const std::string& path : stale) TRY(removeUnheld(path));
    }
    return {};
}

bool firstSweepOf(const std::string& directory) {
    static std::mutex mu;
    static std::set<std::string> swept;
    std::lock_guard lock(mu);
    return swept.insert(directory).second;
}

}  // namespace nimbra::native
