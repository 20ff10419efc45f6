// A small HTTP/1.1 server on the IPv4 loopback address for the temporary
// browser pages.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fault/fault.h"

namespace nimbra::native {

// One request as the pages see it.
struct BrowserRequest {
    std::string method;
    std::string target;  // the request target exactly as sent
    std::string path;    // the target's path, percent-decoded
    std::string query;   // the raw text after the first '?', empty without one
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header (names compared without letter case), empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The value of a cookie of the Cookie headers (its name compared exactly),
    // empty when absent.
    std::string cookie(std::string_view name) const;

    // Reads the body and keeps its first limit bytes (exactly limit when the
    // body is at least that long); what follows is dropped unread beyond a
    // small bound. Fails when the connection breaks or the body is malformed.
    // Requests other than POST have no body.
    std::function<Result<std::string>(std::size_t limit)> readBody;
};

struct BrowserResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

class LoopbackServer {
public:
    using Handler = std::function<void(const BrowserRequest&, BrowserResponse&)>;

    // Listens on 127.0.0.1 on a port the system picks and serves every request
    // with handler on background threads; any method reaches the handler. A
    // request's whole header must arrive within 5 seconds of its first byte
    // (of the connection's start for a new one), its body within 10 seconds;
    // writes end after 10 seconds and a kept-alive connection is closed after
    // 10 idle seconds. Connections that are idle or still sending cost no
    // thread, so they cannot hold up other requests.
    static Result<std::unique_ptr<LoopbackServer>> start(Handler handler);

    // Decides on a new connection from its peer's and the listener's address
    // before anything of it is read: nothing accepts it, an answer refuses it,
    // and its first whole request then gets that answer instead of reaching
    // the handler, after which it is closed. Refused connections are held
    // apart from accepted ones (at most 64, the oldest closed for a new one):
    // they never take the place of an accepted connection nor a worker. Runs
    // on the server's watching thread, so it must be quick.
    using AcceptHook =
        std::function<std::optional<BrowserResponse>(const sockaddr_in& peer, const sockaddr_in& local)>;
    // As start, with every connection first put to accept.
    static Result<std::unique_ptr<LoopbackServer>> start(Handler handler, AcceptHook accept);

    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "127.0.0.1:<port>".
    const std::string& address() const { return address_; }

    // Stops listening at once, so the port no longer answers; connections
    // still open finish in the background. Idempotent.
    void close();

private:
    struct Impl;
    explicit LoopbackServer(std::shared_ptr<Impl> impl, std::string address)
        : impl_(std::move(impl)), address_(std::move(address)) {}
    std::shared_ptr<Impl> impl_;
    std::string address_;
};

}  // namespace nimbra::native
