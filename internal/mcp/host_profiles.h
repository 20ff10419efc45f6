// The agent hosts whose clients are known, in one table: how each is
// recognised from what it declared at initialize (clientInfo and
// capabilities), which start set of tools and most listed tools it gets, what
// of a result it hands its model, and how much of that it passes on whole.
// A host is added in one row; every reader of a host's behaviour reads it here.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string_view>

#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::mcp {

class Session;

// The hosts whose handling of tool results is known. Unknown is every other
// client, and one that declared nothing. The order is that of kHostProfiles.
enum class KnownClient { Unknown, ClaudeCode, Codex, OpenCode, CopilotCli, Hermes, VsCodeCopilot, Cursor };

// Where a result carries its structured content serialised as JSON, beside
// the readable lines, for a client that would otherwise not pass it on to its
// model: None (the client shows the structured content itself), Item (a last
// text item of its own) or Joined (after the readable lines in the same text
// item, past a blank line, for a client that glues text items together).
enum class JsonCopy { None, Item, Joined };

// What a host hands its model of a tool result, as measured in it.
enum class ModelReading {
    // The structured content whenever there is one, of errors too; the text
    // items, joined by a line feed, only when there is none (VS Code's Copilot).
    Structured,
    // The structured content of a success; of an error its text items, joined
    // by a line feed (Claude Code).
    StructuredSuccess,
    // "Wall time: … Output:" and the structured content, else the text items
    // joined by a line feed (Codex).
    CodexOutput,
    // The text items glued together (an error's after "MCP server 'nimbra': "),
    // a blank line and the structured content (Copilot CLI).
    GluedTextsAndJson,
    // Python's json.dumps, every character past ASCII escaped, of
    // {"result": texts joined by a line feed, "structuredContent": …}, of an
    // error {"error": texts glued together} (Hermes Agent).
    AsciiDump,
    // The text items joined by a blank line, nothing else (OpenCode, and how
    // any client not known is counted: its text items hold the JSON copy).
    JoinedTexts,
};

// The unit a host counts its cut in: bytes of UTF-8, or UTF-16 code units
// (a JavaScript string's length).
enum class ReadUnit { Utf8Bytes, Utf16Units };

// Which tools a session lists from its start: the start set, or the compact
// one for clients that take only a few tools.
enum class StartSet { Start, Compact };

// No cap of listed tools beside the byte budget of listings.
inline constexpr std::size_t kNoListedToolCap = std::numeric_limits<std::size_t>::max();

// The budget of a client whose host's cut is not known: the smallest cut
// measured (Codex's, near 12,000 bytes of a tool's output) with a margin.
inline constexpr std::size_t kCarefulResultBudget = 11264;

// The most tools a session of the compact start set lists at once: Cursor
// sent only the first 40 tools of all its servers to its agent and TRAE's
// agent takes at most 40, so this leaves room for the person's other servers.
inline constexpr std::size_t kCompactListedTools = 32;
// The most tools a VS Code session lists at once: Copilot there refuses a
// request of more than 128 tools, its own tools and other servers' included.
inline constexpr std::size_t kVsCodeListedTools = 80;

struct HostProfile {
    KnownClient client;
    // The host's id as set-up names it; "" for Unknown.
    std::string_view host;
    // The exact clientInfo names its MCP client sends, whatever its version.
    std::array<std::string_view, 3> names{};
    // Told apart from other clients of the same name by a sampling capability
    // with tools.
    bool samplingWithTools = false;
    StartSet start = StartSet::Start;
    std::size_t mostListed = kNoListedToolCap;
    // Where the JSON copy goes in a success and in an error result.
    JsonCopy successCopy = JsonCopy::Item;
    JsonCopy errorCopy = JsonCopy::Item;
    ModelReading reading = ModelReading::JoinedTexts;
    ReadUnit unit = ReadUnit::Utf8Bytes;
    // How much of what its model reads (in unit) the host passes on whole,
    // below its measured cut with a margin.
    std::size_t resultBudget = kCarefulResultBudget;
    // The most lines of what its model reads that the host passes on whole,
    // below its measured cut with a margin; kNoLineBudget where it counts none.
    std::size_t lineBudget = std::numeric_limits<std::size_t>::max();
};

inline constexpr std::size_t kNoLineBudget = std::numeric_limits<std::size_t>::max();

