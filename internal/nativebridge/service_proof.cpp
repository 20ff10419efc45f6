// The service's proof key and its proof.
#include "nativebridge/service_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "identityformat/sign.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

// The key the file holds, or nothing when it is not one this service wrote.
std::optional<std::string> readKey(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size != static_cast<off_t>(kProofKeySize))
        return std::nullopt;
    std::string key(kProofKeySize, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return key;
}

}  // namespace

Result<std::string> ensureProofKey(const std::string& directory) {
    const std::string path = joinPath(directory, kProofKeyName);
    // Only the service holding the service lock writes the key, so one fixed
    // temporary name serves; what a killed start left of it goes first.
    const std::string temporary = path + ".tmp";
    (void)::unlink(temporary.c_str());
    if (auto kept = readKey(path)) return std::move(*kept);
    auto key = TRY(identityformat::RandomBytes(kProofKeySize));
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) return std::unexpected(sysError("create " + temporary, errno));
        TRY(writeAllFd(fd.get(), key, "write " + temporary));
        if (::fsync(fd.get()) != 0) return std::unexpected(sysError("fsync " + temporary, errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(sysError("rename " + path, err));
    }
    if (UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.valid())
        (void)::fsync(folder.get());
    return key;
}

std::string proofOf(std::string_view key) {
    return hexLower(key);
}

}  // namespace nimbra::nativebridge
