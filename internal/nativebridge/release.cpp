// The release pointer and the update lock.
#include "nativebridge/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "nativebridge/ipc_unix.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::size_t kVersionFileLimit = 1048576;
constexpr std::size_t kPointerLimit = 65536;

struct ReleaseVersionFile {
    std::string releaseId;
    static constexpr auto jsonFields = std::tuple{protocol::field("releaseId", &ReleaseVersionFile::releaseId)};
};

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pointer names an existing executable of its own release.
bool usablePointer(const DesiredRelease& pointer) {
    return isRegularFile(pointer.executable) && releaseID(pointer.executable) == pointer.releaseId;
}

Result<void> writePointer(const std::string& directory, const DesiredRelease& pointer) {
    auto suffix = TRY(randomHex(8));
    std::string temporary = joinPath(directory, ".desired-" + suffix + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(sysError("create " + temporary, errno));
    struct Cleanup {
        std::string path;
        bool keep = false;
        ~Cleanup() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{temporary};
    auto text = TRY(protocol::Encode(pointer));
    text += '\n';
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(sysError("chmod " + temporary, errno));
    TRY(writeAllFd(fd.get(), text, "write " + temporary));
    if (::fsync(fd.get()) != 0) return std::unexpected(sysError("sync " + temporary, errno));
    if (::close(fd.release()) != 0) return std::unexpected(sysError("close " + temporary, errno));
    std::string target = joinPath(directory, "desired-release.json");
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(sysError("rename " + target, errno));
    cleanup.keep = true;
    return {};
}

}  // namespace

Result<std::string> readReleaseVersionFile(const std::string& directory) {
    auto text = TRY(readFileLimited(joinPath(directory, kReleaseVersionFile), kVersionFileLimit));
    ReleaseVersionFile file;
    if (text.size() > kVersionFileLimit || !protocol::DecodeLenient(text, file))
        return fail("native_update_version_invalid", 409);
    return file.releaseId;
}

std::string releaseID(const std::string& executable) {
    if (executable.empty()) return "";
    auto id = readReleaseVersionFile(dirName(executable));
    return id ? *id : "";
}

Result<ReleaseVersion> parseReleaseID(std::string_view id, std::string_view invalidCode) {
    ReleaseVersion parts{};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = id.find('.', start);
        bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return fail(std::string(invalidCode), 409);
        std::string_view part = id.substr(start, last ? std::string_view::npos : dot - start);
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty() || std::to_string(value) != part)
            return fail(std::string(invalidCode), 409);
        parts[i] = value;
        start = dot + 1;
    }
    return parts;
}

Result<int> compareReleaseID(std::string_view left, std::string_view right, std::string_view invalidCode) {
    auto l = TRY(parseReleaseID(left, invalidCode));
    auto r = TRY(parseReleaseID(right, invalidCode));
    for (int i = 0; i < 3; ++i) {
        if (l[i] < r[i]) return -1;
        if (l[i] > r[i]) return 1;
    }
    return 0;
}

bool sameReleaseExecutable(const std::string& left, const std::string& right) {
    return cleanPath(left) == cleanPath(right);
}

Result<DesiredRelease> GetDesiredRelease() {
    return GetDesiredRelease(TRY(paths()));
}

Result<DesiredRelease> GetDesiredRelease(const ServicePaths& dirs) {
    auto text = TRY(readFileLimited(dirs.file("desired-release.json"), kPointerLimit));
    DesiredRelease pointer;
    if (text.size() > kPointerLimit || !protocol::DecodeLenient(text, pointer) || pointer.executable.empty() ||
        pointer.executable.front() != '/' || pointer.releaseId.empty())
        return fail("native_release_pointer_invalid", 409);
    return pointer;
}

Result<ReleaseSelection> SelectDesiredRelease(const std::string& executable, bool replace) {
    if (executable.empty() || executable.front() != '/') return fail("native_release_path_invalid", 400);
    std::string clean = cleanPath(executable);
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0) return std::unexpected(sysError("stat " + clean, errno));
    if (!S_ISREG(st.st_mode)) return fail("native_release_path_invalid", 400);
    std::string id = releaseID(clean);
    if (id.empty()) return fail("native_release_manifest_invalid", 400);

    auto dirs = TRY(paths());
    auto lock = TRY(FileLock::lock(dirs.file("desired-release.lock")));
    auto current = GetDesiredRelease();
    if (!current && !hasErrno(current.error(), ENOENT)) return std::unexpected(current.error());
    TRY(compareReleaseID(id, id));
    DesiredRelease wanted{clean, id};
    if (current) {
        if (!replace) {
            int order = TRY(compareReleaseID(id, current->releaseId));
            if (order <= 0) return ReleaseSelection{*current, false};
        } else if (id == current->releaseId && sameReleaseExecutable(current->executable, clean)) {
            return ReleaseSelection{*current, false};
        }
    }
    TRY(writePointer(dirs.directory, wanted));
    return ReleaseSelection{wanted, true};
}

Result<std::string> selectedExecutable(const std::string& fallback) {
    auto pointer = GetDesiredRelease();
    if (!pointer) {
        if (hasErrno(pointer.error(), ENOENT)) return fallback;
        return std::unexpected(pointer.error());
    }
    if (usablePointer(*pointer)) return pointer->executable;
    return fail("native_release_pointer_unavailable", 409);
}

Info decorateRelease(const Info& info) {
    Info out = info;
    auto pointer = GetDesiredRelease();
    if (!pointer) {
        if (hasErrno(pointer.error(), ENOENT)) return out;
        out.switchState = "unavailable";
        out.releaseIssue = std::string(pointer.error().code());
        return out;
    }
    if (!usablePointer(*pointer)) {
        out.switchState = "unavailable";
        out.releaseIssue = "native_release_pointer_unavailable";
        return out;
    }
    out.installedReleaseId = pointer->releaseId;
    out.installedExecutable = pointer->executable;
    if (!info.releaseId.empty() && info.releaseId == pointer->releaseId &&
        sameReleaseExecutable(info.executable, pointer->executable)) {
        out.switchState = "current";
    } else {
        out.pendingReleaseId = pointer->releaseId;
        out.pendingExecutable = pointer->executable;
        out.switchState = "restart-required";
    }
    return out;
}

Result<FileLock> LockUpdate(const ServicePaths& dirs) {
    auto lock = TRY(FileLock::tryLock(dirs.file("update.lock")));
    if (!lock.held()) return fail("native_update_in_progress", 409);
    return lock;
}

Result<FileLock> LockUpdate() {
    return LockUpdate(TRY(paths()));
}

Result<FileLock> WaitUpdate(const Context& ctx) {
    return WaitUpdate(ctx, TRY(paths()));
}

Result<FileLock> WaitUpdate(const Context& ctx, const ServicePaths& dirs) {
    for (;;) {
        auto lock = LockUpdate(dirs);
        if (lock || !lock.error().is("native_update_in_progress")) return lock;
        if (ctx.waitFor(std::chrono::milliseconds(50))) return std::unexpected(canceledError());
    }
}

}  // namespace nimbra::nativebridge
