// Tree walk, strict tree copy and streaming file digest.
#include "native/host/host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "filepath/filepath.h"
#include "native/host/host_files.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Hashing many small files is bound by opening and reading them; a few
// threads overlap that work. Small sets stay on the caller's thread.
constexpr std::size_t kDigestThreads = 8;
constexpr std::size_t kFilesPerDigestThread = 32;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now; the result is that of close.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<std::string>> listNames(const std::string& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return std::unexpected(hostOSError("open", path, errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(hostOSError("readdir", path, errno));
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<void> walkEntry(const Context& ctx, HostTreeEntry entry, const HostTreeVisitor& visit) {
    if (ctx.cancelled()) return std::unexpected(contextError());
    if (::lstat(entry.path.c_str(), &entry.info) != 0) return std::unexpected(hostOSError("lstat", entry.path, errno));
    HostWalk step = TRY(visit(entry));
    if (!S_ISDIR(entry.info.st_mode) || step == HostWalk::SkipDirectory) return {};
    auto names = TRY(listNames(entry.path));
    for (auto& name : names) {
        HostTreeEntry child;
        child.path = joinPath(entry.path, name);
        child.rel = entry.rel == "." ? name : joinPath(entry.rel, name);
        child.name = std::move(name);
        TRY(walkEntry(ctx, std::move(child), visit));
    }
    return {};
}

// Copies one regular file to target, created exclusively with the source's
// permission bits; createParents, when given, is made first if missing.
Result<void> copyFile(const HostTreeEntry& entry, const std::string& target, const std::string& createParents) {
    // Non-blocking, so that a pipe put in the file's place cannot stall the copy.
    Fd in(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) return std::unexpected(hostOSError("open", entry.path, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(hostOSError("stat", entry.path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    const mode_t mode = st.st_mode & 0777;  // permission bits only, never set-id bits
    Fd out(::open(target.c_str(), flags, mode));
    if (out.get() < 0 && errno == ENOENT && !createParents.empty()) {
        // The file's directory was excluded from the copy.
        TRY(makeDirectories(createParents));
        out = Fd(::open(target.c_str(), flags, mode));
    }
    if (out.get() < 0) return std::unexpected(hostOSError("create", target, errno));
    off_t left = st.st_size;
    bool plain = false;
    while (left > 0 && !plain) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<std::size_t>(left), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                plain = true;
                break;
            }
            return std::unexpected(hostOSError("copy", target, errno));
        }
        if (n == 0) break;
        left -= n;
    }
    // The size may have changed since fstat: read on until the end either way.
    char buffer[kChunk];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(hostOSError("read", entry.path, errno));
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(hostOSError("write", target, errno));
            }
            done += w;
        }
    }
    if (out.close() != 0) return std::unexpected(hostOSError("close", target, errno));
    return {};
}

// Opens the file at path below the directory root one name at a time,
// following no link on the way and none at the end: a link anywhere below
// root fails with setup_package_invalid, so that what is read is inside root
// whatever the links say. Other failures are the file system's.
Result<Fd> openBeneath(const std::string& root, const std::string& path) {
    if (!path.starts_with(root + "/")) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(hostOSError("open", root, errno));
    std::string_view rest = std::string_view(path).substr(root.size() + 1);
    std::string reached = root;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        const bool last = slash == std::string_view::npos;
        reached += "/" + name;
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
        Fd next(::openat(dir.get(), name.c_str(), flags));
        if (next.get() < 0) {
            const int err = errno;
            struct stat st {};
            if (err == ELOOP || (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
                return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
            return std::unexpected(hostOSError("open", reached, err));
        }
        if (last) return next;
        dir = std::move(next);
        rest.remove_prefix(slash + 1);
    }
}

// SHA-256 of a file's content, read as a stream. With regularOnly a link or
// anything but a regular file fails with setup_package_invalid; with beneath
// too, a link on the way from that directory down to the file.
Result<std::string> digestFile(const std::string& path, bool regularOnly, std::vector<char>& buffer,
                               const std::string& beneath = "") {
    Fd in;
    if (!beneath.empty()) {
        in = TRY(openBeneath(beneath, path));
    } else {
        in = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NOFOLLOW | O_NONBLOCK : 0)));
        if (in.get() < 0) {
            if (regularOnly && errno == ELOOP)
                return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
            return std::unexpected(hostOSError("open", path, errno));
        }
    }
    if (regularOnly) {
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return std::unexpected(hostOSError("stat", path, errno));
        if (!S_ISREG(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    }
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (sha256 == nullptr || !md || EVP_DigestInit_ex(md.get(), sha256, nullptr) != 1)
        return failPlain("sha-256 unavailable");
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(hostOSError("read", path, errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &size) != 1) return failPlain("sha-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

Result<void> hostWalkTree(const Context& ctx, const std::string& root, const HostTreeVisitor& visit) {
    return walkEntry(ctx, HostTreeEntry{root, std::string("."), filepath::Base(root), {}}, visit);
}

Result<void> hostCopyTree(const Context& ctx, const std::string& source, const std::string& target,
                          const std::vector<std::string>& excluded) {
    TRY(hostWholePath(source));
    TRY(hostWholePath(target));
    return hostWalkTree(ctx, source, [&](const HostTreeEntry& entry) -> Result<HostWalk> {
        mode_t type = entry.info.st_mode & S_IFMT;
        if (type == S_IFLNK) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
        if (std::find(excluded.begin(), excluded.end(), entry.rel) != excluded.end()) return HostWalk::Continue;
        std::string destination = entry.rel == "." ? target : target + "/" + entry.rel;
        if (type == S_IFDIR) {
            if (entry.rel == ".") {
                if (::mkdir(destination.c_str(), 0700) != 0)
                    return std::unexpected(hostOSError("mkdir", destination, errno));
            } else if (::mkdir(destination.c_str(), 0700) != 0) {
                // The walk creates parents before children, so only a
                // missing excluded parent needs the slow path.
                if (errno != ENOENT || excluded.empty())
                    return std::unexpected(hostOSError("mkdir", destination, errno));
                TRY(makeDirectories(destination));
            }
            return HostWalk::Continue;
        }
        if (type == S_IFREG) {
            TRY(copyFile(entry, destination, excluded.empty() ? std::string() : filepath::Dir(destination)));
            return HostWalk::Continue;
        }
        return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    });
}

Result<std::string> hostTreeFingerprint(const Context& ctx, const std::string& path) {
    static const EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (sha256 == nullptr || !md || EVP_DigestInit_ex(md.get(), sha256, nullptr) != 1)
        return failPlain("sha-256 unavailable");
    std::vector<char> buffer(kChunk);
    auto add = [&](std::string_view bytes) { EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()); };
    TRY(hostWalkTree(ctx, path, [&](const HostTreeEntry& entry) -> Result<HostWalk> {
        mode_t type = entry.info.st_mode & S_IFMT;
        if (type == S_IFDIR) {
            add("D:");
            add(entry.rel);
            add("\n");
            return HostWalk::Continue;
        }
        if (type != S_IFREG) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        // Non-blocking and not following links: a pipe or link put in the
        // file's place since the walk looked is refused, never waited on.
        Fd in(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (in.get() < 0) {
            if (errno == ELOOP) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
            return std::unexpected(hostOSError("open", entry.path, errno));
        }
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return std::unexpected(hostOSError("stat", entry.path, errno));
        if (!S_ISREG(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        add("F:");
        add(entry.rel);
        add("\n");
        for (;;) {
            ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(hostOSError("read", entry.path, errno));
            }
            if (n == 0) break;
            add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        return HostWalk::Continue;
    }));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &size) != 1) return failPlain("sha-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<std::string> hostFileDigest(const std::string& path) {
    std::vector<char> buffer(kChunk);
    return digestFile(path, false, buffer);
}

Result<void> hostFileDigests(const Context& ctx, const std::vector<std::string>& paths, HostDigestCache& cache,
                             const std::string& beneath) {
    std::vector<std::string> wanted;
    std::unordered_set<std::string_view> listed;
    for (const auto& path : paths)
        if (!cache.contains(path) && listed.insert(path).second) wanted.push_back(path);
    std::vector<std::optional<Result<std::string>>> results(wanted.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&] {
        std::vector<char> buffer(kChunk);
        for (;;) {
            std::size_t i = next.fetch_add(1);
            if (i >= wanted.size() || stop.load()) return;
            results[i] = ctx.cancelled() ? Result<std::string>(std::unexpected(contextError()))
                                         : digestFile(wanted[i], true, buffer, beneath);
            if (!*results[i]) stop.store(true);
        }
    };
    std::size_t threads = std::min<std::size_t>({kDigestThreads, std::max(1u, std::thread::hardware_concurrency()),
                                                 wanted.size() / kFilesPerDigestThread + 1});
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer helpers; the caller's thread works through the rest
            }
        }
        work();
    }
    // Paths are handed out in order, so every path before a failed one was hashed.
    for (std::size_t i = 0; i < wanted.size() && results[i]; ++i) {
        if (!*results[i]) return std::unexpected(results[i]->error());
        cache.emplace(wanted[i], std::move(**results[i]));
    }
    return {};
}

std::string hostHex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

Result<void> hostRemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(hostOSError("remove", path, ec.value()));
    return {};
}

}  // namespace nimbra::native
