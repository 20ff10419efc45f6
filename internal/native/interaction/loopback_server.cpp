// The loopback HTTP server of the browser pages, on top of cpp-httplib.
#include "native/interaction/loopback_server.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace nimbra::native {

namespace {

// The most of an over-long body that is read (and dropped) before the answer.
constexpr std::size_t kDrainBytes = 64 * 1024;

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

BrowserRequest browserRequest(const httplib::Request& req) {
    BrowserRequest out;
    out.method = req.method;
    out.target = req.target;
    out.path = req.path;
    if (auto mark = req.target.find('?'); mark != std::string::npos) out.query = req.target.substr(mark + 1);
    for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
    out.readBody = [](std::size_t) -> Result<std::string> { return std::string(); };
    return out;
}

void apply(const BrowserResponse& from, httplib::Response& res) {
    res.status = from.status;
    std::string contentType;
    for (const auto& [name, value] : from.headers) {
        if (sameName(name, "Content-Type"))
            contentType = value;
        else
            res.set_header(name, value);
    }
    if (!contentType.empty() || !from.body.empty()) res.set_content(from.body, contentType);
}

}  // namespace

std::string BrowserRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return {};
}

bool BrowserRequest::hasHeader(std::string_view name) const {
    for (const auto& entry : headers)
        if (sameName(entry.first, name)) return true;
    return false;
}

struct LoopbackServer::Impl {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::once_flag closeOnce;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler) {
    auto impl = std::make_shared<Impl>();
    httplib::Server& server = impl->server;
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    server.set_keep_alive_timeout(10);

    // Everything but POST is answered before any body is read; a POST goes on
    // to the handler below, which reads its body only as far as the page asks.
    server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
        BrowserResponse out;
        handler(browserRequest(req), out);
        apply(out, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(".*",
                [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    BrowserRequest in = browserRequest(req);
                    in.readBody = [&reader](std::size_t limit) -> Result<std::string> {
                        std::string body;
                        std::size_t seen = 0;
                        bool stopped = false;
                        bool ok = reader([&](const char* data, std::size_t size) {
                            body.append(data, std::min(size, limit - body.size()));
                            seen += size;
                            // Past the limit the rest is read and dropped, up to a bound,
                            // so that a browser sees the answer rather than a connection
                            // reset by unread data.
                            stopped = seen > kDrainBytes;
                            return !stopped;
                        });
                        if (!ok && !stopped) return failPlain("native review body unreadable");
                        return body;
                    };
                    BrowserResponse out;
                    handler(in, out);
                    apply(out, res);
                });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return failPlain("native review listen failed on 127.0.0.1");
    impl->thread = std::thread([impl = impl.get()] {
        impl->server.listen_after_bind();
        impl->finished = true;
    });
    // A stop before the listener runs would be lost, so start returns only
    // once the server listens.
    while (!server.is_running()) {
        if (impl->finished) {
            impl->thread.join();
            return failPlain("native review server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(impl, "127.0.0.1:" + std::to_string(port)));
}

LoopbackServer::~LoopbackServer() {
    close();
}

void LoopbackServer::close() {
    std::call_once(impl_->closeOnce, [this] {
        impl_->server.stop();
        // Open keep-alive connections may take up to their idle limit to end;
        // nobody waits for them.
        std::thread([impl = impl_] {
            if (impl->thread.joinable()) impl->thread.join();
        }).detach();
    });
}

}  // namespace nimbra::native
