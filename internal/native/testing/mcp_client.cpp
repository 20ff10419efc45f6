// A minimal line-based MCP client over an in-memory pipe, for tests of tool servers.
#include "native/testing/mcp_client.h"

#include <stdexcept>

namespace nimbra::native::testing {

TestClient::TestClient(mcp::Server& server, std::string version, std::string capabilities, std::string clientInfo)
    : version_(std::move(version)), capabilities_(std::move(capabilities)), modern_(mcp::isModernVersion(version_)) {
    auto [a, b] = mcp::memoryPipe();
    client_ = std::move(a);
    serverEnd_ = std::move(b);
    session_ = server.connect(*serverEnd_);
    reader_ = std::make_unique<mcp::LineReader>(*client_);
    if (modern_) return;
    request("initialize", R"({"protocolVersion":")" + version_ + R"(","capabilities":)" + capabilities_ +
                              R"(,"clientInfo":)" + clientInfo + "}");
    (void)client_->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
}

TestClient::~TestClient() {
    client_->closeWrite();
    if (session_) (void)session_->wait();
}

void TestClient::answer(const protocol::Value& message) {
    const protocol::Value* id = message.find("id");
    const std::string* method = message.findString("method");
    const protocol::Value* params = message.find("params");
    protocol::Value members;
    if (handler_) {
        members = handler_(*method, params ? *params : protocol::Value());
    } else {
        members = protocol::Object{{"error", protocol::Object{{"code", -32601}, {"message", "Method not found"}}}};
    }
    protocol::Object response = members.isObject() ? members.object() : protocol::Object{};
    response["jsonrpc"] = "2.0";
    response["id"] = *id;
    auto line = protocol::Encode(protocol::Value(std::move(response)));
    if (!line || !client_->write(*line + "\n")) throw std::runtime_error("write failed");
}

protocol::Value TestClient::request(const std::string& method, const std::string& paramsJson) {
    int id = nextId_++;
    std::string params = paramsJson;
    if (modern_) {
        auto parsed = protocol::Parse(paramsJson);
        auto caps = protocol::Parse(capabilities_);
        if (!parsed || !parsed->isObject() || !caps) throw std::runtime_error("bad params: " + paramsJson);
        parsed->object()["_meta"] = protocol::Object{
            {"io.modelcontextprotocol/protocolVersion", version_},
            {"io.modelcontextprotocol/clientCapabilities", *caps},
        };
        params = protocol::Encode(*parsed).value();
    }
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
                       params + "}\n";
    if (!client_->write(line)) throw std::runtime_error("write failed");
    for (;;) {
        auto next = reader_->next();
        if (!next || next->kind != mcp::LineReader::Line::Kind::Text) throw std::runtime_error("session ended");
        auto message = protocol::Parse(next->text);
        if (!message) throw std::runtime_error("bad line: " + next->text);
        const protocol::Value* got = message->find("id");
        if (!got && message->findString("method")) {
            notifications_.push_back(*message->findString("method"));
            continue;
        }
        if (got && message->findString("method")) {
            answer(*message);
            continue;
        }
        if (got && got->isNumber() && got->number().text == std::to_string(id)) return *message;
        // A request the server could not read is answered without its id;
        // it can only be the one this client is waiting for.
        if (got && got->isNull() && message->find("error")) return *message;
    }
}

protocol::Value TestClient::call(const std::string& tool, const char* argumentsJson) {
    return call(tool, argumentsJson, protocol::Object{});
}

protocol::Value TestClient::call(const std::string& tool, const char* argumentsJson, const protocol::Object& extra) {
    std::string params = R"({"name":")" + tool + "\"";
    if (argumentsJson) params += std::string(R"(,"arguments":)") + argumentsJson;
    for (const auto& [name, value] : extra) {
        std::string member;
        protocol::appendQuoted(member, name);
        params += "," + member + ":" + protocol::Encode(value).value();
    }
    params += "}";
    auto response = request("tools/call", params);
    const protocol::Value* result = response.find("result");
    return result ? *result : response;
}

protocol::Value TestClient::listTools() {
    auto response = request("tools/list", "{}");
    return *response.find("result");
}

}  // namespace nimbra::native::testing
