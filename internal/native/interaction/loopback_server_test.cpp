// The loopback server's transport: whole-header deadlines, idle connections
// closed and never in the way of the person's own request.
#include "native/interaction/loopback_server.h"

#include <arpa/inet.h>
#include <grp.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/interaction/loopback_peer.h"
#include "native/testing/other_user.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket, closed when it goes.
class Socket {
public:
    explicit Socket(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& o) noexcept : fd_(o.fd_), connected_(o.connected_) { o.fd_ = -1; }
    Socket(const Socket&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // What arrives until the peer closes or the time is up; closed() tells which.
    std::string receive(std::chrono::milliseconds within) {
        std::string out;
        const auto deadline = Clock::now() + within;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
            if (out.find("\r\n\r\n") != std::string::npos && stopAtResponse_) return out;
        }
    }
    bool closed() const { return closed_; }
    void endSending() { ::shutdown(fd_, SHUT_WR); }
    void stopAtResponse() { stopAtResponse_ = true; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    bool stopAtResponse_ = false;
};

class Loopback : public ::testing::Test {
protected:
    Loopback() {
        server_ = LoopbackServer::start([this](const BrowserRequest& request, BrowserResponse& response) {
                      ++requests_;
                      auto body = request.readBody(100);
                      response.setHeader("Content-Type", "text/plain");
                      response.body = request.method + " " + request.path + " " + (body ? *body : "?");
                  }).value();
        port_ = std::stoi(server_->address().substr(server_->address().find(':') + 1));
    }

