// Capture of host messages into the conversation archive: only messages of
// sessions the person selected, redacted before they are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// One host message handed over for capture. message and parts are any JSON
// values (a member given as null is present and holds null), read with their
// members in the host's order.
struct ArchiveCaptureInput {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string messageId;
    std::optional<protocol::Value> message;
    std::optional<protocol::Value> parts;
    std::string workspaceId;  // empty: none given

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &ArchiveCaptureInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &ArchiveCaptureInput::host),
        protocol::field("sessionId", &ArchiveCaptureInput::sessionId),
        protocol::field("messageId", &ArchiveCaptureInput::messageId),
        protocol::field("message", &ArchiveCaptureInput::message),
        protocol::field("parts", &ArchiveCaptureInput::parts),
        protocol::field("workspaceId", &ArchiveCaptureInput::workspaceId, protocol::kOmitEmpty),
    };
};

// The largest stored body in bytes.
inline constexpr std::size_t kMaxArchiveBodyBytes = 8388608;

// Strict decoding of the capture input keeping the member order of message
// and parts; any failure is invalid_request (400).
Result<ArchiveCaptureInput> decodeArchiveCapture(std::string_view bytes);

// The time a host message carries, in milliseconds since 1970:
// time.updated, time.created, updatedAt, createdAt or timestamp, the first
// present and not null. A number below 10^12 counts seconds, else
// milliseconds (fractions of a millisecond cut off); a text must be an RFC
// 3339 time. Nothing for another kind of value, a text that does not parse,
// or a message without any of these members.
std::optional<int64_t> archiveMessageTime(const protocol::Value& message);

// Captures one message in two lock phases: settings under the shared lock,
// redaction and encoding outside any lock, then under the exclusive lock the
// selection checked again, the retention sweep and the upsert. Answers
// {captured false, reason "not-selected"} for a session not selected (and
// creates nothing), {captured false, reason "outside-selected-retention" or
// "message-too-large", sourcePreservedInHost true} for a message kept only in
// the host, {captured true, duplicate true, archiveSessionId} for an unchanged
// body, else {captured true, archiveSessionId, sourceKind, exclusions,
// localOnly}. Fails with local_archive_capture_invalid or
// local_archive_workspace_invalid (400) for bad identifiers,
// local_archive_identity_changed (409) when the identity changed between the
// phases and local_archive_session_unavailable (404) for a selected session
// without its row.
Result<protocol::Value> CaptureArchiveMessage(const Context& ctx, const Store& store, const ArchiveCaptureInput& input);

}  // namespace nimbra::native
