// Reading the conversation archive back: session pages, export and snapshot
// windows of one session's messages, the lookups of one session, the cleanup
// on request and the deletion of one archived session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fault/cancel.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The query of every archive read; each operation uses the members it names.
struct ArchiveQuery {
    std::string nimbraId;
    std::string archiveSessionId;
    std::string host;
    std::string sessionId;  // the host's session id
    std::string after;      // list cursor "<updated_at>|<id>"
    int64_t afterSequence = 0;
    int64_t limit = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &ArchiveQuery::nimbraId, protocol::kOmitEmpty),
        protocol::field("archiveSessionId", &ArchiveQuery::archiveSessionId, protocol::kOmitEmpty),
        protocol::field("host", &ArchiveQuery::host, protocol::kOmitEmpty),
        protocol::field("sessionId", &ArchiveQuery::sessionId, protocol::kOmitEmpty),
        protocol::field("after", &ArchiveQuery::after, protocol::kOmitEmpty),
        protocol::field("afterSequence", &ArchiveQuery::afterSequence, protocol::kOmitEmpty),
        protocol::field("limit", &ArchiveQuery::limit, protocol::kOmitEmpty),
    };
};

// The fixed coverage sentences of the two window forms.
inline constexpr std::string_view kArchiveExportCoverage =
    "Only host originals actually captured after explicit selection, with credentials/inline binary excluded and "
    "listed per message. Earlier, missing or host-unexportable content is not reconstructed.";
inline constexpr std::string_view kArchiveSnapshotCoverage =
    "Selected retained host messages in this sequence window; credentials and unavailable content are excluded.";
// The encoded message views one snapshot window holds at most (its first
// message is always taken).
inline constexpr std::size_t kArchiveSnapshotBytes = 33554432;

// local_archive_input_invalid (400) for a nimbraId over 512 UTF-16 code units,
// a negative afterSequence, an after over 200 units, or, when session is set,
// an archiveSessionId that does not parse as a UUID.
Result<void> validateArchiveQuery(bool session, const ArchiveQuery& query);

// A page of the owner's archived sessions, newest updated_at first then id:
// {nimbraId, items, nextAfter, localOnly}. limit 0 means 30, else 1 to 100;
// a cursor without two non-empty parts is local_archive_cursor_invalid (400).
Result<protocol::Value> ArchiveList(const Context& ctx, const Store& store, const ArchiveQuery& query);

// A window of one session's messages after afterSequence: {nimbraId, session,
// messages, nextAfter, completeConversation, coverage, localOnly}. The export
// form takes at most limit messages (0 means 20, else 1 to 100); the snapshot
// form takes messages up to kArchiveSnapshotBytes of encoded views and adds
// selectedCoverage. Every message is redacted again on the way out. A session
// the owner does not have is local_archive_session_unavailable (404).
Result<protocol::Value> archiveMaterial(const Context& ctx, const Store& store, const ArchiveQuery& query,
                                        bool snapshot);
inline Result<protocol::Value> ArchiveExport(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    return archiveMaterial(ctx, store, query, false);
}
inline Result<protocol::Value> ArchiveSnapshot(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    return archiveMaterial(ctx, store, query, true);
}

// The session view of the owner's session by archiveSessionId (byHost false)
// or by host and sessionId (byHost true); null when there is none.
Result<protocol::Value> archiveFind(const Context& ctx, const Store& store, const ArchiveQuery& query, bool byHost);
inline Result<protocol::Value> ArchiveDescribe(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    return archiveFind(ctx, store, query, false);
}
inline Result<protocol::Value> ArchiveFindSession(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    return archiveFind(ctx, store, query, true);
}

// Applies the owner's retention now: {nimbraId, deletedMessages, localOnly}.
// Without a retention nothing is written and no write lock is taken.
Result<protocol::Value> ArchiveCleanup(const Context& ctx, const Store& store, const ArchiveQuery& query);

// Deletes one archived session with its messages in one archive transaction:
// the session leaves the selection (the archive turns off when no session is
// left) and its queued uploads are cancelled; a failure changes nothing.
// Answers {nimbraId, archiveSessionId, deletedMessages, hostOriginalsChanged,
// cloudReplicasChanged, localOnly}. The expected scope, when given, must still
// hold (native_choice_binding_changed, 409).
Result<protocol::Value> archiveDelete(const Context& ctx, const Store& store,
                                      const std::optional<ChoiceScope>& expected, const ArchiveQuery& query);
inline Result<protocol::Value> ArchiveDelete(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    return archiveDelete(ctx, store, std::nullopt, query);
}

}  // namespace nimbra::native
