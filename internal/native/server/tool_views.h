// What each session of the full server lists of its one tool table: a small
// start set that the model widens by family (nimbra_tools_enable) or passes
// through (nimbra_tools_call), or the whole table for a client that declares
// it carries it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"

namespace nimbra::native {

inline constexpr std::string_view kToolsEnableName = "nimbra_tools_enable";
inline constexpr std::string_view kToolsCallName = "nimbra_tools_call";

// The most bytes of listings of tools a model may be offered that a start-set
// session lists at once (about 25k tokens at four bytes a token); families
// enabled earlier leave the list to keep it under this.
inline constexpr std::size_t kListedToolBytes = 90'000;

// The experimental client capability (an object; its members are not read)
// by which a client declares that it carries the whole table: such a session
// lists every tool from its start. No host is known to carry it; tests that
// check the whole table declare it.
inline constexpr std::string_view kWholeTableCapability = "nimbra/wholeToolTable";

// The family of a tool: the word after "nimbra_" ("chat" of nimbra_chat_send).
std::string_view toolFamily(std::string_view name);

// Whether a tool is meant for the app page alone: its `_meta.ui.visibility`
// is a list that does not name "model".
bool appOnlyTool(const mcp::Tool& tool);

// The families a start-set session lists from its start: the start set, and
// the compact start set of clients that take only a few tools.
const std::vector<std::string_view>& startFamilies();
const std::vector<std::string_view>& compactStartFamilies();

// Which of a server's tools a session lists. The full view is every tool; the
// start view is the start families of the session's client (compactStart)
// and the two discovery tools. Both list the app-only tools only when the
// client shows MCP Apps (its page calls them; its model is never offered
// them, so they count in no limit of listed tools).
std::vector<bool> fullToolView(const mcp::Server& server, bool showsApps);
std::vector<bool> startToolView(const mcp::Server& server, bool compactStart, bool showsApps);

// Whether the client of a session declared kWholeTableCapability.
bool clientCarriesWholeTable(const mcp::Session& session);

// Whether the client of a session gets a start view: every client but one
// that carries the whole table. Each recognised host sends the whole table's
// schemas to its model, refuses it or cuts it in some setting, and an unknown
// one may be any of them.
bool clientNeedsStartView(const mcp::Session& session);

// Whether a session's client gets the compact start set: Cursor and every
// client not recognised (TRAE, WorkBuddy and DeepSeek Harness among them,
// whose clients cannot be read), as the smallest limit known is 40 tools.
bool clientNeedsCompactStart(const mcp::Session& session);

// The most tools a model may be offered that a start-view session lists at
// once, beside the byte budget (no limit of its own: SIZE_MAX).
std::size_t listedToolLimit(const mcp::Session& session);

// The view of a session as the full server lists it from its start (the
// server's ServerOptions::sessionTools).
std::vector<bool> sessionToolView(const mcp::Server& server, const mcp::Session& session);

// Registers nimbra_tools_enable and nimbra_tools_call over the families the
// server holds now, so after every other tool.
void registerToolViews(mcp::Server& server);

}  // namespace nimbra::native
