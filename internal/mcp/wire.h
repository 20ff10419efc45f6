// JSON-RPC framing and the wire records of the MCP server layer; the framing
// of answers (its writers and AnswerIds, the reader of their ids) is shared
// with the relay, which closes each request whose answer it forwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::mcp::wire {

enum ErrorCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
    kUnsupportedProtocolVersion = -32022,
};

// Reserved `_meta` keys of protocol version 2026-07-28.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

struct ErrorBody {
    int code = 0;
    std::string message;
    std::optional<protocol::Value> data;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("code", &ErrorBody::code),
        protocol::field("message", &ErrorBody::message),
        protocol::field("data", &ErrorBody::data),
    };
};

struct OutgoingRequest {
    std::string jsonrpc = "2.0";
    int64_t id = 0;
    std::string method;
    std::optional<protocol::Value> params;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("jsonrpc", &OutgoingRequest::jsonrpc),
        protocol::field("id", &OutgoingRequest::id),
        protocol::field("method", &OutgoingRequest::method),
        protocol::field("params", &OutgoingRequest::params),
    };
};

struct OutgoingNotification {
    std::string jsonrpc = "2.0";
    std::string method;
    std::optional<protocol::Value> params;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("jsonrpc", &OutgoingNotification::jsonrpc),
        protocol::field("method", &OutgoingNotification::method),
        protocol::field("params", &OutgoingNotification::params),
    };
};

struct CancelledParams {
    protocol::Value requestId;
    std::string reason;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("requestId", &CancelledParams::requestId),
        protocol::field("reason", &CancelledParams::reason),
    };
};

struct UnsupportedVersion {
    std::vector<std::string> supported;
    std::string requested;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("supported", &UnsupportedVersion::supported),
        protocol::field("requested", &UnsupportedVersion::requested),
    };
};

struct InitializeResult {
    std::string protocolVersion;
    protocol::Value capabilities;
    Implementation serverInfo;
    std::optional<std::string> instructions;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("protocolVersion", &InitializeResult::protocolVersion),
        protocol::field("capabilities", &InitializeResult::capabilities),
        protocol::field("serverInfo", &InitializeResult::serverInfo),
        protocol::field("instructions", &InitializeResult::instructions),
    };
};

struct DiscoverResult {
    std::vector<std::string> supportedVersions;
    protocol::Value capabilities;
    std::optional<std::string> instructions;
    int64_t ttlMs = 0;
    std::string cacheScope;
    std::string resultType;
    protocol::Value meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("supportedVersions", &DiscoverResult::supportedVersions),
        protocol::field("capabilities", &DiscoverResult::capabilities),
        protocol::field("instructions", &DiscoverResult::instructions),
        protocol::field("ttlMs", &DiscoverResult::ttlMs),
        protocol::field("cacheScope", &DiscoverResult::cacheScope),
        protocol::field("resultType", &DiscoverResult::resultType),
        protocol::field("_meta", &DiscoverResult::meta),
    };
};

struct EmptyResult {
    std::optional<std::string> resultType;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("resultType", &EmptyResult::resultType),
        protocol::field("_meta", &EmptyResult::meta),
    };
};

struct ToolsList {
    std::vector<protocol::Value> tools;  // each a Raw listing
    std::optional<int64_t> ttlMs;
    std::optional<std::string> cacheScope;
    std::optional<std::string> resultType;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("tools", &ToolsList::tools),
        protocol::field("ttlMs", &ToolsList::ttlMs),
        protocol::field("cacheScope", &ToolsList::cacheScope),
        protocol::field("resultType", &ToolsList::resultType),
        protocol::field("_meta", &ToolsList::meta),
    };
};

struct ToolResult {
    std::optional<std::vector<Content>> content;
    std::optional<protocol::Value> structuredContent;
    std::optional<bool> isError;
    std::optional<std::string> resultType;
    std::optional<protocol::Value> inputRequests;
    std::optional<std::string> requestState;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("content", &ToolResult::content),
        protocol::field("structuredContent", &ToolResult::structuredContent),
        protocol::field("isError", &ToolResult::isError),
        protocol::field("resultType", &ToolResult::resultType),
        protocol::field("inputRequests", &ToolResult::inputRequests),
        protocol::field("requestState", &ToolResult::requestState),
        protocol::field("_meta", &ToolResult::meta),
    };
};

struct ResourceEntry {
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mimeType;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("uri", &ResourceEntry::uri),
        protocol::field("name", &ResourceEntry::name),
        protocol::field("title", &ResourceEntry::title),
        protocol::field("description", &ResourceEntry::description),
        protocol::field("mimeType", &ResourceEntry::mimeType),
        protocol::field("_meta", &ResourceEntry::meta),
    };
};

