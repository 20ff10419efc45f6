// Which agent host a session's client is, recognised from what it declared
// at initialize (clientInfo and capabilities).
#pragma once

#include <string_view>

#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::mcp {

class Session;

// The hosts whose handling of tool results is known. Unknown is every other
// client, and one that declared nothing.
enum class KnownClient { Unknown, ClaudeCode, Codex, OpenCode, CopilotCli, Hermes, VsCodeCopilot, Cursor };

// The client that clientInfo and capabilities name. A host is recognised by
// the exact clientInfo name its MCP client sends, whatever its version:
// "claude-code", "codex-mcp-client", "opencode", "copilot-cli"; VS Code, whose
// MCP client (GitHub Copilot's agent there) names itself by the product's long
// name, "Visual Studio Code", "Visual Studio Code - Insiders" or, built from
// its open source, "Code - OSS"; Cursor, "cursor-vscode". Hermes Agent sends
// the Python SDK's default name "mcp" and is told apart from other clients of
// that SDK by its sampling capability with tools.
KnownClient RecognizeClient(const protocol::Value& clientInfo, const ClientCapabilities& capabilities);
// The same for what a session's client declared.
KnownClient RecognizeClient(const Session& session);

// The host's id as set-up names it ("claude-code", "codex", "opencode",
// "github-copilot-cli", "hermes", "github-copilot", "cursor"); "" for Unknown.
std::string_view KnownClientHost(KnownClient client);

}  // namespace nimbra::mcp
