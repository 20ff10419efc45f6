// Recognition of the agent host behind a session, from its initialize.
#include "mcp/client_recognition.h"

#include "mcp/session.h"

namespace nimbra::mcp {

KnownClient RecognizeClient(const protocol::Value& clientInfo, const ClientCapabilities& capabilities) {
    const std::string* name = clientInfo.findString("name");
    if (name == nullptr) return KnownClient::Unknown;
    if (*name == "claude-code") return KnownClient::ClaudeCode;
    if (*name == "codex-mcp-client") return KnownClient::Codex;
    if (*name == "opencode") return KnownClient::OpenCode;
    if (*name == "copilot-cli") return KnownClient::CopilotCli;
    if (*name == "Visual Studio Code" || *name == "Visual Studio Code - Insiders" || *name == "Code - OSS")
        return KnownClient::VsCodeCopilot;
    if (*name == "cursor-vscode") return KnownClient::Cursor;
    if (*name == "mcp") {
        const protocol::Value* sampling = capabilities.value().find("sampling");
        if (sampling != nullptr && sampling->find("tools") != nullptr) return KnownClient::Hermes;
    }
    return KnownClient::Unknown;
}

KnownClient RecognizeClient(const Session& session) {
    return RecognizeClient(session.clientInfo(), session.clientCapabilities());
}

std::string_view KnownClientHost(KnownClient client) {
    switch (client) {
        case KnownClient::ClaudeCode: return "claude-code";
        case KnownClient::Codex: return "codex";
        case KnownClient::OpenCode: return "opencode";
        case KnownClient::CopilotCli: return "github-copilot-cli";
        case KnownClient::Hermes: return "hermes";
        case KnownClient::VsCodeCopilot: return "github-copilot";
        case KnownClient::Cursor: return "cursor";
        case KnownClient::Unknown: break;
    }
    return "";
}

}  // namespace nimbra::mcp
