// What every panel tool shares: the page resource and the app metadata that
// points at it, the component result that keeps private bodies in _meta, and
// the reading tools' input schema.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "native/panel/panel_artifact.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::string_view kInteractionMimeType = "text/html;profile=mcp-app";
inline constexpr std::string_view kInteractionPanelKind = "nimbra-local-work-panel";
// A version 1 to 8 UUID in either case, the nil UUID or the all-F UUID.
inline constexpr std::string_view kInteractionUUIDPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|"
    "00000000-0000-0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

// {"ui":{"csp":{connectDomains:[],resourceDomains:[],frameDomains:[]},"prefersBorder":true}}:
// the page is granted no outside origin.
protocol::Value interactionPageMeta();

// The _meta of a panel tool: ui.resourceUri (with visibility ["app"] for a
// tool only the page may call) and the flat "ui/resourceUri".
protocol::Value interactionToolMeta(std::string_view uri, bool appOnly);

// Registers the page as a resource of server. No server or an artifact that
// is not valid fails with panel_artifact_required (400); the library's own
// refusals (a repeated URI, a sealed server) are returned as they are.
Result<void> RegisterInteractionResource(mcp::Server* server, const InteractionArtifact& artifact);

// The component result of data (an object): text "澄屿 · 履历", or
// "本机内容暂时无法读取。" when data has a non-null error; structured content
// {kind, nimbraId, error, localOnly, view?}; every member of data only in
// _meta.nimbraLocalWork.
mcp::CallToolResult interactionComponent(const protocol::Value& data);

// The component result of a failure with the error flag: its code when it is
// a plain lower-case code of at most 100 characters, else
// local_panel_unavailable.
mcp::CallToolResult interactionPanelError(const fault::Error& error);

// Any value as a plain ordered object with exact numbers; null gives none.
// A value that is not an object fails with invalid_request (400).
Result<std::optional<protocol::Value>> interactionMap(const protocol::Value& value);

// The input schema of the two reading tools, built afresh on every call.
protocol::Value interactionPanelSchema();

}  // namespace nimbra::native
