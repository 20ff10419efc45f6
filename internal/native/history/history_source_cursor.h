// The source cursors of host adapters, and the transcript position kept with
// each, in work-history/history.sqlite beside the work tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The key in lower case, or nothing unless it is 64 hexadecimal digits (a
// transcript's key: the SHA-256 of the host and the transcript's path).
std::optional<std::string> transcriptKey(std::string_view key);

// Where the reading pass of a cursor's number ended in the transcript of key,
// as the host adapter remembers it (transcript.cjs): the offset after the
// last line taken, the id of the last message read, whether the offset lies
// inside a line too long to keep, the digests of the newest answer read and
// of one recorded from an event before its line was read, and those of the
// answers a stalled Stop queued whose lines were not read yet.
struct HostSourcePosition {
    std::string key;
    int64_t version = 0;
    int64_t offset = 0;
    std::optional<std::string> last;
    bool skipping = false;
    std::optional<std::string> said;
    std::optional<std::string> early;
    std::vector<std::string> queued;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("key", &HostSourcePosition::key),
        protocol::field("version", &HostSourcePosition::version),
        protocol::field("offset", &HostSourcePosition::offset),
        protocol::field("last", &HostSourcePosition::last),
        protocol::field("skipping", &HostSourcePosition::skipping),
        protocol::field("said", &HostSourcePosition::said),
        protocol::field("early", &HostSourcePosition::early),
        protocol::field("queued", &HostSourcePosition::queued),
    };
};

// Params of the source cursor methods. An absent nimbraId is the current
// identity, which the answer then names. key (history.sourceCursor) asks for
// the position kept for that transcript; position (history.advanceSourceCursor,
// history.keepSourcePosition) is a HostSourcePosition, checked as outside
// input; observations (the same two) are at most kMaxCursorObservations
// observations of the cursor's session, each as history.observe takes it,
// recorded in order in the position's write: the answer a Stop took from its
// event, which the position notes, and the turn's end.
inline constexpr std::size_t kMaxCursorObservations = 4;

struct HostSourceCursorInput {
    std::optional<std::string> nimbraId;
    std::string host;
    std::string sessionId;
    int64_t seq = 0;
    std::optional<std::string> key;
    std::optional<protocol::Value> position;
    std::optional<protocol::Value> observations;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &HostSourceCursorInput::nimbraId),
        protocol::field("host", &HostSourceCursorInput::host),
        protocol::field("sessionId", &HostSourceCursorInput::sessionId),
        protocol::field("seq", &HostSourceCursorInput::seq),
        protocol::field("key", &HostSourceCursorInput::key),
        protocol::field("position", &HostSourceCursorInput::position),
        protocol::field("observations", &HostSourceCursorInput::observations),
    };
};

// Refuses (local_work_source_position_invalid) a position whose texts hold an
// unpaired surrogate, as a reader that keeps them (keepUnpairedSurrogates)
// gives them as UTF-16 units; anything else passes here. The host protocol
// checks the position as its line sent it, before the params are decoded
// (which replaces such a surrogate).
Result<void> checkPositionTexts(const protocol::Value& position);

// What a source cursor method does with the cursor of (owner, host, session).
enum class SourceCursorStep {
    // Reads it, creating it at seq when missing: {nextSeq}, with the position
    // kept for the transcript key names, {seq, version, offset, ...}, when
    // there is one (its seq may be an older number than nextSeq).
    Read,
    // Moves it from seq on by one: {nextSeq}; a position given is kept for
    // the new number, and the observations given recorded, in the same
    // transaction.
    Advance,
    // Keeps the position given for the cursor's number seq without moving it
    // (a pass that read nothing but noted an answer), with the observations
    // given: {nextSeq}.
    Keep,
};

// Runs step on the cursor in one write transaction; the answer names
// nimbraId when the params did not. Fails with local_work_input_invalid (400),
// local_work_source_position_invalid (400: a position that is missing where
// it is needed, or of the wrong shape, types, lengths or text),
// local_work_source_cursor_conflict and local_work_source_cursor_missing (409),
// the observations' codes (those of history.observe; local_work_input_invalid
// for one of another session or identity, or more than kMaxCursorObservations), the owner's codes (local_work_identity_changed, local_work_identity_required)
// and the write transaction's codes.
Result<protocol::Value> hostSourceCursor(const Context& ctx, const Store& store, const HostSourceCursorInput& input,
                                         SourceCursorStep step);

}  // namespace nimbra::native
