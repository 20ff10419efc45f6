// Transcript locks: acquire and release of host-transcript-locks/<key>.lock.
#include "native/host/transcript_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The key in lower case, or nothing unless it is 64 hexadecimal digits.
std::optional<std::string> lockKey(std::string_view key) {
    if (key.size() != 64) return std::nullopt;
    std::string out;
    for (char c : key) {
        if (c >= '0' && c <= '9')
            out.push_back(c);
        else if (c >= 'a' && c <= 'f')
            out.push_back(c);
        else if (c >= 'A' && c <= 'F')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            return std::nullopt;
    }
    return out;
}

// Checks the params and the current identity; the lower-case key.
Result<std::string> checked(const Context& ctx, const Store& store, const TranscriptLockInput& in) {
    auto key = lockKey(in.key);
    if (!key || in.nimbraId.empty()) return fail("local_archive_transcript_lock_invalid", 400);
    const std::string owner = TRY(Owner(ctx, store));
    if (owner.empty() || owner != in.nimbraId) return fail("native_connection_selection_changed", 409);
    return std::move(*key);
}

fault::Error fileError(std::string_view what, const std::string& path, int err) {
    return fault::Error::plain(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<Value> TranscriptLocks::acquire(const Context& ctx, const TranscriptLockInput& in) {
    const std::string key = TRY(checked(ctx, store_, in));
    if (held_.contains(key)) return Value(protocol::Object{{"acquired", false}});
    const std::string directory = joinPath(store_.directory(), kTranscriptLockDirectory);
    TRY(makeDirectories(directory));
    const std::string path = joinPath(directory, key + ".lock");
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fileError("open", path, errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Value(protocol::Object{{"acquired", false}});
        return std::unexpected(fileError("lock", path, err));
    }
    // The identity may have changed while the lock was taken.
    auto owner = Owner(ctx, store_);
    if (!owner || *owner != in.nimbraId) {
        ::close(fd);
        if (!owner) return std::unexpected(std::move(owner).error());
        return fail("native_connection_selection_changed", 409);
    }
    held_.emplace(key, Held{in.nimbraId, fd});
    return Value(protocol::Object{{"acquired", true}});
}

Result<Value> TranscriptLocks::release(const Context& ctx, const TranscriptLockInput& in) {
    const std::string key = TRY(checked(ctx, store_, in));
    auto it = held_.find(key);
    if (it == held_.end() || it->second.owner != in.nimbraId) return Value(protocol::Object{{"released", false}});
    if (::flock(it->second.fd, LOCK_UN) != 0)
        return std::unexpected(fileError("unlock", joinPath(kTranscriptLockDirectory, key), errno));
    ::close(it->second.fd);
    held_.erase(it);
    return Value(protocol::Object{{"released", true}});
}

void TranscriptLocks::close() {
    for (auto& [key, held] : held_) ::close(held.fd);
    held_.clear();
}

}  // namespace nimbra::native
