// A minimal line-based MCP client over an in-memory pipe, for tests of tool servers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mcp/server.h"
#include "protocol/json.h"

namespace nimbra::native::testing {

class TestClient {
public:
    // Answers one request the server sends to the client (such as
    // elicitation/create): returns the response members, {"result": ...} or
    // {"error": {...}}.
    using RequestHandler = std::function<protocol::Value(const std::string& method, const protocol::Value& params)>;

    // Connects to the server and completes the initialize handshake. Under a
    // version without handshake (2026-07-28 and later) it sends no initialize
    // and names the version and capabilities in every request's `_meta`.
    // clientInfo is the client's identity as initialize declares it.
    explicit TestClient(mcp::Server& server, std::string version = "2025-06-18", std::string capabilities = "{}",
                        std::string clientInfo = R"({"name":"test","version":"1"})");
    ~TestClient();

    // Sends one request and returns the whole response message. Requests the
    // server sends meanwhile go to the request handler; without one they are
    // answered with "method not found".
    protocol::Value request(const std::string& method, const std::string& paramsJson);
    // tools/call with raw arguments JSON (nullptr: no arguments member); returns the result.
    protocol::Value call(const std::string& tool, const char* argumentsJson);
    // tools/call with further members of the call's params (such as
    // requestState and inputResponses); returns the result.
    protocol::Value call(const std::string& tool, const char* argumentsJson, const protocol::Object& extra);
    protocol::Value listTools();

    void onRequest(RequestHandler handler) { handler_ = std::move(handler); }
    // The methods of the notifications the server sent, in order, each
    // before the response it preceded was read.
    const std::vector<std::string>& notifications() const { return notifications_; }

private:
    void answer(const protocol::Value& message);

    std::unique_ptr<mcp::MemoryStream> client_;
    std::unique_ptr<mcp::MemoryStream> serverEnd_;
    std::unique_ptr<mcp::Session> session_;
    std::unique_ptr<mcp::LineReader> reader_;
    std::string version_;
    std::string capabilities_;
    bool modern_ = false;
    RequestHandler handler_;
    int nextId_ = 1;
    std::vector<std::string> notifications_;
};

}  // namespace nimbra::native::testing
