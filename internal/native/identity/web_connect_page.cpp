// The website connect bridge's loopback transport: the page and its script,
// the state, message and choice endpoints with their request checks, the
// one-time token and the bridge secret, and the bridge's 180-second life.
#include <chrono>
#include <set>
#include <thread>

#include "identityformat/sign.h"
#include "native/identity/web_connect.h"
#include "native/interaction/interaction_form.h"
#include "native/interaction/loopback_peer.h"
#include "weburl/weburl.h"

namespace nimbra::embedded {
extern const std::string_view webConnectPageTemplate;
extern const std::string_view webConnectPageScript;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kSecretCookie = "nimbra_bridge";

struct webRefusal {
    int status;
    std::string code;
};

// Writes one JSON answer.
void webJSON(BrowserResponse& response, int status, const Value& value) {
    response.status = status;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Content-Type-Options", "nosniff");
    auto text = protocol::Encode(value);
    response.body = text ? std::move(*text) : std::string();
}

void webError(BrowserResponse& response, int status, std::string_view code) {
    webJSON(response, status, Value(protocol::Object{{"error", std::string(code)}}));
}

// Fills the template in one pass: a replacement is never scanned again.
std::string fillTemplate(std::string_view templ, const std::vector<std::pair<std::string_view, std::string>>& slots) {
    std::string out;
    out.reserve(templ.size() + 8192);
    std::size_t at = 0;
    while (at < templ.size()) {
        const auto open = templ.find("{{", at);
        if (open == std::string_view::npos) break;
        bool replaced = false;
        for (const auto& [name, value] : slots) {
            if (templ.substr(open, name.size()) != name) continue;
            out.append(templ.substr(at, open - at));
            out += value;
            at = open + name.size();
            replaced = true;
            break;
        }
        if (!replaced) {
            out.append(templ.substr(at, open + 2 - at));
            at = open + 2;
        }
    }
    out.append(templ.substr(at));
    return out;
}

}  // namespace

std::string webQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return weburl::FormURLEncode(pairs);
}

std::string webDescription(std::string_view target) {
    if (target == "/app/account") return "回到账户中心，继续原来的事情。";
    if (target == "/app/publish") return "继续填写求助。";
    if (target == "/app/bookmarks") return "继续查看自己的收藏。";
    if (target == "/app/account?section=access") return "回到账户中心，继续接入自己的 AI。";
    if (target == "/app/settings/identity?section=account") return "查看当前澄屿身份与官方账户的关联。";
    if (target.starts_with("/app/search?")) {
        std::string q;
        std::string_view query = target.substr(target.find('?') + 1);
        while (!query.empty()) {
            const auto amp = query.find('&');
            std::string_view part = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            const auto eq = part.find('=');
            auto name = unescapeForm(part.substr(0, eq));
            auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
            if (!name || !value || *name != "q") continue;
            q = std::move(*value);
            break;
        }
        return "围绕“" + q + "”查找方法，随后返回原求助。";
    }
    if (target.starts_with("/app/tasks/")) return "继续阅读与处理原求助。";
    if (target.starts_with("/app/capsules")) return "阅读与使用方法。";
    if (target.starts_with("/app/rooms/")) return "继续原来的对话。";
    if (target.starts_with("/app/projects/")) return "继续查看原项目。";
    if (target.starts_with("/app/community")) return "继续阅读原来的社区内容。";
    return "继续原来选择的澄屿页面。";
}

std::string webIdentityBridge::URL() const {
    std::lock_guard lock(mu);
    std::string url = origin + "/connect/" + id;
    if (ticket_) url += ticket_->addressQuery();
    return url;
}

