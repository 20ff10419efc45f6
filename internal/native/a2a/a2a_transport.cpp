// The A2A JSON-RPC call and its default HTTPS transport.
#include "native/a2a/a2a_transport.h"

#include <chrono>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_projection.h"
#include "native/connection/connection_http.h"
#include "native/publicfetch/public_fetch.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kPeerErrorKind = "a2a_peer_error";
constexpr std::chrono::seconds kExchangeTime{30};

std::string reasonOf(const Value* code) {
    if (code == nullptr) return "INTERNAL_ERROR";
    auto [n, ok] = a2aSafeInteger(*code);
    if (!ok) return "INTERNAL_ERROR";
    switch (n) {
        case -32001: return "TASK_NOT_FOUND";
        case -32002: return "TASK_NOT_CANCELABLE";
        case -32003: return "PUSH_NOTIFICATION_NOT_SUPPORTED";
        case -32004: return "UNSUPPORTED_OPERATION";
        case -32005: return "CONTENT_TYPE_NOT_SUPPORTED";
        case -32006: return "INVALID_AGENT_RESPONSE";
        case -32007: return "EXTENDED_AGENT_CARD_NOT_CONFIGURED";
        case -32008: return "EXTENSION_SUPPORT_REQUIRED";
        case -32009: return "VERSION_NOT_SUPPORTED";
        case -32600:
        case -32601:
        case -32602:
        case -32700: return "INVALID_PARAMS";
        default: return "INTERNAL_ERROR";
    }
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

fault::Error a2aPeerError(std::string reason) {
    return fault::Error::plain("A2A peer error: " + reason).tagged(std::string(kPeerErrorKind), reason);
}

std::optional<std::string> a2aPeerErrorReason(const fault::Error& error) {
    const fault::Error* found = error.find(kPeerErrorKind);
    if (found == nullptr) return std::nullopt;
    return found->detail();
}

Value a2aTaskWire(const Value& value) {
    Value task = a2aProjection("task", value);
    if (!task.ordered().contains("id")) task.ordered().set("id", std::string());
    return task;
}

Result<Value> a2aRPC(const Context& ctx, const A2aPost& post, const std::string& endpoint,
                     const std::string& credential, std::string_view method, const Value& params) {
    if (method != "SendMessage" && method != "GetTask" && method != "CancelTask")
        return a2aFail("unsupported peer method");
    protocol::OrderedObject envelope;
    envelope.set("jsonrpc", "2.0");
    envelope.set("method", std::string(method));
    envelope.set("params", params);
    envelope.set("id", 1);
    auto body = protocol::EncodeJSValue(Value(std::move(envelope)));
    if (!body || body->size() > kA2aRequestLimit) return a2aFail("encoded request limit exceeded");

    const std::string reply = TRY(post ? post(ctx, endpoint, *body, credential)
                                       : a2aPostPublic(ctx, endpoint, *body, credential));
    if (reply.size() > kA2aReplyLimit || !protocol::ValidUtf8(reply)) return a2aFail("invalid peer response");
    auto decoded = protocol::DecodeOrdered(reply);
    if (!decoded) return a2aFail("invalid peer JSON");
    if (!decoded->isOrdered()) return a2aFail("invalid peer response");
    const Value& answer = *decoded;
    if (const Value* error = answer.find("error"); error != nullptr && error->isAnyObject())
        return std::unexpected(a2aPeerError(reasonOf(error->find("code"))));
    const Value* id = answer.find("id");
    if (id == nullptr || !id->isNumber() || id->number().text != "1") return a2aFail("peer response ID mismatch");

    const Value* result = answer.find("result");
    if (method == "SendMessage") {
        const Value* task = result != nullptr && result->isAnyObject() ? result->find("task") : nullptr;
        const Value* message = result != nullptr && result->isAnyObject() ? result->find("message") : nullptr;
        if (task != nullptr && !task->isNull()) return a2aTaskWire(*task);
        if (message != nullptr && !message->isNull()) return a2aProjection("message", *message);
        return a2aFail("missing response payload");
    }
    if (result == nullptr || !result->isAnyObject()) return a2aFail("missing peer task");
    return a2aTaskWire(*result);
}

Result<std::string> a2aPostPublic(const Context& ctx, const std::string& endpoint, const std::string& body,
                                  const std::string& credential) {
    if (!publicfetch::ValidURL(endpoint) || body.size() > kA2aRequestLimit || !protocol::Valid(body) ||
        (!credential.empty() && !a2aCredentialValid(credential)))
        return a2aFail("invalid peer request");
    const auto deadline = std::chrono::steady_clock::now() + kExchangeTime;
    auto connectTo = publicfetch::PinnedConnectTo(ctx, endpoint, deadline);
    if (!connectTo)
        return a2aFail(connectTo.error() == publicfetch::PinFailure::unavailable ? "peer DNS unavailable"
                                                                                 : "unsafe peer DNS result");
    auto client = TRY(publicfetch::OneRequestClient(kExchangeTime));
    HTTPRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {"Content-Type: application/json", "Accept: application/json",
                       "User-Agent: Nimbra-Official/0.1", "A2A-Version: 1.0"};
    if (!credential.empty()) request.headers.push_back("Authorization: Bearer " + credential);
    request.body = body;
    request.limit = kA2aReplyLimit;
    request.connectTo = *connectTo;
    auto answer = exchange(client, ctx, deadline, request);
    if (!answer) {
        if (answer.error() == HTTPFailure::tooLarge || answer.error() == HTTPFailure::unreadable)
            return a2aFail("invalid peer response body");
        return a2aFail("peer request failed; outcome may be unknown");
    }
    const std::string type = lowered(answer->contentType);
    if (answer->status != 200 || (type != "application/json" && !type.starts_with("application/json;")) ||
        !answer->contentEncoding.empty())
        return a2aFail("invalid peer response");
    std::string reply = std::move(answer->body);
    if (reply.size() > kA2aReplyLimit || !protocol::ValidUtf8(reply)) return a2aFail("invalid peer response body");
    if (reply.starts_with("\xEF\xBB\xBF")) reply.erase(0, 3);
    if (!protocol::Valid(reply)) return a2aFail("invalid peer JSON");
    return reply;
}

}  // namespace nimbra::native
