// Whether the host that called shows MCP Apps components: the selector the
// families with app tools share.
#include "native/tool/tool_families.h"

namespace nimbra::native {

using protocol::Value;

bool nativeCompactUIAdvertised(const mcp::CallContext& call) {
    return nativeCompactUIAdvertised(call.clientCapabilities);
}

bool nativeCompactUIAdvertised(const mcp::ClientCapabilities& capabilities) {
    const Value* ui = capabilities.extension("io.modelcontextprotocol/ui");
    const Value* types = ui ? ui->find("mimeTypes") : nullptr;
    if (types == nullptr || !types->isArray()) return false;
    for (const auto& type : types->array())
        if (type.isString() && type.string() == "text/html;profile=mcp-app") return true;
    return false;
}

}  // namespace nimbra::native