Result<std::pair<std::string, std::string>> webIdentityBridge::page() {
    std::lock_guard lock(mu);
    TRY(current(Context::background()));
    const std::set<std::string> requested(scopes.begin(), scopes.end());
    protocol::Array groups;
    if (const Value* all = webConnectDocument().find("scopeGroups"); all != nullptr && all->isArray()) {
        for (const Value& group : all->array()) {
            protocol::Array items;
            if (const Value* listed = group.find("items"); listed != nullptr && listed->isArray())
                for (const Value& item : listed->array())
                    if (const std::string* key = item.findString("key"); key != nullptr && requested.contains(*key))
                        items.push_back(item);
            if (items.empty()) continue;
            groups.push_back(Value(protocol::Object{{"title", *group.find("title")}, {"items", Value(std::move(items))}}));
        }
    }
    const std::string website = context.findString("website") ? *context.findString("website") : std::string();
    const std::string targetUrl =
        website + "/app/settings/identity?" +
        webQuery({{"agentConnect", id}, {"agentBridgeOrigin", origin}, {"agentNavigation", navigationID},
                  {"returnTo", target}});
    protocol::OrderedObject boot;
    boot.set("protocol", Value(kWebProtocol));
    boot.set("version", Value(1));
    boot.set("handoffId", Value(id));
    boot.set("navigationId", Value(navigationID));
    boot.set("website", Value(website));
    boot.set("subjectId", Value(lease.scope.Owner));
    boot.set("endpoint", Value(lease.scope.Endpoint));
    boot.set("expiresAt", Value(static_cast<long long>(expires)));
    boot.set("scopeGroups", Value(std::move(groups)));
    boot.set("targetUrl", Value(targetUrl));
    const std::string encoded = TRY(protocol::Encode(Value(std::move(boot))));
    std::string bootText;
    bootText.reserve(encoded.size());
    for (char ch : encoded) {
        if (ch == '<')
            bootText += "\\u003c";
        else
            bootText += ch;
    }
    std::string_view script = embedded::webConnectPageScript;
    while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.remove_suffix(1);
    const std::string nonce = identityformat::Base64(TRY(identityformat::RandomBytes(18)));
    std::string html = fillTemplate(embedded::webConnectPageTemplate,
                                    {{"{{DESCRIPTION}}", escapeHTML(webDescription(target))},
                                     {"{{TARGET}}", escapeHTML(target)},
                                     {"{{ENDPOINT}}", escapeHTML(lease.scope.Endpoint)},
                                     {"{{SUBJECT}}", escapeHTML(lease.scope.Owner)},
                                     {"{{NONCE}}", nonce},
                                     {"{{SCRIPT}}", std::string(script) + bootText + ");"}});
    return std::pair{std::move(html), nonce};
}

Result<void> webIdentityBridge::checkSecret(const BrowserRequest& request) const {
    if (!ticket_ || !ticket_->holds(request)) return fail("web_identity_local_secret_required", 403);
    return {};
}