// Every host, one row each, in the order of KnownClient.
// Each row as its host was measured: its real initialize, what it hands its
// model of a result (a scripted model's log) and where it cuts one.
inline constexpr std::array<HostProfile, 8> kHostProfiles{{
    // Any other client, or one that declared nothing: the compact start set,
    // the readable lines and a JSON copy as a last item, the careful budget.
    {.client = KnownClient::Unknown,
     .start = StartSet::Compact,
     .mostListed = kCompactListedTools},
    // Claude Code (2.1.328 and 2.1.358) hands its model a result whole up to
    // 50,000 UTF-16 units of what it reads (of ASCII, Chinese and emoji
    // alike), and past that a file's path and a preview: 45,000 units.
    {.client = KnownClient::ClaudeCode,
     .host = "claude-code",
     .names = {"claude-code"},
     .successCopy = JsonCopy::None,
     .reading = ModelReading::StructuredSuccess,
     .unit = ReadUnit::Utf16Units,
     .resultBudget = 45000},
    // Codex (0.169.0 and 0.177.3) cuts a tool's output past 11,966 bytes of
    // its JSON (four bytes a token).
    {.client = KnownClient::Codex,
     .host = "codex",
     .names = {"codex-mcp-client"},
     .successCopy = JsonCopy::None,
     .errorCopy = JsonCopy::None,
     .reading = ModelReading::CodexOutput,
     .resultBudget = 11264},
    // OpenCode (1.18.33 and 1.19.5) cuts a text over 51,200 bytes or 2,000
    // lines.
    {.client = KnownClient::OpenCode,
     .host = "opencode",
     .names = {"opencode"},
     .reading = ModelReading::JoinedTexts,
     .resultBudget = 46080,
     .lineBudget = 1800},
    // Copilot CLI (1.0.102) moves a result over 20,480 bytes of its texts and
    // JSON out to a file.
    {.client = KnownClient::CopilotCli,
     .host = "github-copilot-cli",
     .names = {"copilot-cli"},
     .successCopy = JsonCopy::None,
     .errorCopy = JsonCopy::None,
     .reading = ModelReading::GluedTextsAndJson,
     .resultBudget = 18432},
    // Hermes Agent sends the Python SDK's default name and moves a result
    // over 50,000 characters of its ASCII dump out to a file.
    {.client = KnownClient::Hermes,
     .host = "hermes",
     .names = {"mcp"},
     .samplingWithTools = true,
     .successCopy = JsonCopy::None,
     .errorCopy = JsonCopy::Joined,
     .reading = ModelReading::AsciiDump,
     .resultBudget = 45000},
    // VS Code's MCP client (GitHub Copilot's agent there) names itself by the
    // product's long name; Copilot there refuses more than 128 tools. Its cut
    // is not measured: the careful budget.
    {.client = KnownClient::VsCodeCopilot,
     .host = "github-copilot",
     .names = {"Visual Studio Code", "Visual Studio Code - Insiders", "Code - OSS"},
     .mostListed = kVsCodeListedTools,
     .successCopy = JsonCopy::None,
     .errorCopy = JsonCopy::None,
     .reading = ModelReading::Structured},
    // Cursor's client cannot be read: as an unknown client, by its name.
    {.client = KnownClient::Cursor,
     .host = "cursor",
     .names = {"cursor-vscode"},
     .start = StartSet::Compact,
     .mostListed = kCompactListedTools},
}};

namespace detail {
constexpr bool profilesInOrder() {
    for (std::size_t i = 0; i < kHostProfiles.size(); ++i)
        if (static_cast<std::size_t>(kHostProfiles[i].client) != i) return false;
    return static_cast<std::size_t>(KnownClient::Cursor) + 1 == kHostProfiles.size();
}
}  // namespace detail
static_assert(detail::profilesInOrder(), "one row of kHostProfiles for each KnownClient, in its order");

// The row of a client.
const HostProfile& ProfileOf(KnownClient client);

// The client that clientInfo and capabilities name: the row whose names hold
// clientInfo's name exactly (and, where the row says so, whose capabilities
// declare sampling with tools); Unknown when none does.
KnownClient RecognizeClient(const protocol::Value& clientInfo, const ClientCapabilities& capabilities);
// The same for what a session's client declared.
KnownClient RecognizeClient(const Session& session);

// The host's id as set-up names it ("claude-code", "codex", …); "" for Unknown.
std::string_view KnownClientHost(KnownClient client);

}  // namespace nimbra::mcp
