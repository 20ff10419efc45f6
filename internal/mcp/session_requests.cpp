// The requests a session serves: the handshake, the era each request is served
// under, and the tool, resource and discovery lists.
#include <algorithm>

#include "mcp/session_impl.h"

namespace nimbra::mcp {

namespace {

std::vector<std::string> handshakeVersions() {
    std::vector<std::string> out;
    for (const auto& v : supportedProtocolVersions())
        if (isHandshakeVersion(v)) out.push_back(v);
    return out;
}

}  // namespace

bool Session::Impl::knownMethod(std::string_view m, bool resources) {
    if (m == "initialize" || m == "ping" || m == "server/discover" || m == "tools/list" || m == "tools/call")
        return true;
    return resources && (m == "resources/list" || m == "resources/templates/list" || m == "resources/read");
}

void Session::Impl::handleRequest(Incoming& in, const protocol::Value& msg, std::string_view line) {
    if (!knownMethod(in.method, !server.resources_.empty())) {
        replyError(in, wire::kMethodNotFound, "Method not found: " + in.method);
        return;
    }
    in.params = msg.find("params");
    if (in.params != nullptr && in.params->isNull()) in.params = nullptr;
    if (in.params != nullptr && !in.params->isAnyObject()) {
        replyError(in, wire::kInvalidParams, "Invalid params: params must be an object");
        return;
    }
    if (!settleEra(in)) return;

    const std::string& m = in.method;
    if (m == "initialize") return initialize(in);
    if (m == "ping") {
        wire::EmptyResult r;
        return replyRecord(in, r, false);
    }
    if (m == "server/discover") {
        wire::DiscoverResult r{
            supportedProtocolVersions(), server.capabilities_, server.options_.instructions, 0, "private", "complete",
            server.serverInfoMeta_};
        return replyRecord(in, r, false);
    }
    if (m == "tools/list") {
        if (in.params != nullptr && in.params->find("cursor") != nullptr) {
            replyError(in, wire::kInvalidParams, "Invalid params: unknown cursor");
            return;
        }
        if (!server.options_.sessionTools) return reply(in, in.modern ? server.toolsListModern_ : server.toolsListLegacy_);
        std::vector<bool> shown;
        {
            std::lock_guard lock(listedMu);
            shown = listedLocked();
        }
        auto text = server.toolsListOf(shown, in.modern);
        return reply(in, *text);
    }
    if (m == "tools/call") return startCall(in, line);
    if (m == "resources/list") {
        wire::ResourcesList r;
        for (const auto& res : server.resources_)
            r.resources.push_back({res.uri, res.name, res.title, res.description, res.mimeType, res.meta});
        return replyRecord(in, r, true);
    }
    if (m == "resources/templates/list") {
        wire::TemplatesList r;
        return replyRecord(in, r, true);
    }
    if (m == "resources/read") return readResource(in);
}

bool Session::Impl::settleEra(Incoming& in) {
    const protocol::Value* meta = in.params != nullptr ? in.params->find("_meta") : nullptr;
    const protocol::Value* named =
        meta != nullptr && meta->isAnyObject() ? meta->find(wire::kProtocolVersionKey) : nullptr;
    if (named != nullptr) {
        if (!named->isString()) {
            replyError(in, wire::kInvalidParams, "Invalid params: the _meta protocol version is not a string");
            return false;
        }
        const std::string& v = named->string();
        const auto& all = supportedProtocolVersions();
        if (!isModernVersion(v) || std::find(all.begin(), all.end(), v) == all.end()) {
            replyError(in, wire::kUnsupportedProtocolVersion, "Unsupported protocol version: " + v,
                       recordValue(wire::UnsupportedVersion{all, v}));
            return false;
        }
        const protocol::Value* caps = meta->find(wire::kClientCapabilitiesKey);
        in.modern = true;
        in.version = v;
        in.capabilities = ClientCapabilities(caps != nullptr ? *caps : protocol::Value());
        std::lock_guard lock(stateMu);
        // What initialize negotiated stays the session's: the request's
        // own `_meta` governs that request only.
        if (initialized) return true;
        modern = true;
        version = in.version;
        capabilities = in.capabilities;
        if (const protocol::Value* info = meta->find(wire::kClientInfoKey)) clientInfo = *info;
        return true;
    }
    if (in.method == "server/discover") {
        replyError(in, wire::kInvalidParams, "Invalid params: server/discover needs the protocol version in _meta");
        return false;
    }
    std::lock_guard lock(stateMu);
    if (!initialized && in.method != "initialize" && in.method != "ping") {
        replyError(in, wire::kInvalidRequest, "Invalid Request: " + in.method + " before initialize");
        return false;
    }
    in.version = version;
    in.capabilities = capabilities;
    return true;
}

void Session::Impl::initialize(const Incoming& in) {
    const protocol::Value* requested = in.params != nullptr ? in.params->find("protocolVersion") : nullptr;
    if (requested == nullptr || !requested->isString()) {
        replyError(in, wire::kInvalidParams, "Invalid params: protocolVersion must be a string");
        return;
    }
    const std::string& asked = requested->string();
    std::string chosen;
    if (isHandshakeVersion(asked)) {
        chosen = asked;
    } else if (isVersionText(asked)) {
        // A version this server does not know: it offers its newest, and
        // the client decides whether it can speak that.
        chosen = std::string(kLatestHandshakeVersion);
    } else {
        replyError(in, wire::kInvalidParams, "Unsupported protocol version",
                   recordValue(wire::UnsupportedVersion{handshakeVersions(), asked}));
        return;
    }
    const protocol::Value* caps = in.params->find("capabilities");
    const protocol::Value* info = in.params->find("clientInfo");
    {
        std::lock_guard lock(stateMu);
        initialized = true;
        modern = false;
        version = chosen;
        capabilities = ClientCapabilities(caps != nullptr ? *caps : protocol::Value());
        clientInfo = info != nullptr ? *info : protocol::Value();
    }
    wire::InitializeResult r{chosen, server.capabilities_, server.implementation_, server.options_.instructions};
    auto text = protocol::Encode(r);
    if (!text) return replyError(in, wire::kInternalError, "Internal error: " + text.error().text());
    reply(in, *text);
}

void Session::Impl::readResource(const Incoming& in) {
    const std::string* uri = in.params != nullptr ? in.params->findString("uri") : nullptr;
    if (uri == nullptr) {
        replyError(in, wire::kInvalidParams, "Invalid params: uri must be a string");
        return;
    }
    auto it = server.resourceIndex_.find(*uri);
    if (it == server.resourceIndex_.end()) {
        replyError(in, wire::kInvalidParams, "Resource not found: " + *uri,
                   protocol::Value(protocol::Object{{"uri", *uri}}));
        return;
    }
    const Resource& res = server.resources_[it->second];
    wire::ReadResult r;
    r.contents.push_back({res.uri, res.mimeType, res.text, res.meta});
    replyRecord(in, r, true);
}

}  // namespace nimbra::mcp