void webIdentityBridge::serveHTTP(const BrowserRequest& request, BrowserResponse& response) {
    const std::string authority = origin.substr(std::string_view("http://").size());
    if (request.header("Host") != authority || request.hasHeader("Host") == false)
        return webError(response, 403, "web_identity_local_host_required");
    const std::string base = "/connect/" + id;
    const std::string tokenPrefix = base + "?token=";
    const std::string& target = request.target;
    const bool pageRoute = target == base;
    const bool tokenRoute = target.size() > tokenPrefix.size() && target.starts_with(tokenPrefix);
    const bool stateRoute = target == base + "/state";
    const bool messageRoute = target == base + "/message";
    const bool choiceRoute = target == base + "/choice";
    if (!pageRoute && !tokenRoute && !stateRoute && !messageRoute && !choiceRoute)
        return webError(response, 404, "web_identity_local_path_required");

    const Context ctx = Context::background();
    Result<Value> outcome = Value();
    if (request.method == "GET") {
        if (pageRoute || tokenRoute) {
            std::string cookie;
            switch (ticket_->admit(request)) {
                case PageTicket::Admission::Held:
                    break;
                case PageTicket::Admission::Exchanged:
                    cookie = ticket_->setCookie();
                    break;
                case PageTicket::Admission::Replayed:
                    // Someone else holds the address: nothing more is served.
                    (void)Close();
                    return webError(response, 403, "web_identity_local_secret_replayed");
                case PageTicket::Admission::Required:
                    return webError(response, 403, "web_identity_local_secret_required");
            }
            auto built = page();
            if (!built) return webError(response, 409, webCode(built.error()));
            response.status = 200;
            response.setHeader("Content-Type", "text/html; charset=utf-8");
            response.setHeader("Cache-Control", "no-store");
            response.setHeader("Referrer-Policy", "same-origin");
            response.setHeader("X-Content-Type-Options", "nosniff");
            response.setHeader("X-Frame-Options", "DENY");
            response.setHeader("Content-Security-Policy",
                               "default-src 'none'; script-src 'nonce-" + built->second +
                                   "'; style-src 'unsafe-inline'; connect-src 'self'; form-action 'self'; "
                                   "frame-ancestors 'none'; base-uri 'none'");
            if (!cookie.empty()) response.setHeader("Set-Cookie", cookie);
            response.body = std::move(built->first);
            return;
        }
        if (!stateRoute) return webError(response, 405, "web_identity_method_invalid");
        if (auto held = checkSecret(request); !held)
            return webError(response, held.error().status(), held.error().code());
        std::lock_guard lock(mu);
        auto live = current(ctx);
        outcome = live ? Result<Value>(stateWithin()) : Result<Value>(std::unexpected(live.error()));
    } else if (request.method == "POST") {
        if (pageRoute || tokenRoute || stateRoute) return webError(response, 405, "web_identity_method_invalid");
        const std::string site = request.header("Sec-Fetch-Site");
        if (!request.hasHeader("Origin") || request.header("Origin") != origin || site == "cross-site" ||
            site == "same-site")
            return webError(response, 403, "web_identity_local_origin_required");
        if (auto held = checkSecret(request); !held)
            return webError(response, held.error().status(), held.error().code());
        const std::string contentType = request.header("Content-Type");
        const std::string media = contentType.substr(0, contentType.find(';'));
        if (messageRoute) {
            if (media != "application/json") return webError(response, 415, "web_identity_content_type_invalid");
            auto body = request.readBody(28'001);
            if (!body) return webError(response, 409, "web_identity_message_invalid");
            if (body->size() >= 28'001) return webError(response, 409, "web_identity_message_too_large");
            auto message = protocol::Decode<Value>(*body);
            if (!message || !message->isObject()) return webError(response, 409, "web_identity_message_invalid");
            outcome = accept(ctx, *message);
        } else {
            if (media != "application/x-www-form-urlencoded")
                return webError(response, 415, "web_identity_content_type_invalid");
            auto body = request.readBody(101);
            if (!body || body->size() > 100) return webError(response, 409, "web_identity_message_too_large");
            auto form = parseForm(*body);
            if (!form || form->size() != 1 || !form->contains("action") || form->at("action").size() != 1)
                return webError(response, 409, "web_identity_choice_invalid");
            outcome = choose(ctx, form->at("action").front());
        }
    } else {
        return webError(response, 405, "web_identity_method_invalid");
    }

    if (!outcome) {
        const std::string code = webCode(outcome.error());
        {
            std::lock_guard lock(mu);
            errorCode = code;
        }
        return webError(response, 409, code);
    }
    webJSON(response, 200, *outcome);
}

Result<void> webIdentityBridge::start() {
    ticket_ = TRY(PageTicket::make("/connect/" + id, std::string(kSecretCookie)));
    std::weak_ptr<webIdentityBridge> weak = weak_from_this();
    BrowserResponse otherUser;
    webError(otherUser, 403, "web_identity_local_user_required");
    auto server = LoopbackServer::start(
        [weak](const BrowserRequest& request, BrowserResponse& response) {
            if (auto bridge = weak.lock())
                bridge->serveHTTP(request, response);
            else
                webError(response, 409, "web_identity_transport_closed");
        },
        ownUserOnly(std::move(otherUser)));
    if (!server) return std::unexpected(server.error());
    {
        std::lock_guard lock(mu);
        origin = "http://" + (*server)->address();
        transport_ = std::move(*server);
        if (auto saved = save(Context::background()); !saved) {
            closed.store(true);
            transport_->close();
            return saved;
        }
    }
    // The life timer follows the connection's clock, so that the bridge ends
    // at the same second its checks start failing.
    Context stop = timerStop_;
    std::thread([weak, stop] {
        const auto startedAt = std::chrono::steady_clock::now();
        while (!stop.waitFor(std::chrono::milliseconds(250))) {
            auto bridge = weak.lock();
            if (!bridge) return;
            const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                    bridge->lease.runtime->connection().now().time_since_epoch())
                                    .count();
            if (now >= bridge->expires ||
                std::chrono::steady_clock::now() - startedAt >= std::chrono::seconds(kWebBridgeLife)) {
                bridge->expireAndClose();
                return;
            }
        }
    }).detach();
    return {};
}

void webIdentityBridge::expireAndClose() {
    {
        std::lock_guard lock(mu);
        if (state != "completed" && state != "canceled") state = "expired";
    }
    (void)Close();
}

Result<void> webIdentityBridge::Close() {
    if (closed.exchange(true)) return {};
    timerStop_.cancel();
    if (transport_) transport_->close();
    std::lock_guard lock(mu);
    if (state != "completed" && state != "canceled" && state != "expired") state = "stopped";
    return save(Context::background());
}

}  // namespace nimbra::native
