// Guarded file operations of the host writers.
#include "native/host/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "identityformat/sign.h"
#include "native/host/host_tree.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

// Owns a file descriptor.
class HostFd {
public:
    explicit HostFd(int fd = -1) : fd_(fd) {}
    HostFd(const HostFd&) = delete;
    HostFd& operator=(const HostFd&) = delete;
    ~HostFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and returns the close's errno, or 0.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::string parentDirectory(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates path and its missing parents with mode 0700.
Result<void> makeParents(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(hostOSError("mkdir", path, ENOTDIR));
    }
    std::string parent = parentDirectory(path);
    if (parent != path) TRY(makeParents(parent));
    if (::mkdir(path.c_str(), 0700) != 0) {
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(hostOSError("mkdir", path, err));
    }
    return {};
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(hostOSError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Creates path exclusively with mode, writes bytes and, when sync is set,
// flushes them to disk before closing. A file left behind by a failure after
// its creation is removed.
Result<void> createExclusive(const std::string& path, std::string_view bytes, mode_t mode, bool sync) {
    HostFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(hostOSError("create", path, errno));
    std::optional<fault::Error> failure;
    // The mode is exact whatever the umask says.
    if (::fchmod(fd.get(), mode) != 0) failure = hostOSError("chmod", path, errno);
    if (!failure) {
        if (auto w = writeAll(fd.get(), bytes, path); !w) failure = std::move(w).error();
    }
    if (!failure && sync && ::fsync(fd.get()) != 0) failure = hostOSError("sync", path, errno);
    if (int err = fd.close(); err != 0 && !failure) failure = hostOSError("close", path, err);
    if (failure) {
        ::unlink(path.c_str());
        return std::unexpected(std::move(*failure));
    }
    return {};
}

Result<void> syncDirectory(const std::string& dir) {
    HostFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(hostOSError("open", dir, errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(hostOSError("sync", dir, errno));
    return {};
}

// The permission bits a replacement of path takes: those of the file there,
// so that a file the person made read-only stays so, else 0600.
mode_t replacementMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
    return 0600;
}

}  // namespace

fault::Error hostConfigurationFailure(std::string code) { return fault::Error(std::move(code), 409); }

fault::Error hostOSError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return fault::Error::plain(std::move(text)).tagged("errno", std::to_string(err));
}

Result<void> hostWholePath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    return {};
}

bool hostErrno(const fault::Error& error, int err) {
    for (const fault::Error* e = &error; e != nullptr; e = e->cause())
        if (e->kind() == "errno" && e->detail() == std::to_string(err)) return true;
    return false;
}

Result<void> hostFile(const std::string& path) {
    TRY(hostWholePath(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(hostOSError("lstat", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    return {};
}

Result<void> hostDirectory(const std::string& path) {
    TRY(hostWholePath(path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(hostOSError("lstat", path, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_opencode_config_conflict"));
    return {};
}

Result<void> hostWriteNew(const std::string& path, std::string_view bytes) {
    return hostWriteNewDurable(path, bytes);
}

Result<void> hostWriteNewDurable(const std::string& path, std::string_view bytes) {
    TRY(hostWholePath(path));
    const std::string temporary = path + ".nimbra-" + TRY(identityformat::RandomUUID()) + ".tmp";
    TRY(makeParents(parentDirectory(path)));
    TRY(createExclusive(temporary, bytes, 0600, true));
    if (testhooks::beforeHostLink != nullptr) testhooks::beforeHostLink();
    int linked = ::link(temporary.c_str(), path.c_str());
    int err = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) return std::unexpected(hostOSError("link " + temporary, path, err));
    return syncDirectory(parentDirectory(path));
}

Result<void> hostReplaceSelected(const std::string& path, std::string_view text,
                                 const std::optional<std::string>& previous) {
    TRY(hostWholePath(path));
    if (previous) {
        std::string current = TRY(hostReadFile(path));
        if (current != *previous) return std::unexpected(hostConfigurationFailure("setup_opencode_config_changed"));
        if (current == text) return {};
    }
    const std::string temporary = path + ".nimbra-" + TRY(identityformat::RandomUUID()) + ".tmp";
    TRY(makeParents(parentDirectory(path)));
    // Flushed before the rename: a crash must leave either the old file or the
    // whole new one, never an empty file under the host's name.
    TRY(createExclusive(temporary, text, replacementMode(path), true));
    if (testhooks::beforeHostRename != nullptr) testhooks::beforeHostRename();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(hostOSError("rename " + temporary, path, err));
    }
    return syncDirectory(parentDirectory(path));
}

bool hostTemporaryName(std::string_view name, std::string_view base) {
    constexpr std::string_view infix = ".nimbra-", suffix = ".tmp";
    if (base.empty() || !name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with(infix) || !name.ends_with(suffix)) return false;
    name.remove_prefix(infix.size());
    name.remove_suffix(suffix.size());
    return identityformat::IsRandomUUID(name);
}

Result<void> hostRemoveTemporaries(const std::string& path) {
    const std::string directory = parentDirectory(path);
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(hostOSError("opendir", directory, errno));
    }
    std::vector<std::string> stale;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get()))
        if (hostTemporaryName(entry->d_name, base)) stale.emplace_back(entry->d_name);
    if (errno != 0) return std::unexpected(hostOSError("readdir", directory, errno));
    for (const auto& name : stale) {
        const std::string temporary = joinPath(directory, name);
        struct stat st {};
        if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(hostOSError("unlink", temporary, errno));
    }
    return {};
}

Result<void> hostCopyTree(const std::string& source, const std::string& target,
                          const std::vector<std::string>& excluded) {
    TRY(hostWholePath(source));
    TRY(hostWholePath(target));
    return hostCopyTree(Context::background(), source, target, excluded);
}

Result<std::string> hostReadFile(const std::string& path) {
    TRY(hostWholePath(path));
    HostFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(hostOSError("open", path, errno));
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(hostOSError("read", path, errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::vector<HostSelectedFile>> hostSelectedConfigurations(const std::string& directory,
                                                                 std::string_view base) {
    TRY(hostWholePath(directory));
    TRY(hostWholePath(base));
    std::vector<HostSelectedFile> files;
    for (std::string_view suffix : {".json", ".jsonc"}) {
        std::string path = joinPath(directory, std::string(base) + std::string(suffix));
        if (auto accepted = hostFile(path); !accepted) {
            if (hostErrno(accepted.error(), ENOENT)) continue;
            return std::unexpected(std::move(accepted).error());
        }
        std::string text = TRY(hostReadFile(path));
        files.push_back(HostSelectedFile{.path = path, .previous = text, .text = text, .missing = false});
    }
    if (files.empty()) {
        files.push_back(HostSelectedFile{.path = joinPath(directory, std::string(base) + ".json"),
                                         .previous = "{}\n",
                                         .text = "{}\n",
                                         .missing = true});
    }
    return files;
}

}  // namespace nimbra::native
