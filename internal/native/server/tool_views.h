// What each session of the full server lists of its one tool table: the whole
// table, or for hosts that cannot carry it a small start set that the model
// widens by family (nimbra_tools_enable) or passes through (nimbra_tools_call).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"

namespace nimbra::native {

inline constexpr std::string_view kToolsEnableName = "nimbra_tools_enable";
inline constexpr std::string_view kToolsCallName = "nimbra_tools_call";

// The most bytes of tool listings a start-set session lists at once (about
// 25k tokens at four bytes a token); families enabled earlier leave the list
// to keep it under this.
inline constexpr std::size_t kListedToolBytes = 90'000;

// The family of a tool: the word after "nimbra_" ("chat" of nimbra_chat_send).
std::string_view toolFamily(std::string_view name);

// Whether a tool is meant for the app page alone: its `_meta.ui.visibility`
// is a list that does not name "model".
bool appOnlyTool(const mcp::Tool& tool);

// The families a start-set session lists from its start.
const std::vector<std::string_view>& startFamilies();

// Which of a server's tools a session lists. The full view is every tool but
// the app-only ones (those too when the client shows MCP Apps); the start view
// is the start families and the two discovery tools, never an app-only tool.
std::vector<bool> fullToolView(const mcp::Server& server, bool showsApps);
std::vector<bool> startToolView(const mcp::Server& server);

// Whether the client of a session gets the start view: every recognised host
// (Claude Code, Codex, OpenCode, Copilot CLI, Hermes Agent), each of which
// sends the whole table's schemas to its model or refuses it in some setting.
bool clientNeedsStartView(const mcp::Session& session);

// The view of a session as the full server lists it from its start (the
// server's ServerOptions::sessionTools).
std::vector<bool> sessionToolView(const mcp::Server& server, const mcp::Session& session);

// Registers nimbra_tools_enable and nimbra_tools_call over the families the
// server holds now, so after every other tool.
void registerToolViews(mcp::Server& server);

}  // namespace nimbra::native
