// The admission of one loopback page: the one-time token its address carries
// and the secret cookie a load with it exchanges it for, which every later
// request of the page must bring.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "native/interaction/loopback_server.h"

namespace nimbra::native {

class PageTicket {
public:
    // A ticket for the page at path whose secret travels in the cookie named
    // cookie: a fresh token and secret of 32 random bytes each. Fails only
    // when the random source does.
    static Result<std::shared_ptr<PageTicket>> make(std::string path, std::string cookie);

    PageTicket(const PageTicket&) = delete;
    PageTicket& operator=(const PageTicket&) = delete;

    // "?token=<token>" while the token has not been exchanged, empty after.
    std::string addressQuery() const;
    // "?token=<token>" for the address handed out now: the token not yet
    // exchanged, or a fresh one when the last was, so that another browser
    // can open the page from the latest address; the secret stays. Fails
    // only when the random source does.
    Result<std::string> freshQuery();

    enum class Admission {
        Held,       // the request brings the page's secret cookie
        Exchanged,  // the first GET with the token: setCookie() goes with its answer
        Required,   // no cookie, a wrong one, a wrong token, or a token sent other than by GET
        Replayed,   // a token already exchanged, without the cookie
    };
    // Decides on one request of the page; each token is exchanged at most once.
    // Secrets are compared in constant time. Thread-safe.
    Admission admit(const BrowserRequest& request);
    // Whether the request brings the page's secret cookie.
    bool holds(const BrowserRequest& request) const;

    // The Set-Cookie value of the exchange: HttpOnly, SameSite=Strict, scoped
    // to the page's path, for the browser's session.
    std::string setCookie() const;

    // Whether a request's query is a token query, which the page's own
    // routes never see.
    static bool tokenQuery(std::string_view query);

private:
    PageTicket() = default;

    std::string path_;
    std::string cookie_;
    std::string token_;
    std::string secret_;
    mutable std::mutex mu_;
    bool used_ = false;
    std::vector<std::string> spent_;  // the latest tokens exchanged, newest last
};

// Two secrets are the same: both non-empty and equal, compared in time that
// does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace nimbra::native
