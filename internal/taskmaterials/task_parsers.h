// The payload checks behind ParseHelpPayload, each on the object it decoded
// (trimmed texts written back, defaults inserted).
#pragma once

#include "protocol/json.h"

namespace nimbra::taskmaterials {

bool parseTaskEvent(protocol::Value& envelope);
// proposal chooses the proposal rules over the event rules.
bool parseParticipation(protocol::Value& payload, bool proposal);

}  // namespace nimbra::taskmaterials
