// Reading what the client sends: single messages, batches, notifications and
// the client's answers to the session's own requests.
#include <algorithm>

#include "mcp/request_id.h"
#include "mcp/session_impl.h"

namespace nimbra::mcp {

namespace {

bool isBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

Session::Impl::Classified Session::Impl::classify(const protocol::Value& msg, std::string_view text) {
    Classified c;
    c.id = msg.find("id");
    c.method = msg.find("method");
    c.idValid = c.id != nullptr && (c.id->isString() || c.id->isNumber());
    if (c.idValid) {
        // Answers carry the id exactly as the client wrote it: a client
        // may match them by their text.
        c.idText = rawMember(text, "id", *c.id);
        c.idKey = requestIdKey(c.idText);
    }
    if (c.method != nullptr && c.method->isString()) {
        c.kind = c.id != nullptr ? Kind::Request : Kind::Notification;
    } else if (c.method == nullptr && c.id != nullptr &&
               (msg.find("result") != nullptr || msg.find("error") != nullptr)) {
        c.kind = Kind::Response;
    }
    return c;
}

void Session::Impl::handleLine(std::string_view line) {
    MessageEvent ev;
    ev.text = line;
    if (isBlank(line)) {
        if (options.hooks.inbound) options.hooks.inbound(*handle, ev);
        return;
    }
    // A member nested past the reader's depth limit leaves the envelope
    // readable: the request is answered under its own id (the deep value
    // reaches a handler only as text, which its own reading refuses).
    auto parsed = protocol::Parse(line, protocol::ParseOptions{.deepAsRaw = true});
    if (!parsed) {
        if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) return;
        replyError("null", wire::kParseError, "Parse error: " + parsed.error().text());
        return;
    }
    if (parsed->isArray()) {
        ev.kind = Kind::Batch;
        if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) return;
        handleBatch(parsed->array(), line);
        return;
    }
    Classified c = classify(*parsed, line);
    ev.kind = c.kind;
    if (c.kind == Kind::Request || c.kind == Kind::Notification) ev.method = c.method->string();
    ev.id = c.idText;
    if (options.hooks.inbound && !options.hooks.inbound(*handle, ev)) return;
    dispatch(*parsed, line, c, nullptr);
}

void Session::Impl::handleBatch(const protocol::Array& elements, std::string_view line) {
    bool accepted = false;
    {
        std::lock_guard lock(stateMu);
        accepted = initialized && !modern && acceptsBatches(version);
    }
    if (!accepted) {
        replyError("null", wire::kInvalidRequest, "Invalid Request: batches are not supported by this session");
        return;
    }
    if (elements.empty()) {
        replyError("null", wire::kInvalidRequest, "Invalid Request: an empty batch");
        return;
    }
    auto texts = wire::elementTexts(line);
    auto batch = std::make_shared<BatchAnswers>();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const protocol::Value& element = elements[i];
        std::string_view text = i < texts.size() ? texts[i] : std::string_view();
        if (!element.isAnyObject()) {
            replyError("null", wire::kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message", {}, batch);
            continue;
        }
        Classified c = classify(element, text);
        dispatch(element, text, c, batch);
    }
    if (auto whole = batch->seal()) (void)writeLine(std::move(*whole), Kind::Batch, {}, {});
}

void Session::Impl::dispatch(const protocol::Value& msg, std::string_view text, Classified& c, const Batch& batch) {
    std::string_view replyId = c.idValid ? std::string_view(c.idText) : std::string_view("null");
    const std::string* jsonrpc = msg.findString("jsonrpc");
    bool versionOk = jsonrpc != nullptr && *jsonrpc == "2.0";
    switch (c.kind) {
        case Kind::Invalid:
        case Kind::Batch:
            replyError(replyId, wire::kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message", {}, batch);
            return;
        case Kind::Request:
            if (!versionOk) {
                replyError(replyId, wire::kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", {}, batch);
            } else if (!c.idValid) {
                replyError("null", wire::kInvalidRequest, "Invalid Request: id must be a string or a number", {},
                           batch);
            } else if (batch && c.method->string() == "initialize") {
                replyError(replyId, wire::kInvalidRequest, "Invalid Request: initialize cannot be part of a batch", {},
                           batch);
            } else {
                Incoming in{*c.id, std::move(c.idText), std::move(c.idKey), c.method->string(), batch};
                handleRequest(in, msg, text);
            }
            return;
        case Kind::Notification:
            if (versionOk) handleNotification(c.method->string(), msg.find("params"), text);
            return;
        case Kind::Response:
            if (versionOk && c.idValid) handleResponse(c.idKey, c.idText, msg);
            return;
    }
}

void Session::Impl::handleNotification(std::string_view method, const protocol::Value* params, std::string_view text) {
    if (method != "notifications/cancelled" || params == nullptr) return;
    const protocol::Value* requestId = params->find("requestId");
    if (requestId == nullptr) return;
    std::string paramsText = rawMember(text, "params", *params);
    std::string key = requestIdKey(rawMember(paramsText, "requestId", *requestId));
    if (key.empty()) return;
    std::optional<Context> target;
    {
        std::lock_guard lock(callsMu);
        auto it = calls.find(key);
        if (it != calls.end()) target = it->second.ctx;
    }
    if (target) target->cancel();
}

void Session::Impl::handleResponse(const std::string& idKey, const std::string& idText, const protocol::Value& msg) {
    std::shared_ptr<Pending> p;
    {
        std::lock_guard lock(pendingMu);
        auto it = pending.find(idKey);
        if (it != pending.end()) p = it->second;
    }
    if (!p) {
        server.log("mcp: an answer to no open request (id " + idText + ")");
        return;
    }
    if (const protocol::Value* error = msg.find("error")) {
        std::string text = "mcp: the client answered with an error";
        if (const protocol::Value* code = error->find("code"); code != nullptr && code->isNumber())
            text += " " + code->number().text;
        if (const std::string* message = error->findString("message")) text += ": " + *message;
        {
            std::lock_guard lock(p->mu);
            if (p->state == Pending::State::Waiting) p->error = std::move(text);
        }
        p->settle(Pending::State::Failed);
        return;
    }
    {
        std::lock_guard lock(p->mu);
        if (p->state == Pending::State::Waiting) p->result = *msg.find("result");
    }
    p->settle(Pending::State::Answered);
}

}  // namespace nimbra::mcp
