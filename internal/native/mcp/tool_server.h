// A tool server: one MCP server with the fixed tool table of one profile.
#pragma once

#include <functional>
#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/store/store.h"

namespace nimbra::native {

// The build version both kinds of server report (a development build of 0.3.0).
inline constexpr std::string_view kBuildVersion = "0.3.0-dev";

inline constexpr std::string_view kLocalServerName = "nimbra-integration-mcp";
inline constexpr std::string_view kFullServerName = "nimbra-native-v2";

class ToolServer {
public:
    ~ToolServer() { Close(); }
    ToolServer(const ToolServer&) = delete;
    ToolServer& operator=(const ToolServer&) = delete;

    mcp::Server& server() { return *server_; }
    toolRuntime& tools() { return *tools_; }
    // Person interactions open in this server.
    int64_t PendingInteractions() { return pendingInteractions(tools_.get()); }
    // Stops the stateful families, then the review page. Safe to call twice.
    void Close();

private:
    friend Result<std::unique_ptr<ToolServer>> newLocalToolServer(Store store);
    ToolServer() = default;

    std::unique_ptr<mcp::Server> server_;
    std::shared_ptr<toolRuntime> tools_;
    std::function<void()> closeServices_;
    bool closed_ = false;
};

// The local-only server on a data directory: local history, material, archive,
// initialization and integration tools. Fails only when the random source does.
Result<std::unique_ptr<ToolServer>> newLocalToolServer(Store store);

// Registers the four local tools shared by both kinds of server, in order:
// nimbra_local_work_list, nimbra_local_work_get, nimbra_local_archive_settings,
// nimbra_local_archive_configure.
void registerLocalTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools);

}  // namespace nimbra::native
