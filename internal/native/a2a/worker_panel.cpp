// Panel objects as tool results.
#include "native/a2a/worker_panel.h"

#include "native/a2a/a2a_codec.h"

namespace nimbra::native {

using protocol::Value;

mcp::CallToolResult workerPanelResult(const Value& data, bool componentOnly) {
    const Value* given = data.find("preview");
    const auto preview = given != nullptr ? a2aObject(*given) : std::nullopt;
    Value presented = data;
    std::optional<Value> meta;
    if (componentOnly && preview) {
        auto copy = a2aClone(data);
        auto previewCopy = a2aClone(*preview);
        if (copy && previewCopy) {
            previewCopy->object().erase("exact");
            previewCopy->object()["exactContentInComponent"] = true;
            copy->object()["preview"] = std::move(*previewCopy);
            presented = std::move(*copy);
            protocol::Object inner;
            inner["preview"] = *given;
            protocol::Object outer;
            outer["nimbraWorker"] = Value(std::move(inner));
            meta = Value(std::move(outer));
        }
    }
    mcp::CallToolResult result;
    auto text = protocol::Encode(presented);
    if (!text) {
        result.isError = true;
        result.content.push_back(mcp::Content{.text = "当前内容暂不可用。"});
        return result;
    }
    result.content.push_back(mcp::Content{.text = std::move(*text)});
    result.structuredContent = std::move(presented);
    result.meta = std::move(meta);
    return result;
}

}  // namespace nimbra::native
