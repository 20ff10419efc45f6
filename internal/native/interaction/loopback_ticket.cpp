// One-time page tokens exchanged for secret cookies.
#include "native/interaction/loopback_ticket.h"

#include <openssl/crypto.h>

#include "identityformat/sign.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kTokenQuery = "token=";
// Spent tokens remembered so that their replay is told as such; older ones
// are only wrong tokens.
constexpr std::size_t kSpentKept = 16;

Result<std::string> freshSecret() {
    return identityformat::Base64URL(TRY(identityformat::RandomBytes(32)));
}

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::shared_ptr<PageTicket>> PageTicket::make(std::string path, std::string cookie) {
    std::shared_ptr<PageTicket> ticket(new PageTicket());
    ticket->path_ = std::move(path);
    ticket->cookie_ = std::move(cookie);
    ticket->token_ = TRY(freshSecret());
    ticket->secret_ = TRY(freshSecret());
    return ticket;
}

std::string PageTicket::addressQuery() const {
    std::lock_guard lock(mu_);
    if (used_) return {};
    return "?" + std::string(kTokenQuery) + token_;
}

Result<std::string> PageTicket::freshQuery() {
    std::lock_guard lock(mu_);
    if (used_) {
        token_ = TRY(freshSecret());
        used_ = false;
    }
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
    if (!tokenQuery(request.query)) return Admission::Required;
    const std::string_view given = std::string_view(request.query).substr(kTokenQuery.size());
    if (!used_ && sameSecret(given, token_)) {
        if (request.method != "GET") return Admission::Required;
        used_ = true;
        if (spent_.size() == kSpentKept) spent_.erase(spent_.begin());
        spent_.push_back(token_);
        return Admission::Exchanged;
    }
    for (const auto& spent : spent_)
        if (sameSecret(given, spent)) return Admission::Replayed;
    return Admission::Required;
}

std::string PageTicket::setCookie() const {
    return cookie_ + "=" + secret_ + "; HttpOnly; SameSite=Strict; Path=" + path_;
}

}  // namespace nimbra::native
