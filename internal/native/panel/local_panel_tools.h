// What the local panel's tools and its sync apps share: the tool-adding step,
// the choice step and the pieces of their input schemas.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

// Registers one panel tool with the app metadata (app-only: visibility
// ["app"]), the read-only hint the opposite of writes and the invalid-input
// code local_panel_input_invalid.
using interactionToolAdder = std::function<void(std::string_view name, protocol::Value schema,
                                                std::string_view description, bool writes, bool appOnly,
                                                mcp::ToolHandler handler)>;

// Asks the person for the choice of tool (with input, message and the view
// shown afterwards, for identity) and answers a component result, or the
// gate's own result unchanged.
using interactionReviewStep = std::function<mcp::CallToolResult(
    mcp::CallContext& call, const mcp::CallToolRequest& request, std::string_view tool, const protocol::Value& input,
    std::string_view message, std::string_view view, const std::optional<std::string>& identity,
    const choiceAction& action)>;

// The four sync apps, in their order.
void registerInteractionSyncApps(std::shared_ptr<Runtime> runtime, const interactionToolAdder& add,
                                 const interactionReviewStep& review);

namespace panelschema {

// A text of 1 to 512 characters.
protocol::Value bounded();
protocol::Value uuid();
protocol::Value boolean(std::optional<bool> fallback = std::nullopt);
// An array of at most 500 items, with an advertised default when given.
protocol::Value list(protocol::Value items, std::optional<protocol::Array> fallback = std::nullopt);
protocol::Value object(protocol::OrderedObject properties, protocol::Array required);

}  // namespace panelschema

// The arguments as one JSON object, refused with invalid_request (400).
Result<protocol::Value> interactionArguments(const mcp::CallToolRequest& request);

// The arguments decoded strictly as T (invalid_request, 400).
template <class T>
Result<T> interactionDecode(const mcp::CallToolRequest& request) {
    return protocol::Decode<T>(request.arguments.value_or("{}"));
}

}  // namespace nimbra::native
