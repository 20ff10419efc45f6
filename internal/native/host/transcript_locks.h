// Transcript locks of one host connection: exclusive, non-blocking advisory
// locks on host-transcript-locks/<key>.lock in the data directory.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The lock directory, relative to the data directory.
inline constexpr std::string_view kTranscriptLockDirectory = "host-transcript-locks";

// Params of both transcript methods. An absent nimbraId is the current
// identity.
struct TranscriptLockInput {
    std::optional<std::string> nimbraId;
    std::string key;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &TranscriptLockInput::nimbraId),
        protocol::field("key", &TranscriptLockInput::key),
    };
};

// The locks one connection holds. Used by that connection's serving task
// only; the destructor releases every lock still held. Lock files are never
// removed. The file locks are flock locks: they exclude every other open of
// the file, in this process as in others.
class TranscriptLocks {
public:
    explicit TranscriptLocks(const Store& store) : store_(store) {}
    ~TranscriptLocks() { close(); }
    TranscriptLocks(const TranscriptLocks&) = delete;
    TranscriptLocks& operator=(const TranscriptLocks&) = delete;

    // {acquired} for archive.transcript.acquire, {released} for
    // archive.transcript.release; without a nimbraId in the params, the
    // acquire's answer names the identity the lock is held for (nimbraId) once
    // acquired, and the current identity is released. Fails with
    // local_archive_transcript_lock_invalid (400) for a key that is not 64 hex
    // digits or an empty nimbraId, native_connection_selection_changed (409)
    // when nimbraId is not the current identity, local_work_identity_required
    // (409) without one, and the identity lookup's codes.
    Result<protocol::Value> acquire(const Context& ctx, const TranscriptLockInput& input);
    Result<protocol::Value> release(const Context& ctx, const TranscriptLockInput& input);

    // Releases every held lock, ignoring failures.
    void close();

private:
    struct Held {
        std::string owner;
        int fd = -1;
    };

    const Store& store_;
    std::map<std::string, Held, std::less<>> held_;
};

}  // namespace nimbra::native