struct ResourcesList {
    std::vector<ResourceEntry> resources;
    std::optional<int64_t> ttlMs;
    std::optional<std::string> cacheScope;
    std::optional<std::string> resultType;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("resources", &ResourcesList::resources),
        protocol::field("ttlMs", &ResourcesList::ttlMs),
        protocol::field("cacheScope", &ResourcesList::cacheScope),
        protocol::field("resultType", &ResourcesList::resultType),
        protocol::field("_meta", &ResourcesList::meta),
    };
};

struct TemplatesList {
    std::vector<protocol::Value> resourceTemplates;
    std::optional<int64_t> ttlMs;
    std::optional<std::string> cacheScope;
    std::optional<std::string> resultType;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("resourceTemplates", &TemplatesList::resourceTemplates),
        protocol::field("ttlMs", &TemplatesList::ttlMs),
        protocol::field("cacheScope", &TemplatesList::cacheScope),
        protocol::field("resultType", &TemplatesList::resultType),
        protocol::field("_meta", &TemplatesList::meta),
    };
};

struct ResourceContents {
    std::string uri;
    std::optional<std::string> mimeType;
    std::string text;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("uri", &ResourceContents::uri),
        protocol::field("mimeType", &ResourceContents::mimeType),
        protocol::field("text", &ResourceContents::text),
        protocol::field("_meta", &ResourceContents::meta),
    };
};

struct ReadResult {
    std::vector<ResourceContents> contents;
    std::optional<int64_t> ttlMs;
    std::optional<std::string> cacheScope;
    std::optional<std::string> resultType;
    std::optional<protocol::Value> meta;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("contents", &ReadResult::contents),
        protocol::field("ttlMs", &ReadResult::ttlMs),
        protocol::field("cacheScope", &ReadResult::cacheScope),
        protocol::field("resultType", &ReadResult::resultType),
        protocol::field("_meta", &ReadResult::meta),
    };
};

// Fills the 2026-07-28 members of a result record: resultType "complete", the
// server's identity in `_meta`, and with cacheable the cache hints (never cached).
template <class R>
void stampModern(R& result, const protocol::Value& serverInfoMeta, bool cacheable) {
    if constexpr (requires { result.ttlMs; }) {
        if (cacheable) {
            result.ttlMs = 0;
            result.cacheScope = "private";
        }
    }
    result.resultType = "complete";
    result.meta = serverInfoMeta;
}

// Adds the server's identity to a result's own `_meta` unless it names one.
Result<void> addServerInfo(std::optional<protocol::Value>& meta, const protocol::Value& serverInfo);

// The wire form of a tool result under the given era. With textFallback (for
// clients that read only `content`), a result with structured content and no
// content carries that structured content as one text block.
Result<std::string> encodeToolResult(const CallToolResult& result, bool modern, const protocol::Value& serverInfo,
                                     bool textFallback = false);

// How every answer starts: the envelope, then the id's text as the client
// sent it, then "result" or "error".
inline constexpr std::string_view kAnswerStart = R"({"jsonrpc":"2.0","id":)";

// A response line around an already encoded result; id is JSON text ("null" when unknown).
std::string responseLine(std::string_view id, std::string_view result);
// An error response line.
std::string errorLine(std::string_view id, const ErrorBody& error);
// The answer line of a batch: the lines of its answers as one array.
std::string batchLine(const std::vector<std::string>& answers);

// The ids of the answers on the lines a session writes, read as the bytes go
// by in pieces of any size: a line of responseLine or errorLine gives its id,
// a line of batchLine the id of each of its answers, any other line (a
// request or notification of the server) none. Only the first kAnswerPrefix
// bytes of each answer are kept, so an id longer than that is not read; the
// rest of an answer is passed over (a batch's byte by byte, outside strings
// and inside them).
class AnswerIds {
public:
    static constexpr std::size_t kAnswerPrefix = 4096;

    // Appends to ids the id texts (as written) of the answers whose line ends
    // in bytes.
    void feed(std::string_view bytes, std::vector<std::string>& ids);

private:
    void endAnswer();

    bool lineStarted_ = false;
    bool batch_ = false;
    int depth_ = 0;  // of the batch's brackets and braces, outside strings
    bool inString_ = false;
    bool escaped_ = false;
    std::string answer_;              // the start of the answer being read
    std::vector<std::string> found_;  // the ids of the line so far
};

// The ids of the answers on one whole line (its line feed may be left off).
std::vector<std::string> answerIds(std::string_view line);

// The exact source text of the member `name` of the JSON object `object`,
// which the reader has already accepted; the last occurrence wins, as in the
// reader. Absent (nullopt) also when a member name holds an escape, since
// names are matched by their bytes.
std::optional<std::string_view> memberText(std::string_view object, std::string_view name, bool& escapedName);

// The exact source texts of the elements of the JSON array `array`, which the
// reader has already accepted; empty when it is not an array.
std::vector<std::string_view> elementTexts(std::string_view array);

}  // namespace nimbra::mcp::wire
