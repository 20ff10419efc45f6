// The comment tools: a task's comments, one comment, signed comment actions
// and their governance (reports, events on reports and their receipts).
#pragma once

#include <memory>
#include <string_view>

#include "native/tool/tool_families.h"
#include "native/remote/remote_family.h"

namespace nimbra::native {

// The comment family's contract document, decoded once.
const remoteContract& remoteCommentsContract();

// The schema a comment tool advertises: a copy of its entry's schema, for
// nimbra_comments_query without the length bound of `query` (checked after
// trimming).
protocol::Value remoteCommentsInputSchema(std::string_view tool, const protocol::Value& schema);

// The input as it is sent: a script-value copy with the schema's defaults,
// the query of nimbra_comments_query trimmed, checked against the entry's own
// schema; native_remote_input_invalid (400) otherwise.
Result<protocol::Value> remoteCommentsNormalize(std::string_view tool, const protocol::Value& input);

// The method, path and body of a comment tool's call;
// native_remote_input_invalid (400) for a tool outside the family.
Result<remoteRequest> remoteCommentsRequest(std::string_view tool, const protocol::Value& input);

// The comment family's component: the profile's runtime, nothing else.
struct NativeComments {
    std::shared_ptr<Runtime> runtime;

    // Normalises the input, reads the choice scope and sends the tool's
    // request under it; every failure passes unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
