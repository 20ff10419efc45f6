// The HTTPS client of the service connection (libcurl): the handle every
// request of a connection starts from, and one bounded request/answer exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;

namespace nimbra::native {

// An HTTPS client: a libcurl easy handle whose options every request starts
// from, and the client's own overall time-out. Copies share the handle, which
// is only ever duplicated, never used for a transfer itself.
class HTTPSClient {
public:
    // libcurl's defaults: the system's certificate roots and name resolution.
    // Loads libcurl on first use; fails with "libcurl could not be loaded: …"
    // when that fails.
    static Result<HTTPSClient> standard();
    // A client made by its caller from a prepared easy handle, which it takes
    // over; timeout zero means the client has none of its own.
    static HTTPSClient adopt(CURL* handle, std::chrono::nanoseconds timeout);

    // A new handle with this client's options; nullptr when libcurl fails.
    CURL* duplicate() const;
    // A multi handle for one exchange to a destination, kept with this client
    // between its exchanges so that the certificate store it built and the
    // connection it kept to that destination are reused; nullptr when libcurl
    // fails. Every handle taken is given back with the same destination.
    CURLM* takeMulti(const std::string& destination) const;
    void giveMulti(const std::string& destination, CURLM* multi) const;
    // The TLS sessions this client's exchanges share; null when there is none.
    CURLSH* sessions() const;
    std::chrono::nanoseconds timeout() const { return timeout_; }

private:
    struct Handle;
    HTTPSClient(std::shared_ptr<Handle> handle, std::chrono::nanoseconds timeout)
        : handle_(std::move(handle)), timeout_(timeout) {}
    std::shared_ptr<Handle> handle_;
    std::chrono::nanoseconds timeout_{0};
};

// The connection's own client made from a supplied one (or the standard one):
// its cookies dropped and its cookie engine off, no redirect followed, and an
// overall time-out of 30 seconds unless the supplied client's own lies within
// 1 ns to 30 s (or to maxTimeout, which then also replaces it). Fails like
// HTTPSClient::standard when libcurl cannot be loaded.
Result<HTTPSClient> connectionClient(const std::optional<HTTPSClient>& supplied,
                                     std::chrono::nanoseconds maxTimeout = std::chrono::seconds(30));

// What libcurl reported of a failed exchange, for callers that sort failures.
// A name that could not be resolved is an unknown host only when the
// resolver answers that no such name exists; a resolver that cannot be asked
// or does not answer (no network, a temporary failure) is the network's.
enum class HTTPTransportCause {
    other,
    tls,          // certificate verification or a malformed TLS record
    unknownHost,  // the resolver knows no such name
    network,      // resolving, connecting, sending or receiving failed for now
    declaredTooLarge,  // the answer declared a body above the limit
};

namespace testhooks {
// Answers getaddrinfo's code for a name that libcurl could not resolve, in
// place of asking the system's resolver again.
inline int (*nameLookup)(const std::string& host) = nullptr;
}  // namespace testhooks

// One request as the transport sends it.
struct HTTPRequest {
    std::string method;               // GET, POST, PUT, …
    std::string url;                  // absolute https URL
    std::vector<std::string> headers; // "Name: value", exactly the ones to send
    std::optional<std::string> body;  // none: no body at all
    std::size_t limit = 0;            // largest answer body accepted
    // "HOST:PORT:ADDRESS:PORT": every connection of the request dials ADDRESS
    // instead of the URL's host (TLS still checks the URL's host); empty: none.
    std::string connectTo;
    // Receives what libcurl reported when no answer came; may be null.
    HTTPTransportCause* cause = nullptr;
    // Receives, when the handshake could not start because the trusted CA
    // bundle could not be read, why (takeBundleRefusal), else ""; may be null.
    std::string* reason = nullptr;
};

// What came back.
struct HTTPAnswer {
    long status = 0;
    std::optional<std::string> retryAfter;  // the first Retry-After value
    std::string contentType;                 // the first Content-Type value
    std::string contentEncoding;             // the first Content-Encoding value
    std::string body;
};

// Why no usable answer came.
enum class HTTPFailure {
    timeout,    // the deadline passed first
    cancelled,  // the context was cancelled first
    transport,  // any other failure to obtain an answer
    tooLarge,   // declared or actual body above the limit
    unreadable, // the body could not be read
};

// Performs one request with a handle of the client. It ends at the deadline
// (connecting, sending and reading included) or when ctx is cancelled, and
// never keeps more than limit + 1 answer bytes.
std::expected<HTTPAnswer, HTTPFailure> exchange(const HTTPSClient& client, const Context& ctx,
                                                std::chrono::steady_clock::time_point deadline,
                                                const HTTPRequest& request);

}  // namespace nimbra::native
