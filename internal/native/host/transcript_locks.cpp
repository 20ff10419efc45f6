// Transcript locks: acquire and release of host-transcript-locks/<key>.lock.
#include "native/host/transcript_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native/history/history_source_cursor.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The lower-case key and the identity of a lock: in.nimbraId, which must be
// the current identity, or the current one when it is absent.
struct Checked {
    std::string key;
    std::string owner;
};
Result<Checked> checked(const Context& ctx, const Store& store, const TranscriptLockInput& in) {
    auto key = transcriptKey(in.key);
    if (!key || (in.nimbraId && in.nimbraId->empty())) return fail("local_archive_transcript_lock_invalid", 400);
    std::string owner = TRY(Owner(ctx, store));
    if (!in.nimbraId && owner.empty()) return fail("local_work_identity_required", 409);
    if (owner.empty() || (in.nimbraId && owner != *in.nimbraId)) return fail("native_connection_selection_changed", 409);
    return Checked{std::move(*key), std::move(owner)};
}

fault::Error fileError(std::string_view what, const std::string& path, int err) {
    return fault::Error::plain(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<Value> TranscriptLocks::acquire(const Context& ctx, const TranscriptLockInput& in) {
    auto [key, identity] = TRY(checked(ctx, store_, in));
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
    if (!owner || *owner != identity) {
        ::close(fd);
        if (!owner) return std::unexpected(std::move(owner).error());
        return fail("native_connection_selection_changed", 409);
    }
    held_.emplace(key, Held{identity, fd});
    protocol::Object answer{{"acquired", true}};
    if (!in.nimbraId) answer.emplace("nimbraId", identity);
    return Value(std::move(answer));
}

Result<Value> TranscriptLocks::release(const Context& ctx, const TranscriptLockInput& in) {
    auto [key, identity] = TRY(checked(ctx, store_, in));
    auto it = held_.find(key);
    if (it == held_.end() || it->second.owner != identity) return Value(protocol::Object{{"released", false}});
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
