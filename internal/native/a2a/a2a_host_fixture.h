// A fixture for the A2A host in process: a real runtime and the service
// double for the source, Case and Builder reads, a peer answering through the
// Post hook, cards through the GetCard hook, and the A2A tools driven by a
// client that answers the person's choice.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_material.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/remote/remote_double_fixture.h"
#include "protocol/ordered.h"

namespace nimbra::native::testing {


using protocol::Array;
using protocol::Object;
using protocol::Value;

inline constexpr const char* kForm = R"({"elicitation":{"form":{}}})";
inline const std::string kTask = "3f2b8c1e-5d4a-4b6c-9e8f-1a2b3c4d5e6f";
inline const std::string kCase = "6b1f0c2d-3e4a-4c5b-8d6e-7f8091a2b3c4";
inline const std::string kAttempt = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline const std::string kCaseTask = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

inline std::string peerSection() {
    const std::string card =
        R"({"supportedInterfaces":[{"url":"https://peer.example/","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
    const std::string hash = a2aHash(*protocol::EncodeJSValue(*protocol::DecodeOrdered(card)));
    return R"({"peers":[{"id":"peer","endpoint":"https://peer.example","peerPrincipal":"Peer Inc","agentCard":)" +
           card + R"(,"cardHash":")" + hash + R"(","trustExpiresAt":9007199254740991}]})";
}

// A peer keeping its Tasks; a fault shapes the next call's answer.
struct FakePeer {
    std::mutex mu;
    std::vector<Value> calls;               // the params of every call, with "method"
    std::map<std::string, Value> tasks;     // by id
    std::string fault;                      // "", "drop" (act, then fail), "down", "wait", "error"
    std::atomic<bool> waiting{false};
    std::function<void()> onCall;           // runs before the answer
    int next = 0;

    Result<std::string> post(const Context& ctx, const std::string& body) {
        auto request = protocol::Parse(body);
        if (onCall) onCall();
        std::unique_lock lock(mu);
        const std::string method = *request->findString("method");
        Value params = *request->find("params");
        Object logged = a2aObject(params)->object();
        logged["method"] = method;
        calls.push_back(Value(logged));
        const std::string how = std::exchange(fault, "");
        if (how == "down") return failPlain("connection refused");
        if (how == "wait") {
            lock.unlock();
            waiting = true;
            while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return failPlain("cut off");
        }
        if (how == "error") return std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"x"}})");
        Value result;
        if (method == "SendMessage") {
            Value message = *a2aObject(*params.find("message"));
            const std::string* taskId = message.findString("taskId");
            const std::string id = taskId ? *taskId : "peer-task-" + std::to_string(++next);
            Value& task = tasks[id];
            if (!task.isObject())
                task = Value(Object{{"id", Value(id)}, {"contextId", Value("ctx-" + id)}, {"history", Value(Array{})}});
            task.object()["history"].array().push_back(message);
            task.object()["status"] = Value(Object{{"state", Value("TASK_STATE_WORKING")}});
            result = Value(Object{{"task", task}});
        } else {
            auto found = tasks.find(*params.findString("id"));
            if (found == tasks.end())
                return std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"x"}})");
            if (method == "CancelTask")
                found->second.object()["status"] = Value(Object{{"state", Value("TASK_STATE_CANCELED")}});
            result = found->second;
        }
        if (how == "drop") return failPlain("answer lost");
        return *protocol::Encode(Value(Object{{"jsonrpc", Value("2.0")}, {"id", Value(1)}, {"result", result}}));
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
};