    std::unique_ptr<LoopbackServer> server_;
    int port_ = 0;
    std::atomic<int> requests_{0};
};

TEST_F(Loopback, ServesKeptAliveRequestsAndBodies) {
    Socket s(port_);
    ASSERT_TRUE(s.connected());
    s.stopAtResponse();
    ASSERT_TRUE(s.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string first = s.receive(2s);
    EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK") << first;
    // The same connection carries a second request with a body.
    ASSERT_TRUE(s.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
    std::string second = s.receive(2s) + s.receive(2s);
    EXPECT_NE(second.find("\r\n\r\nPOST /p hello"), std::string::npos) << second;
    EXPECT_NE(first.find("GET /a b "), std::string::npos) << first;

    // Requests sent back to back are each answered.
    Socket piped(port_);
    ASSERT_TRUE(
        piped.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string both = piped.receive(3s);
    EXPECT_TRUE(piped.closed());
    EXPECT_NE(both.find("GET /1 "), std::string::npos) << both;
    EXPECT_NE(both.find("GET /2 "), std::string::npos) << both;
}

// A client may end its side of the connection as soon as it has sent: the
// requests it sent are answered all the same, then the connection closes.
TEST_F(Loopback, AnswersAClientThatEndsItsSideAfterSending) {
    for (int i = 0; i < 20; ++i) {
        Socket s(port_);
        ASSERT_TRUE(s.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"));
        s.endSending();
        std::string both = s.receive(3s);
        EXPECT_TRUE(s.closed()) << i;
        EXPECT_NE(both.find("GET /1 "), std::string::npos) << i << ": " << both;
        EXPECT_NE(both.find("POST /2 ok"), std::string::npos) << i << ": " << both;
    }
    // A request cut short by the end is dropped unanswered.
    Socket cut(port_);
    ASSERT_TRUE(cut.send("POST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nshort"));
    cut.endSending();
    EXPECT_EQ(cut.receive(3s), "");
    EXPECT_TRUE(cut.closed());
    EXPECT_EQ(requests_.load(), 40);
}

TEST_F(Loopback, RefusesMalformedRequestsWithoutTheHandler) {
    for (const char* request :
         {"GET\r\n\r\n", "GET / HTTP/2\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n",
          "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
        Socket s(port_);
        ASSERT_TRUE(s.send(request));
        std::string reply = s.receive(2s);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << request;
        EXPECT_TRUE(s.closed()) << request;
    }
    EXPECT_EQ(requests_.load(), 0);
}

// A connection the accept hook refuses gets its answer to a whole request,
// never the handler, and is closed; the hook sees the connecting socket.
TEST(LoopbackAccept, ARefusedConnectionGetsTheRefusalAndIsClosed) {
    std::atomic<int> handled{0}, asked{0};
    std::atomic<bool> refuse{true};
    auto server = LoopbackServer::start(
                      [&](const BrowserRequest&, BrowserResponse& response) {
                          ++handled;
                          response.body = "served";
                      },
                      [&](const sockaddr_in& peer, const sockaddr_in& local) -> std::optional<BrowserResponse> {
                          ++asked;
                          EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
                          EXPECT_NE(peer.sin_port, local.sin_port);
                          if (!refuse) return std::nullopt;
                          BrowserResponse refusal;
                          refusal.status = 403;
                          refusal.body = "refused";
                          return refusal;
                      })
                      .value();
    const int port = std::stoi(server->address().substr(server->address().find(':') + 1));
    {
        Socket s(port);
        ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string reply = s.receive(2s);
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403");
        EXPECT_TRUE(reply.ends_with("refused"));
        EXPECT_TRUE(s.closed());
    }
    refuse = false;
    Socket s(port);
    s.stopAtResponse();
    ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(s.receive(2s).substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(asked.load(), 2);
}

// What a page server run by the person saw of a race by another user.
struct OwnerRace {
    int asked = -1;    // connections put to the owner check
    int let = -1;      // of them, let through
    int served = -1;   // requests that reached the handler
    int own = -1;      // the status of the person's own request afterwards
};

// Runs a page server guarded by the owner check in a process of the person
// (uid person, root included), lets the other user send a request on times
// connections, each closed at once before the server asks who owns it, and a
// root client send one when the person is not root; then the person's own
// request. The child process has
// ended when this returns.
OwnerRace raceThePerson(uid_t person, int times) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        if (person != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(person, person, person) != 0 ||
                            ::setresuid(person, person, person) != 0))
            ::_exit(2);
        std::atomic<int> asked{0}, let{0}, served{0}, expected{-1};
        BrowserResponse refusal;
        refusal.status = 403;
        refusal.body = "other user";
        auto owner = ownUserOnly(refusal);
        auto server = LoopbackServer::start(
            [&](const BrowserRequest&, BrowserResponse& response) {
                ++served;
                response.body = "served";
            },
            [&](const sockaddr_in& peer, const sockaddr_in& local) {
                // The first check waits until the other user has sent and
                // left on every connection: each is then decided on after
                // its peer ended.
                if (asked.load() == 0) {
                    int count = 0;
                    if (::read(down[0], &count, sizeof count) == sizeof count) expected = count;
                }
                auto decided = owner(peer, local);
                if (!decided) ++let;
                ++asked;
                return decided;
            });
        if (!server) ::_exit(3);
        const int port = std::stoi((*server)->address().substr((*server)->address().find(':') + 1));
        if (::write(up[1], &port, sizeof port) != sizeof port) ::_exit(4);
        // Every connection has been decided on before the person's own.
        for (int waited = 0; (expected.load() < 0 || asked.load() < expected.load()) && waited < 6000; ++waited) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 1, 10);
        }
        int result[4] = {asked.load(), let.load(), served.load(), 0};
        Socket own(port);
        own.stopAtResponse();
        if (own.send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n")) {
            const std::string reply = own.receive(10s);
            if (reply.size() > 12) result[3] = std::atoi(reply.c_str() + 9);
        }
        result[2] = served.load() - (result[3] == 200 ? 1 : 0);
        if (::write(up[1], result, sizeof result) != sizeof result) ::_exit(6);
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    OwnerRace race;
    int port = 0;
    if (::read(up[0], &port, sizeof port) == sizeof port) {
        const int expected = times + (person != 0 ? 1 : 0);
        EXPECT_TRUE(testing::sendAndLeaveAsOtherUser(port, "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", times));
        const bool released = ::write(down[1], &expected, sizeof expected) == sizeof expected;
        if (person != 0) {
            // Root is another user too when the page is someone else's.
            Socket root(port);
            EXPECT_TRUE(root.send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
            const std::string reply = root.receive(10s);
            EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403") << reply;
            EXPECT_TRUE(reply.ends_with("other user")) << reply;
        }
        int result[4];
        if (released && ::read(up[0], result, sizeof result) == sizeof result)
            race = {result[0], result[1], result[2], result[3]};
    }
    ::close(up[0]);
    ::close(down[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return race;
}

// Another user who sends a request and leaves at once, before the server
// has asked who owns the connection, is never taken for the person: an
// ended connection's owner cannot be told, and a page of root is no page of
// every user. The person's own request still goes through.
TEST(LoopbackAccept, AnotherUserLeavingAtOnceIsNeverThePerson) {
    if (!testing::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    constexpr int kTimes = 300;
    for (uid_t person : {uid_t{0}, uid_t{65533}}) {
        const OwnerRace race = raceThePerson(person, kTimes);
        EXPECT_EQ(race.asked, kTimes + (person != 0 ? 1 : 0)) << person;
        EXPECT_EQ(race.let, 0) << person;
        EXPECT_EQ(race.served, 0) << person;
        EXPECT_EQ(race.own, 200) << person;
    }
}

// Another user's flood takes no place of the person's: first connections
// held open past the table's 512 (each one closed is opened again), then
// loops that connect, send and leave beside fewer held ones. Every one of the
// person's requests is answered meanwhile: on connections opened before the
// flood's next 600, as a browser that connects ahead has them, on fresh
// connections and on a kept-alive one.
TEST(LoopbackAccept, AnotherUsersFloodNeverResetsThePersonsRequests) {
    if (!testing::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    std::atomic<int> refused{0};
    BrowserResponse refusal;
    refusal.status = 403;
    refusal.body = "other user";
    auto owner = ownUserOnly(refusal);
    auto server = LoopbackServer::start(
                      [](const BrowserRequest&, BrowserResponse& response) { response.body = "served"; },
                      [&](const sockaddr_in& peer, const sockaddr_in& local) {
                          auto decided = owner(peer, local);
                          if (decided) ++refused;
                          return decided;
                      })
                      .value();
    const int port = std::stoi(server->address().substr(server->address().find(':') + 1));
    auto waitRefused = [&](int count) {
        while (refused.load() < count) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 1, 1);
        }
    };
    // One request and its whole answer on s: the answer, or what came before
    // the connection broke.
    int answered = 0, asked = 0;
    auto exchange = [&](Socket& s, const std::string& what) {
        ++asked;
        s.stopAtResponse();
        std::string reply;
        if (s.send("GET /review/x HTTP/1.1\r\nHost: h\r\n\r\n")) {
            while (!reply.ends_with("served") && !s.closed()) {
                std::string more = s.receive(10s);
                if (more.empty()) break;
                reply += more;
            }
        }
        if (reply.starts_with("HTTP/1.1 200") && reply.ends_with("served")) ++answered;
        else ADD_FAILURE() << what << ": " << reply;
    };

    constexpr int kHeld = 600;
    {
        auto flood = testing::OtherUserFlood::start(port, kHeld, 0);
        ASSERT_TRUE(flood && flood->waitRunning());
        waitRefused(kHeld);
        // A round whose flood outlasted the server's own five-second header
        // limit proves nothing and is not counted.
        for (int round = 0, counted = 0; counted < 10 && round < 40; ++round) {
            std::vector<Socket> ahead;
            for (int i = 0; i < 8; ++i) ahead.emplace_back(port);
            const auto opened = Clock::now();
            waitRefused(refused.load() + kHeld);
            if (Clock::now() - opened > 4s) continue;
            ++counted;
            for (auto& s : ahead) exchange(s, "round " + std::to_string(round) + ", opened ahead");
        }
    }
    {
        auto flood = testing::OtherUserFlood::start(port, 100, 4);
        ASSERT_TRUE(flood && flood->waitRunning());
        // The flood goes on meanwhile: every tenth request waits for 20 more
        // of its connections, so that they interleave however the machine
        // schedules the two.
        auto floodGoesOn = [&](int i) {
            if (i % 10 == 0) waitRefused(refused.load() + 20);
        };
        for (int i = 0; i < 150; ++i) {
            floodGoesOn(i);
            Socket fresh(port);
            exchange(fresh, "fresh connection " + std::to_string(i));
        }
        Socket kept(port);
        for (int i = 0; i < 50; ++i) {
            floodGoesOn(i);
            exchange(kept, "kept-alive request " + std::to_string(i));
        }
    }
    EXPECT_EQ(answered, asked);
    EXPECT_GE(asked, 280);
}

// A header trickled in one line a second is cut off at the five-second limit
// for the whole header, as is a connection that never sends a byte.
TEST_F(Loopback, TheHeaderLimitCoversTheWholeHeader) {
    Socket idle(port_);
    Socket slow(port_);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
    const auto start = Clock::now();
    bool closedEarly = false;
    for (int i = 0; i < 8 && !slow.closed(); ++i) {
        if (!slow.send("X-Line: " + std::to_string(i) + "\r\n")) break;
        std::string got = slow.receive(1s);
        EXPECT_EQ(got, "");
        closedEarly = slow.closed();
    }
    EXPECT_TRUE(closedEarly || slow.receive(500ms).empty());
    EXPECT_TRUE(slow.closed()) << "a header trickling in for 8 s was still being read";
    EXPECT_LT(Clock::now() - start, 7s);
    EXPECT_EQ(idle.receive(1s), "");
    EXPECT_TRUE(idle.closed()) << "an idle connection was kept past the header limit";
    EXPECT_EQ(requests_.load(), 0);
}

// Idle connections cost no worker: with 200 of them open, a request is
// answered at once, long before any of them times out.
TEST_F(Loopback, IdleConnectionsDoNotHoldUpARequest) {
    std::vector<Socket> idle;
    for (int i = 0; i < 200; ++i) {
        idle.emplace_back(port_);
        ASSERT_TRUE(idle.back().connected());
        if (i % 2 == 0) {
            ASSERT_TRUE(idle.back().send("GET / HTTP/1.1\r\n"));
        }
    }
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    Socket person(port_);
    person.stopAtResponse();
    ASSERT_TRUE(person.send("GET /review HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string reply = person.receive(3s);
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(Loopback, CloseStopsAnsweringAtOnce) {
    server_->close();
    Socket s(port_);
    EXPECT_FALSE(s.connected());
}

}  // namespace
}  // namespace nimbra::native

namespace nimbra::native {
namespace {

// The page secret is read from the one cookie of that exact name, in any
// Cookie header; a name that only ends or begins alike is another cookie.
TEST(BrowserRequestCookie, FindsTheCookieOfExactlyThatName) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string value;
    };
    const Case cases[] = {
        {{{"Cookie", "nimbra_page=abc"}}, "abc"},
        {{{"cookie", "a=1; nimbra_page=abc; b=2"}}, "abc"},
        {{{"Cookie", "a=1"}, {"COOKIE", "nimbra_page=abc"}}, "abc"},
        {{{"Cookie", "xnimbra_page=abc; nimbra_pagex=def"}}, ""},
        {{{"Cookie", "Nimbra_Page=abc"}}, ""},
        {{{"Set-Cookie", "nimbra_page=abc"}}, ""},
        {{{"Cookie", "nimbra_page"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        BrowserRequest request;
        request.headers = c.headers;
        EXPECT_EQ(request.cookie("nimbra_page"), c.value) << (c.headers.empty() ? "" : c.headers.front().second);
    }
}

}  // namespace
}  // namespace nimbra::native
