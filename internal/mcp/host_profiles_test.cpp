// The recognition of hosts from the initialize parameters they really send.
#include <gtest/gtest.h>

#include "mcp/host_profiles.h"

namespace nimbra::mcp {
namespace {

TEST(RecognizeClient, NamesEachHostFromTheInitializeItSends) {
    struct Case {
        const char* params;  // initialize params, as the host sent them
        KnownClient want;
    };
    const Case cases[] = {
        {R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true},"elicitation":{"form":{},"url":{}}},
            "clientInfo":{"name":"claude-code","title":"Claude Code","version":"2.1.358",
            "description":"Anthropic's agentic coding tool","websiteUrl":"https://claude.com/claude-code"}})",
         KnownClient::ClaudeCode},
        {R"({"protocolVersion":"2025-06-18","capabilities":{"experimental":{"codex/auth-change":{}},
            "extensions":{"codex/connection-lease":{}},"elicitation":{"form":{},"url":{}}},
            "clientInfo":{"name":"codex-mcp-client","title":"Codex","version":"0.177.3"}})",
         KnownClient::Codex},
        {R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{}},"clientInfo":{"name":"opencode","version":"1.19.5"}})",
         KnownClient::OpenCode},
        {R"({"protocolVersion":"2025-11-25","capabilities":{"sampling":{},"elicitation":{"form":{},"url":{}}},
            "clientInfo":{"name":"copilot-cli","version":"1.0.102"}})",
         KnownClient::CopilotCli},
        // Hermes Agent 0.21.3: the Python SDK's default clientInfo, sampling with tools.
        {R"({"protocolVersion":"2025-11-25","capabilities":{"sampling":{"tools":{}}},"clientInfo":{"name":"mcp","version":"0.1.0"}})",
         KnownClient::Hermes},
        // VS Code names itself by its product's long name (stable, Insiders,
        // a build of its open source), with the MCP Apps extension.
        {R"({"protocolVersion":"2025-11-25","capabilities":{"roots":{"listChanged":true},"sampling":{},
            "elicitation":{"form":{},"url":{}},"tasks":{"list":{},"cancel":{},"requests":{"sampling":{"createMessage":{}},
            "elicitation":{"create":{}}}},"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}},
            "clientInfo":{"name":"Visual Studio Code","version":"1.109.0"}})",
         KnownClient::VsCodeCopilot},
        {R"({"capabilities":{},"clientInfo":{"name":"Visual Studio Code - Insiders","version":"1.110.0-insider"}})",
         KnownClient::VsCodeCopilot},
        {R"({"capabilities":{},"clientInfo":{"name":"Code - OSS","version":"1.110.0"}})", KnownClient::VsCodeCopilot},
        {R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"cursor-vscode","version":"1.0.0"}})",
         KnownClient::Cursor},
        // Another client of the Python SDK, or Hermes with sampling turned off: not known.
        {R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"mcp","version":"0.1.0"}})",
         KnownClient::Unknown},
        {R"({"protocolVersion":"2025-11-25","capabilities":{"sampling":{}},"clientInfo":{"name":"mcp","version":"0.1.0"}})",
         KnownClient::Unknown},
        // A name is matched exactly; anything else is unknown.
        {R"({"capabilities":{},"clientInfo":{"name":"Claude-Code","version":"1"}})", KnownClient::Unknown},
        {R"({"capabilities":{},"clientInfo":{"name":"opencode-fork","version":"1"}})", KnownClient::Unknown},
        {R"({"capabilities":{},"clientInfo":{"name":"visual studio code","version":"1"}})", KnownClient::Unknown},
        {R"({"capabilities":{},"clientInfo":{"name":"Cursor","version":"1"}})", KnownClient::Unknown},
        {R"({"capabilities":{},"clientInfo":{"name":7}})", KnownClient::Unknown},
        {R"({"capabilities":{},"clientInfo":"opencode"})", KnownClient::Unknown},
        {R"({"capabilities":{}})", KnownClient::Unknown},
    };
    for (const Case& c : cases) {
        auto params = protocol::Parse(c.params);
        ASSERT_TRUE(params) << c.params;
        const protocol::Value* info = params->find("clientInfo");
        const protocol::Value* caps = params->find("capabilities");
        EXPECT_EQ(RecognizeClient(info ? *info : protocol::Value(), ClientCapabilities(caps ? *caps : protocol::Value())),
                  c.want)
            << c.params;
    }
}

TEST(RecognizeClient, NamesTheHostAsSetUpNamesIt) {
    EXPECT_EQ(KnownClientHost(KnownClient::ClaudeCode), "claude-code");
    EXPECT_EQ(KnownClientHost(KnownClient::Codex), "codex");
    EXPECT_EQ(KnownClientHost(KnownClient::OpenCode), "opencode");
    EXPECT_EQ(KnownClientHost(KnownClient::CopilotCli), "github-copilot-cli");
    EXPECT_EQ(KnownClientHost(KnownClient::Hermes), "hermes");
    EXPECT_EQ(KnownClientHost(KnownClient::VsCodeCopilot), "github-copilot");
    EXPECT_EQ(KnownClientHost(KnownClient::Cursor), "cursor");
    EXPECT_EQ(KnownClientHost(KnownClient::Unknown), "");
}

}  // namespace
}  // namespace nimbra::mcp
