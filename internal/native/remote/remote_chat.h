// The chat room tools: the contract, the normalisation of their inputs, their
// paths, and the one call every chat tool (and the room watch) goes through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native/choice/choice_scope.h"
#include "native/remote/remote_family.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

// The chat contract with nimbra_chat_pending_sends added, schemas as written.
// Its length bounds are the ones enforced after normalisation.
const remoteContract& remoteChatContracts();

// The same contract with the schemas published to hosts and checked first:
// history's limit without type and bounds, create's title without lengths.
const remoteContract& remoteChatAdvertised();

// The schema a host sees for the tool: a changed copy for history and create,
// the schema itself for every other tool.
protocol::Value remoteChatInputSchema(std::string_view tool, const protocol::Value& schema);

// Whether the tool runs only after the person's choice (six writes).
bool remoteChatReviewed(std::string_view tool);

// The checked input as a new object: top-level defaults, create's title
// trimmed, history's limit read as a number and stored as an integer, the
// cursor and send rules, text lengths in code points. Fails with
// native_chat_input_invalid (400); a failure to write the input passes
// unchanged.
Result<protocol::Value> remoteChatNormalize(std::string_view tool, const protocol::Value& input);

// The service path and body of a normalised input (roomId, and messageId for
// edit and retract, moved into the path). Fails with native_chat_input_invalid
// (400) for a tool without a path.
Result<std::pair<std::string, protocol::Value>> remoteChatPath(std::string_view tool, protocol::Value input);

// Whether every text in the value keeps the minLength and maxLength (code
// points) of its schema, through properties and items.
bool remoteChatTextLengths(const protocol::Value& schema, const protocol::Value& value);

// The text a script engine's String() makes of the value.
std::string remoteChatJSString(const protocol::Value& value);

// The number a script engine's Number() makes of the value, and whether it
// converted (NaN does not). An absent value is nullptr.
std::pair<double, bool> remoteChatCoerceNumber(const protocol::Value* value);

// The chat family's component: the profile's runtime, nothing else.
struct NativeChat {
    std::shared_ptr<Runtime> runtime;

    // Normalises the input, pins the call to an identity lease (with session)
    // and runs the tool: the send journalled before and after, the grant
    // reconciled with the room's grants, pending sends from the journal alone.
    // A reviewed write needs an expected scope (native_choice_binding_required,
    // 409, before any lease) equal to the lease's (native_choice_binding_changed,
    // 409). Lease, journal and service failures pass unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input,
                                 const std::optional<ChoiceScope>& expected) const;
};

}  // namespace nimbra::native
