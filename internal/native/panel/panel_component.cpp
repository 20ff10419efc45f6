// The page resource, the panel tools' app metadata, the component result and
// the reading tools' schema.
#include "native/panel/panel_component.h"

#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kShownText = "澄屿 · 履历";
constexpr std::string_view kUnreadableText = "本机内容暂时无法读取。";

// [a-z0-9_-]{1,100}
bool plainCode(std::string_view code) {
    if (code.empty() || code.size() > 100) return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    return true;
}

const Value* present(const Value& data, std::string_view key) {
    const Value* v = data.find(key);
    return v != nullptr && !v->isNull() ? v : nullptr;
}

}  // namespace

Value interactionPageMeta() {
    OrderedObject csp;
    csp.set("connectDomains", Array{});
    csp.set("resourceDomains", Array{});
    csp.set("frameDomains", Array{});
    OrderedObject ui;
    ui.set("csp", std::move(csp));
    ui.set("prefersBorder", true);
    OrderedObject meta;
    meta.set("ui", std::move(ui));
    return meta;
}

Value interactionToolMeta(std::string_view uri, bool appOnly) {
    OrderedObject ui;
    ui.set("resourceUri", uri);
    if (appOnly) ui.set("visibility", Array{Value("app")});
    OrderedObject meta;
    meta.set("ui", std::move(ui));
    meta.set("ui/resourceUri", uri);
    return meta;
}

Result<void> RegisterInteractionResource(mcp::Server* server, const InteractionArtifact& artifact) {
    if (server == nullptr || !artifact.valid()) return fail("panel_artifact_required", 400);
    return server->addResource(mcp::Resource{.uri = artifact.URI,
                                             .name = "Nimbra compact workspace",
                                             .mimeType = std::string(kInteractionMimeType),
                                             .meta = interactionPageMeta(),
                                             .text = artifact.HTML});
}

mcp::CallToolResult interactionComponent(const Value& data) {
    const Value null;
    OrderedObject shown;
    shown.set("kind", kInteractionPanelKind);
    const Value* owner = data.find("nimbraId");
    shown.set("nimbraId", owner ? *owner : null);
    const Value* error = data.find("error");
    shown.set("error", error ? *error : null);
    shown.set("localOnly", true);
    if (const Value* view = data.find("view")) shown.set("view", *view);

    OrderedObject body;
    body.set("kind", kInteractionPanelKind);
    if (data.isOrdered()) {
        for (const auto& key : data.ordered().insertionOrder()) body.set(key, *data.ordered().find(key));
    } else if (data.isObject()) {
        for (const auto& [key, value] : data.object()) body.set(key, value);
    }
    OrderedObject meta;
    meta.set("nimbraLocalWork", std::move(body));

    mcp::CallToolResult result;
    result.content.push_back(
        mcp::Content{.text = std::string(present(data, "error") ? kUnreadableText : kShownText)});
    result.structuredContent = Value(std::move(shown));
    result.meta = Value(std::move(meta));
    return result;
}

mcp::CallToolResult interactionPanelError(const fault::Error& error) {
    std::string code(error.code());
    if (!plainCode(code)) code = "local_panel_unavailable";
    OrderedObject data;
    data.set("error", code);
    mcp::CallToolResult result = interactionComponent(Value(std::move(data)));
    result.isError = true;
    return result;
}

Result<std::optional<Value>> interactionMap(const Value& value) {
    if (value.isNull()) return std::optional<Value>();
    auto text = TRY(protocol::Encode(value));
    auto decoded = protocol::DecodeOrdered(text);
    if (!decoded || !decoded->isAnyObject()) return fail("invalid_request", 400);
    return std::optional<Value>(std::move(*decoded));
}

Value interactionPanelSchema() {
    OrderedObject view;
    view.set("type", "string");
    view.set("enum", Array{Value("history"), Value("privacy"), Value("archive")});
    view.set("default", "history");
    OrderedObject archive;
    archive.set("type", "string");
    archive.set("pattern", kInteractionUUIDPattern);
    OrderedObject sequence;
    sequence.set("type", "integer");
    sequence.set("minimum", 0);
    sequence.set("maximum", 9007199254740991LL);
    OrderedObject after;
    after.set("type", "string");
    after.set("maxLength", 200);
    OrderedObject properties;
    properties.set("view", std::move(view));
    properties.set("nimbraId", Object{{"type", "string"}});
    properties.set("workId", Object{{"type", "string"}});
    properties.set("archiveSessionId", std::move(archive));
    properties.set("afterSequence", std::move(sequence));
    properties.set("after", std::move(after));
    OrderedObject schema;
    schema.set("type", "object");
    schema.set("additionalProperties", false);
    schema.set("required", Array{});
    schema.set("properties", std::move(properties));
    return schema;
}

}  // namespace nimbra::native
