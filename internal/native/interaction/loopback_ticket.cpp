// One-time page tokens exchanged for secret cookies.
#include "native/interaction/loopback_ticket.h"

#include <openssl/crypto.h>

#include "identity/sign.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kTokenQuery = "token=";

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::shared_ptr<PageTicket>> PageTicket::make(std::string path, std::string cookie) {
    std::shared_ptr<PageTicket> ticket(new PageTicket());
    ticket->path_ = std::move(path);
    ticket->cookie_ = std::move(cookie);
    ticket->token_ = identity::Base64URL(TRY(identity::RandomBytes(32)));
    ticket->secret_ = identity::Base64URL(TRY(identity::RandomBytes(32)));
    return ticket;
}

std::string PageTicket::addressQuery() const {
    std::lock_guard lock(mu_);
    if (used_) return {};
    return "?" + std::string(kTokenQuery) + token_;
}

bool PageTicket::tokenQuery(std::string_view query) {
    return query.starts_with(kTokenQuery);
}

bool PageTicket::holds(const BrowserRequest& request) const {
    return sameSecret(request.cookie(cookie_), secret_);
}

PageTicket::Admission PageTicket::admit(const BrowserRequest& request) {
    if (holds(request)) return Admission::Held;
    std::lock_guard lock(mu_);
    if (!tokenQuery(request.query) || !sameSecret(std::string_view(request.query).substr(kTokenQuery.size()), token_))
        return Admission::Required;
    if (used_) return Admission::Replayed;
    if (request.method != "GET") return Admission::Required;
    used_ = true;
    return Admission::Exchanged;
}

std::string PageTicket::setCookie() const {
    return cookie_ + "=" + secret_ + "; HttpOnly; SameSite=Strict; Path=" + path_;
}

}  // namespace nimbra::native
