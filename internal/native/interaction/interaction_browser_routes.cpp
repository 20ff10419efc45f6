// The routes of the loopback review server: the server's start, the guards
// every page shares, the page, its status and download answers, and the
// person's allow or cancel.
#include <cctype>

#include "native/interaction/interaction_browser_state.h"
#include "native/interaction/loopback_peer.h"

namespace nimbra::native {

using namespace review;
using protocol::Object;
using protocol::Value;

namespace {

// A request target in absolute form: it begins with a URL scheme.
bool absoluteForm(std::string_view target) {
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (char c : target) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// Lets a request reach its page only with the page's cookie, or as the first
// GET of the address with its one-time token, whose answer then hands over
// the cookie (setCookie is filled); false when refused, with the refusal
// written. The token query is taken off what the page sees.
bool admitted(PageTicket& ticket, BrowserRequest& request, BrowserResponse& response, std::string& setCookie) {
    switch (ticket.admit(request)) {
        case PageTicket::Admission::Replayed:
            guardRefusal(response, 403, kSecretReplayed, kSecretReplayedCode);
            return false;
        case PageTicket::Admission::Required:
            guardRefusal(response, 403, kSecretRequired, kSecretRequiredCode);
            return false;
        case PageTicket::Admission::Exchanged:
            setCookie = ticket.setCookie();
            break;
        case PageTicket::Admission::Held:
            break;
    }
    if (PageTicket::tokenQuery(request.query)) {
        request.query.clear();
        request.target.resize(request.target.find('?'));
    }
    return true;
}

}  // namespace

Result<void> BrowserChoices::State::startLocked() {
    if (closed) return fail("native_review_closed", 409);
    if (server) return {};
    std::weak_ptr<State> weak = weak_from_this();
    BrowserResponse otherUser;
    guardRefusal(otherUser, 403, kOtherUser, kOtherUserCode);
    server = TRY(LoopbackServer::start(
        [weak](const BrowserRequest& request, BrowserResponse& response) {
            if (auto self = weak.lock())
                self->serve(request, response);
            else
                interactionResponse(response, 403, kHostMismatch);
        },
        ownUserOnly(std::move(otherUser))));
    origin = "http://" + server->address();
    return {};
}

void BrowserChoices::State::serve(const BrowserRequest& sent, BrowserResponse& response) {
    std::unique_lock lock(mu);
    pruneLocked();
    const std::string_view address = std::string_view(origin).substr(std::string_view("http://").size());
    if (closed || sent.header("Host") != address || absoluteForm(sent.target)) {
        lock.unlock();
        return interactionResponse(response, 403, kHostMismatch);
    }
    BrowserRequest request = sent;
    std::string setCookie;
    if (recoveryEntries) {
        if (auto it = recoveryEntries->find(request.path); it != recoveryEntries->end()) {
            auto page = it->second;
            std::string pageOrigin = origin;
            lock.unlock();
            if (!admitted(*page->ticket, request, response, setCookie)) return;
            page->serve(request, response, pageOrigin);
            if (!setCookie.empty()) response.setHeader("Set-Cookie", setCookie);
            return;
        }
    }
    auto found = entries.find(request.path);
    if (found == entries.end()) {
        lock.unlock();
        return interactionResponse(response, 404, kNotFound);
    }
    const Entry live = found->second;
    const interactionBrowserEntry copy = *live;
    const std::string pageOrigin = origin;
    lock.unlock();

    if (!admitted(*copy.ticket, request, response, setCookie)) return;
    answer(request, response, live, copy, pageOrigin);
    if (!setCookie.empty()) response.setHeader("Set-Cookie", setCookie);
}

void BrowserChoices::State::answer(const BrowserRequest& request, BrowserResponse& response, const Entry& live,
                                   const interactionBrowserEntry& copy, const std::string& pageOrigin) {
    if (request.header("Sec-Fetch-Site") == "cross-site" && request.method != "GET")
        return interactionResponse(response, 403, kCrossSite);
    if (request.method == "POST") return choose(request, response, live, pageOrigin);
    if (request.method != "GET") return interactionResponse(response, 405, kMethodUnavailable);

    if (request.query == "download=1") {
        response.status = 200;
        response.setHeader("Content-Type", "application/json; charset=utf-8");
        response.setHeader("Cache-Control", "no-store");
        response.setHeader("Content-Disposition", "attachment; filename=\"nimbra-operation.json\"");
        response.setHeader("X-Content-Type-Options", "nosniff");
        response.body = copy.exact;
        return;
    }
    if (request.query == "status=1") {
        Object status;
        status.insert_or_assign("message", Value(interactionOutcome(copy)));
        status.insert_or_assign("state", Value(copy.state));
        response.status = 200;
        response.setHeader("Content-Type", "application/json; charset=utf-8");
        response.setHeader("Cache-Control", "no-store");
        response.body = protocol::Encode(Value(std::move(status))).value_or("{}") + "\n";
        return;
    }
    if (copy.state == "awaiting-account" && copy.input.ExternalApproval && !copy.input.LoginURL.empty())
        return redirect(response, copy.input.LoginURL);

    interactionResponse(response, 200, reviewPage(request.path, copy));
}

// The person's allow or cancel, posted from the page.
void BrowserChoices::State::choose(const BrowserRequest& request, BrowserResponse& response, const Entry& entry,
            const std::string& pageOrigin) {
    if (request.header("Origin") != pageOrigin) return interactionResponse(response, 403, kUseLocalPage);
    std::string contentType(request.header("Content-Type"));
    if (auto semicolon = contentType.find(';'); semicolon != std::string::npos) contentType.resize(semicolon);
    if (protocol::TrimSpace(contentType) != kFormType) return interactionResponse(response, 403, kUseLocalPage);

    auto body = request.readBody(kBodyReadLimit);
    if (!body) return interactionResponse(response, 400, kInvalidChoice);
    if (body->size() > kBodyMaxBytes) return interactionResponse(response, 413, kTooLong);
    auto choice = formChoice(*body);
    if (!choice) return interactionResponse(response, 400, kInvalidChoice);
    if (!scope(Context::background(), entry->input.Scope)) return interactionResponse(response, 409, kScopeChanged);

    {
        std::lock_guard lock(mu);
        auto it = entries.find(request.path);
        if (closed || it == entries.end() || it->second != entry || !(entry->expires > now()))
            return interactionResponse(response, 404, kNotFound);
        if (entry->state == "pending") {
            if (*choice == "allow")
                startExecutionLocked(entry);
            else
                entry->state = "declined";
        }
    }
    redirect(response, request.path);
}

}  // namespace nimbra::native
