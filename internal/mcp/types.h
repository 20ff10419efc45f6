// The MCP records the server layer exchanges with its users: implementation
// identity, tools, tool calls and results, resources, client capabilities,
// and the protocol versions served.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json.h"

namespace nimbra::mcp {

// The protocol version whose requests carry their version and client
// capabilities in `_meta`, with no initialize handshake.
inline constexpr std::string_view kModernProtocolVersion = "2026-07-28";
// The newest version negotiated by the initialize handshake.
inline constexpr std::string_view kLatestHandshakeVersion = "2025-11-25";

// Every protocol version served, newest first.
const std::vector<std::string>& supportedProtocolVersions();
// Whether a version is served through the initialize handshake.
bool isHandshakeVersion(std::string_view version);
// Whether a text has the form of a protocol version (a date, YYYY-MM-DD).
bool isVersionText(std::string_view version);
// Whether a version belongs to the era without a handshake (2026-07-28 and later).
bool isModernVersion(std::string_view version);
// Whether a version has no structured tool results (2024-11-05 and 2025-03-26):
// its clients read only `content`.
bool lacksStructuredContent(std::string_view version);
// Whether a version lets the client send JSON-RPC batches (2025-03-26 only).
bool acceptsBatches(std::string_view version);

// The name and version of a server or client.
struct Implementation {
    std::string name;
    std::optional<std::string> title;
    std::string version;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("name", &Implementation::name),
        protocol::field("title", &Implementation::title),
        protocol::field("version", &Implementation::version),
    };
};

// Behaviour hints of a tool. A tool without annotations differs on the wire
// from one whose annotations are present but empty.
struct ToolAnnotations {
    std::optional<std::string> title;
    std::optional<bool> readOnlyHint;
    std::optional<bool> destructiveHint;
    std::optional<bool> idempotentHint;
    std::optional<bool> openWorldHint;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("title", &ToolAnnotations::title),
        protocol::field("readOnlyHint", &ToolAnnotations::readOnlyHint),
        protocol::field("destructiveHint", &ToolAnnotations::destructiveHint),
        protocol::field("idempotentHint", &ToolAnnotations::idempotentHint),
        protocol::field("openWorldHint", &ToolAnnotations::openWorldHint),
    };
};

// A tool as `tools/list` serves it. Schemas and `_meta` are written as given:
// a protocol::Raw keeps its member order and number texts (white space is
// dropped), an OrderedObject keeps its insertion order.
struct Tool {
    std::string name;
    std::optional<std::string> title;
    std::string description;  // omitted when empty
    protocol::Value inputSchema;
    std::optional<protocol::Value> outputSchema;
    std::optional<ToolAnnotations> annotations;
    std::optional<protocol::Value> meta;  // `_meta`

    static constexpr auto jsonFields = std::tuple{
        protocol::field("name", &Tool::name),
        protocol::field("title", &Tool::title),
        protocol::field("description", &Tool::description, protocol::kOmitEmpty),
        protocol::field("inputSchema", &Tool::inputSchema),
        protocol::field("outputSchema", &Tool::outputSchema),
        protocol::field("annotations", &Tool::annotations),
        protocol::field("_meta", &Tool::meta),
    };
};

// A tool whose annotations hold the read-only hint, or are present and empty
// for a tool that writes.
inline Tool annotatedTool(std::string_view name, std::string_view description, protocol::Value inputSchema,
                          bool readOnly) {
    return Tool{
        .name = std::string(name),
        .description = std::string(description),
        .inputSchema = std::move(inputSchema),
        .annotations = readOnly ? ToolAnnotations{.readOnlyHint = true} : ToolAnnotations{},
    };
}

// A tool whose annotations always hold the read-only hint: true for a tool
// that only reads, false for one that writes.
inline Tool hintedTool(std::string_view name, std::string_view description, protocol::Value inputSchema,
                       bool readOnly) {
    Tool tool = annotatedTool(name, description, std::move(inputSchema), readOnly);
    tool.annotations->readOnlyHint = readOnly;
    return tool;
}

// One text content item of a tool result.
struct Content {
    std::string type = "text";
    std::string text;
    std::optional<protocol::Value> annotations;
    std::optional<protocol::Value> meta;  // `_meta`

    static constexpr auto jsonFields = std::tuple{
        protocol::field("type", &Content::type),
        protocol::field("text", &Content::text),
        protocol::field("annotations", &Content::annotations),
        protocol::field("_meta", &Content::meta),
    };
};

// The result of a tool call. A result with `resultType` "input_required", or
// with input requests or a request state, asks the client for input and is
// repeated by it with `inputResponses` (protocol version 2026-07-28); it is
// sent without content. Any other result is sent with its content list (even
// an empty one); `isError` only when true.
struct CallToolResult {
    std::vector<Content> content;
    // Any JSON value; a protocol::Raw is written as its text (compacted).
    std::optional<protocol::Value> structuredContent;
    bool isError = false;
    std::optional<protocol::Value> meta;  // `_meta`
    std::optional<std::string> resultType;
    std::optional<protocol::Value> inputRequests;
    std::optional<std::string> requestState;

    // Whether this result asks for input instead of completing the call.
    bool inputRequired() const {
        return resultType ? *resultType == "input_required" : inputRequests.has_value() || requestState.has_value();
    }

    static constexpr auto jsonFields = std::tuple{
        protocol::field("content", &CallToolResult::content),
        protocol::field("structuredContent", &CallToolResult::structuredContent),
        protocol::field("isError", &CallToolResult::isError, protocol::kOmitEmpty),
        protocol::field("_meta", &CallToolResult::meta),
        protocol::field("resultType", &CallToolResult::resultType),
        protocol::field("inputRequests", &CallToolResult::inputRequests),
        protocol::field("requestState", &CallToolResult::requestState),
    };
};

// The parameters of one `tools/call`, as the client sent them.
struct CallToolRequest {
    std::string name;
    // The exact JSON text of `arguments`; absent when the client sent none
    // (an explicit null is present as "null").
    std::optional<std::string> arguments;
    std::optional<protocol::Value> meta;  // `_meta`
    // The answers of a repeated call (protocol version 2026-07-28).
    std::optional<protocol::Value> inputResponses;
    std::optional<std::string> requestState;
};

// A static resource: listed by `resources/list`, its text served by `resources/read`.
struct Resource {
    std::string uri;
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> mimeType;
    std::optional<protocol::Value> meta;  // `_meta`, both listed and read
    std::string text;
};

// The capabilities a client declared: at initialize, or per request in `_meta`
// under protocol version 2026-07-28.
class ClientCapabilities {
public:
    ClientCapabilities() = default;
    explicit ClientCapabilities(protocol::Value declared) : value_(std::move(declared)) {}

    // The capabilities object as sent; null when none was declared.
    const protocol::Value& value() const { return value_; }
    // Whether an elicitation capability was declared at all.
    bool elicitation() const;
    // Form mode: declared, or implied by an elicitation capability naming no mode.
    bool formElicitation() const;
    // URL mode: declared explicitly.
    bool urlElicitation() const;
    // The member `name` of `extensions`, or nullptr.
    const protocol::Value* extension(std::string_view name) const;
    bool hasExtension(std::string_view name) const { return extension(name) != nullptr; }

private:
    protocol::Value value_;
};

}  // namespace nimbra::mcp
