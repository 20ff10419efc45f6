// The help actions: the payload routing, operation ids, recipients and the
// preview of one prepared remote write.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// Whether a linked operation or action reference is "submitting", "unknown"
// or "conflict".
bool helpUnsettled(const protocol::Value& row);

// Whether the member exists with a value other than null.
bool helpPresent(const protocol::Value* value);
// Equality of action members: absent (or null) equals only absent, present
// members by JSON type and value.
bool helpEqual(const protocol::Value* a, const protocol::Value* b);

// The parsed payload of an action kind: context kinds through the context
// validator, the others through the task validator; their errors unchanged.
Result<protocol::Value> helpPayload(std::string_view kind, const protocol::Value& payloadJson);

// The payload's event member when it is an object, else the payload.
const protocol::Value& helpEvent(const protocol::Value& payload);
// The first present operationId, eventId or id of the event; empty when none.
std::string helpOperationId(const protocol::Value& payload);

// The recipients the input may name: for a publication its recipientIds
// without the owner, without repeats and sorted (none allowed when the
// payload is "Public"); for every other kind none at all. A refused list
// fails with help_action_scope_changed (409).
Result<protocol::Array> helpRecipients(const protocol::Value& input, const protocol::Value& payload,
                                       std::string_view owner);

// Service text shown inside the person's confirmation, where a line break
// could forge lines: a name is shown only when it holds no C0 or C1 control,
// no U+2028 or U+2029 and at most 100 code points (else the id is shown);
// a title has each such character replaced by a space.
std::string helpShownName(std::string_view name, std::string_view id);
std::string helpShownTitle(std::string_view title);

// What the person reviews of an action record and the agent reads back.
Result<protocol::Value> helpActionPreview(const protocol::Value& record);

}  // namespace nimbra::native
