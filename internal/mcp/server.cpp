// Tool and resource registration, the derived capabilities, and connecting sessions.
#include "mcp/server.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "mcp/wire.h"

namespace nimbra::mcp {

Server::Server(Implementation implementation, ServerOptions options)
    : implementation_(std::move(implementation)), options_(std::move(options)) {}

Server::~Server() = default;

Result<void> Server::addTool(Tool tool, ToolHandler handler) {
    if (sealed_.load()) return failPlain("mcp: tool " + tool.name + " registered after the server started serving");
    if (toolIndex_.contains(tool.name)) return failPlain("mcp: tool " + tool.name + " registered twice");
    if (!handler) return failPlain("mcp: tool " + tool.name + " has no handler");
    auto text = protocol::Encode(tool);
    if (!text) return std::unexpected(fault::Error::wrap("mcp: tool " + tool.name, std::move(text).error()));
    toolIndex_.emplace(tool.name, tools_.size());
    tools_.push_back(std::move(tool));
    handlers_.push_back(std::move(handler));
    toolTexts_.push_back(std::move(*text));
    return {};
}

Result<void> Server::addResource(Resource resource) {
    if (sealed_.load())
        return failPlain("mcp: resource " + resource.uri + " registered after the server started serving");
    if (resourceIndex_.contains(resource.uri)) return failPlain("mcp: resource " + resource.uri + " registered twice");
    wire::ResourceContents probe{resource.uri, resource.mimeType, resource.text, resource.meta};
    if (auto text = protocol::Encode(probe); !text)
        return std::unexpected(fault::Error::wrap("mcp: resource " + resource.uri, std::move(text).error()));
    resourceIndex_.emplace(resource.uri, resources_.size());
    resources_.push_back(std::move(resource));
    return {};
}

void Server::seal() {
    std::call_once(sealOnce_, [&] {
        protocol::Object caps;
        if (!tools_.empty()) {
            protocol::Object tools;
            if (options_.sessionTools) tools.emplace("listChanged", true);
            caps.emplace("tools", std::move(tools));
        }
        if (!resources_.empty()) caps.emplace("resources", protocol::Object{});
        if (options_.capabilities) {
            protocol::Value extra = *options_.capabilities;
            if (extra.isRaw()) {
                auto parsed = protocol::Parse(extra.raw().text);
                if (parsed) extra = std::move(*parsed);
            }
            if (extra.isObject()) {
                for (auto& [k, v] : extra.object()) caps.insert_or_assign(k, v);
            } else if (extra.isOrdered()) {
                for (const auto& k : extra.ordered().insertionOrder())
                    caps.insert_or_assign(k, *extra.ordered().find(k));
            } else {
                log("mcp: server capabilities are not an object; ignored");
            }
        }
        capabilities_ = protocol::Value(std::move(caps));

        auto info = protocol::ToValue(implementation_);
        serverInfo_ = info ? std::move(*info) : protocol::Value();
        serverInfoMeta_ = protocol::Value(protocol::Object{{std::string(wire::kServerInfoKey), serverInfo_}});

        // Tools never change once serving starts, so both forms of the list are made once.
        wire::ToolsList list;
        list.tools.reserve(toolTexts_.size());
        for (const auto& text : toolTexts_) list.tools.emplace_back(protocol::Raw{text});
        toolsListLegacy_ = protocol::Encode(list).value_or("{\"tools\":[]}");
        wire::stampModern(list, serverInfoMeta_, true);
        toolsListModern_ = protocol::Encode(list).value_or("{\"tools\":[]}");
        sealed_.store(true);
    });
}

std::shared_ptr<const std::string> Server::toolsListOf(const std::vector<bool>& listed, bool modern) const {
    if (std::all_of(listed.begin(), listed.end(), [](bool b) { return b; }) && listed.size() == toolTexts_.size())
        // The sealed texts live as long as the server: no copy is made.
        return std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(),
                                                  modern ? &toolsListModern_ : &toolsListLegacy_);
    std::lock_guard lock(viewsMu_);
    auto key = std::make_pair(listed, modern);
    if (auto it = views_.find(key); it != views_.end()) return it->second;
    // Lists of enabled families vary by session; a bounded number is kept.
    if (views_.size() >= 64) views_.clear();
    wire::ToolsList list;
    for (std::size_t i = 0; i < toolTexts_.size(); ++i)
        if (i < listed.size() && listed[i]) list.tools.emplace_back(protocol::Raw{toolTexts_[i]});
    // Kept privately and for no time, as every list: it is this session's.
    if (modern) wire::stampModern(list, serverInfoMeta_, true);
    auto text = std::make_shared<const std::string>(protocol::Encode(list).value_or("{\"tools\":[]}"));
    views_.emplace(std::move(key), text);
    return text;
}

std::optional<std::size_t> Server::toolIndex(std::string_view name) const {
    auto it = toolIndex_.find(std::string(name));
    if (it == toolIndex_.end()) return std::nullopt;
    return it->second;
}

Result<CallToolResult> Server::callTool(CallContext& call, CallToolRequest& request) {
    auto index = toolIndex(request.name);
    if (!index) return failPlain("mcp: unknown tool " + request.name);
    return handlers_[*index](call, request);
}

void Server::log(std::string_view text) const {
    if (options_.log) {
        options_.log(text);
        return;
    }
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::unique_ptr<Session> Server::connect(Stream& stream, SessionOptions options) {
    seal();
    return Session::start(*this, stream, std::move(options));
}

Result<void> Server::serve(Stream& stream, const Context& ctx, SessionOptions options) {
    options.context = ctx;
    seal();
    return Session::serve(*this, stream, std::move(options));
}

}  // namespace nimbra::mcp
