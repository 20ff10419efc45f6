// The register functions of families whose tools this build does not carry:
// they register nothing and keep only what the assembly and the runtime rely
// on (the components with their stops, the selectors, the artifact checks).
#include "native/mcp/tool_families.h"

#include "native/device/device_handoff_tools.h"

namespace nimbra::native {

using protocol::Value;

bool nativeCompactUIAdvertised(const mcp::CallContext& call) {
    const Value* ui = call.clientCapabilities.extension("io.modelcontextprotocol/ui");
    const Value* types = ui ? ui->find("mimeTypes") : nullptr;
    if (types == nullptr || !types->isArray()) return false;
    for (const auto& type : types->array())
        if (type.isString() && type.string() == "text/html;profile=mcp-app") return true;
    return false;
}

stopFunction registerNativeA2aWorkTools(mcp::Server&, std::shared_ptr<toolRuntime>, std::shared_ptr<NativeA2a>,
                                        const WorkerToolOptions&) {
    return {};
}

}  // namespace nimbra::native
