// The local work panel's snapshot of one view (history, privacy, archive):
// read from the work history, the archive and the upload settings only, under
// one identity scope that is checked again at the end.
#pragma once

#include <cstdint>
#include <string>

#include "fault/cancel.h"
#include "native/connection/connection_scope.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

// The arguments of the two reading tools; each member left out when empty.
struct interactionPanelInput {
    std::string view;
    std::string nimbraId;
    std::string workId;
    std::string archiveSessionId;
    int64_t afterSequence = 0;
    std::string after;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("view", &interactionPanelInput::view, protocol::kOmitEmpty),
        protocol::field("nimbraId", &interactionPanelInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("workId", &interactionPanelInput::workId, protocol::kOmitEmpty),
        protocol::field("archiveSessionId", &interactionPanelInput::archiveSessionId, protocol::kOmitEmpty),
        protocol::field("afterSequence", &interactionPanelInput::afterSequence, protocol::kOmitEmpty),
        protocol::field("after", &interactionPanelInput::after, protocol::kOmitEmpty),
    };
};

// The data object of one view. Starts no connection, upload or model. Fails
// with local_panel_input_invalid (400) for an unknown view, a negative
// after-sequence or a cursor over 200 UTF-16 units; local_identity_changed
// (409) when input names another identity; local_panel_pagination_invalid
// (409) for a list that repeats its cursor; native_choice_binding_changed
// (409) when the identity scope changed while it was read; the readers'
// failures otherwise.
Result<protocol::Value> interactionPanelSnapshot(const Context& ctx, Runtime& runtime,
                                                 const interactionPanelInput& input);

// Every work session (archive false) or archived session (archive true) of
// owner, read in pages of 100.
Result<protocol::Array> interactionCollect(const Context& ctx, const Store& store, const std::string& owner,
                                           bool archive);

// Sets item's title from the work session of its host session, when that work
// has a real title.
Result<void> interactionArchiveTitle(const Context& ctx, const Store& store, const std::string& owner,
                                     protocol::Value& item);

// Checks, inside a read of the store, that the choice scope is still scope
// (native_choice_binding_changed, 409, when it changed).
Result<void> interactionSameScope(const Context& ctx, const Store& store, const ChoiceScope& scope);

// The row key of a host session: host and session id (a missing one empty).
std::string interactionSessionKey(const protocol::Value& item);

}  // namespace nimbra::native
