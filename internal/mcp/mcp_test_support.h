// The fixture of the server layer's tests: a server with a session on one end
// of an in-memory pipe and a line-level client on the other.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "mcp/server.h"
#include "mcp/session.h"
#include "protocol/json.h"

namespace nimbra::mcp::testing {

using protocol::Value;

inline const std::string kModernMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{"elicitation":{"form":{}},)"
    R"("extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}},)"
    R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"}})";

inline CallToolResult textResult(std::string text) {
    CallToolResult r;
    r.content.push_back(Content{.text = std::move(text)});
    return r;
}

// A server with a session on one end of a pipe and a line-level client on the
// other. A watchdog ends the client's input if a test waits too long.
class McpTest : public ::testing::Test {
protected:
    McpTest()
        : server_({"nimbra-test", std::nullopt, "0.0.1"},
                  ServerOptions{.instructions = "Be brief.", .log = [](std::string_view) {}}) {}

    ~McpTest() override {
        session_.reset();
        watchdogCtx_.cancel();
        if (watchdog_.joinable()) watchdog_.join();
    }

    void start(SessionOptions options = {}) {
        auto [client, serverEnd] = memoryPipe();
        client_ = std::move(client);
        serverEnd_ = std::move(serverEnd);
        lines_ = std::make_unique<LineReader>(*client_);
        session_ = server_.connect(*serverEnd_, std::move(options));
        watchdog_ = std::thread([this] {
            if (!watchdogCtx_.waitFor(std::chrono::seconds(20))) client_->close();
        });
    }

    void send(std::string_view line) { ASSERT_TRUE(client_->write(std::string(line) + "\n")); }

    std::string recvLine() {
        auto line = lines_->next();
        if (!line || line->kind != LineReader::Line::Kind::Text) {
            ADD_FAILURE() << "no line from the server";
            return "{}";
        }
        return line->text;
    }

    Value recv() {
        std::string text = recvLine();
        auto v = protocol::Parse(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : Value();
    }

    // Sends one request and returns its whole answer.
    Value ask(std::string_view id, std::string_view method, std::string_view params = "") {
        std::string line =
            R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
        if (!params.empty()) line += R"(,"params":)" + std::string(params);
        send(line + "}");
        return recv();
    }

    // Sends one request and returns its answer line as written.
    std::string recvLineFor(std::string_view id, std::string_view method, std::string_view params = "") {
        std::string line =
            R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
        if (!params.empty()) line += R"(,"params":)" + std::string(params);
        send(line + "}");
        return recvLine();
    }

    void initialize(std::string_view version = "2025-06-18", std::string_view caps = R"({"elicitation":{}})") {
        Value r = ask("0", "initialize",
                      R"({"protocolVersion":")" + std::string(version) + R"(","capabilities":)" + std::string(caps) +
                          R"(,"clientInfo":{"name":"c","version":"1"}})");
        ASSERT_NE(r.find("result"), nullptr) << *protocol::Encode(r);
        send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }

    static int errorCode(const Value& r) {
        const Value* e = r.find("error");
        return e && e->find("code") ? std::stoi(e->find("code")->number().text) : 0;
    }
    static std::string errorMessage(const Value& r) {
        const Value* e = r.find("error");
        return e && e->findString("message") ? *e->findString("message") : "";
    }

    Server server_;
    std::unique_ptr<MemoryStream> client_;
    std::unique_ptr<MemoryStream> serverEnd_;
    std::unique_ptr<LineReader> lines_;
    std::unique_ptr<Session> session_;
    Context watchdogCtx_ = Context::background();
    std::thread watchdog_;
};

}  // namespace nimbra::mcp::testing
