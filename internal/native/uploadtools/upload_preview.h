// The upload preview: what private sync would send for one work or one
// archived conversation under the saved upload level. Reads only; nothing is
// written or sent.
#pragma once

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;


// The projection of the current identity's work (input: workId, or host and
// sessionId, with limit and afterSequence) or archived session (archive:
// archiveSessionId, afterSequence, limit) under its saved level. A local
// operation: refused only by a closed runtime. The input's nimbraId is not
// used. Fails with local_identity_required without an identity,
// native_choice_binding_changed or native_connection_selection_changed when
// the identity scope or the connection changed meanwhile (all 409), and with
// the reads' and the projections' failures.
Result<protocol::Value> PreviewLocalUpload(Runtime& runtime, const Context& ctx, bool archive,
                                           const protocol::Value& input);

}  // namespace nimbra::native