class A2aHostFixture : public RemoteFamilyFixture {
protected:
    A2aHostFixture()
        : RemoteFamilyFixture(
              [this](mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
                  A2aOptions options;
                  options.Post = [this](const Context& ctx, const std::string&, const std::string& body,
                                        const std::string&) { return peer_.post(ctx, body); };
                  options.Now = [this] { return base_ + shift_.load(); };
                  options.GetCard = [this](const Context&, std::string_view url, std::size_t, std::chrono::milliseconds)
                      -> Result<std::string> {
                      cardReads_.emplace_back(url);
                      if (card_.empty()) return failPlain("card unavailable");
                      return card_;
                  };
                  host_ = *NewNativeA2a(runtime, *protocol::DecodeOrdered(peerSection()), options);
                  registerNativeA2aTools(server, tools, host_);
                  WorkerToolOptions work;
                  work.ComponentOnly = [this](const mcp::CallContext&) { return componentOnly_.load(); };
                  workStop_ = registerNativeA2aWorkTools(server, tools, host_, work);
              },
              {"/v2/", "/v1/"}, RemoteFamilyOptions{.toolRuntime = true, .capabilities = kForm}) {}

    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (!ready()) return;
        client_->onRequest([this](const std::string&, const Value&) {
            Object answer{{"action", Value(choice_)}};
            if (choice_ == "accept") answer["content"] = Value(Object{{"confirm", Value(true)}});
            return Value(Object{{"result", Value(std::move(answer))}});
        });
        seedTask(3);
    }
    void TearDown() override {
        if (workStop_) workStop_();
        if (host_) host_->Close();
        RemoteFamilyFixture::TearDown();
    }

    void seed(std::string_view method, const std::string& path, const Value& json) {
        double_->control("/control/answer", R"({"method":")" + std::string(method) + R"(","path":")" + path +
                                                R"(","status":200,"json":)" + *protocol::Encode(json) + "}");
    }
    void seedTask(int version, int schema = 2) {
        seed("GET", "/v2/tasks/" + kTask,
             Value(Object{{"taskId", Value(kTask)}, {"schemaVersion", Value(schema)}, {"version", Value(version)},
                          {"request", Value(Object{{"title", Value("Translate")}})}}));
    }

    // A tool call; the structured content, with "error" for a failure.
    Value call(const char* tool, const Value& arguments) {
        Value result = client_->call(tool, protocol::Encode(arguments)->c_str());
        const Value* content = result.find("structuredContent");
        return content ? *content : result;
    }
    Value prepareTask(const std::string& text) {
        return call("nimbra_a2a_prepare",
                    Value(Object{{"peerId", Value("peer")}, {"action", Value("send")}, {"text", Value(text)},
                                 {"source", Value(Object{{"kind", Value("task")}, {"taskId", Value(kTask)}})}}));
    }
    Value execute(const Value& prepared) {
        return call("nimbra_a2a_execute", Value(Object{{"operationId", *prepared.find("operationId")}}));
    }
    // The bytes of the journal's only file; none while there is no journal.
    std::optional<std::string> journalBytes() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().starts_with("a2a-")) {
                std::ifstream in(entry.path(), std::ios::binary);
                return std::string((std::istreambuf_iterator<char>(in)), {});
            }
        return std::nullopt;
    }
    // The journal's only file, read from disk.
    Value journal() {
        const auto bytes = journalBytes();
        return bytes ? *protocol::Parse(*bytes) : Value();
    }
    // What a refusal must leave as it found: the calls the peer received and
    // the journal's bytes.
    struct Untouched {
        std::size_t calls;
        std::optional<std::string> journal;
    };
    Untouched untouched() { return {peer_.count(), journalBytes()}; }
    void expectUntouched(const Untouched& before, const std::string& what) {
        EXPECT_EQ(peer_.count(), before.calls) << what << ": the peer was called";
        EXPECT_EQ(journalBytes(), before.journal) << what << ": the journal changed";
    }
    Value association(std::size_t i = 0) { return journal().find("links")->array().at(i); }
    std::string error(const Value& content) {
        const std::string* code = content.findString("error");
        return code ? *code : "";
    }

    FakePeer peer_;
    std::shared_ptr<NativeA2a> host_;
    std::function<void()> workStop_;           // closes the work tools' front
    std::atomic<bool> componentOnly_{false};  // whether the host shows the work tools' component
    const std::chrono::system_clock::time_point base_ =
        std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::atomic<std::chrono::milliseconds> shift_{std::chrono::milliseconds(0)};
    std::string choice_ = "accept";
    std::string card_;                    // the card every card read answers
    std::vector<std::string> cardReads_;  // the URLs read
};

}  // namespace nimbra::native::testing
