// The chat send journal: per identity, service and room, the message ids sent
// whose fate is not yet known, so a lost answer is settled without a second send.
#pragma once

#include <string>
#include <string_view>

#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

// The record key of a room's journal under the lease's endpoint and owner.
std::string chatJournalKey(const nativeIdentityLease& lease, std::string_view room);

// The lower-case hex SHA-256 of the canonical JSON of the send body as sent,
// replyTo null when absent. Fails when the body has no canonical form.
Result<std::string> chatSendHash(const protocol::Value& body);

// Records the send as unknown before it leaves. Fails with
// native_chat_journal_invalid (500) for a record of another room or without
// an items object, native_chat_original_message_changed (409) when the id was
// journalled with another hash, native_chat_original_message_conflict (409)
// when its send was reported in conflict; a failure writes nothing.
Result<void> chatJournalPrepare(const Context& ctx, const nativeIdentityLease& lease, std::string_view room,
                                const protocol::Value& body);

// Records the fate an answer tells for the id under that hash: accepted
// removes the item, absent (or not-found) and conflict are kept; any other
// answer writes nothing.
Result<void> chatJournalObserve(const Context& ctx, const nativeIdentityLease& lease, std::string_view room,
                                std::string_view messageId, std::string_view hash, const protocol::Value& answer);

// {roomId, items}: copies of the unsettled items (ids, hashes, states; never
// text). Writes only to drop accepted items. Fails with
// native_chat_journal_invalid (500) as prepare does.
Result<protocol::Value> chatJournalPending(const Context& ctx, const nativeIdentityLease& lease,
                                           std::string_view room);

}  // namespace nimbra::native
