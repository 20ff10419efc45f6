// Test support: the service's end of a relay-controlled connection, driven
// packet by packet, and such a connection opened to a running service.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "nativebridge/client.h"
#include "nativebridge/relay_packet.h"

namespace nimbra::nativebridge::testing {

using namespace std::chrono_literals;

// One end of a relay-controlled connection, driven packet by packet: data is
// read as lines, control messages as their JSON text.
class Peer {
public:
    explicit Peer(std::shared_ptr<Connection> conn) : conn_(std::move(conn)), writer_(conn_) {
        EXPECT_TRUE(conn_) << "no connect arrived";
    }

    // The next whole input line; control packets met on the way are kept.
    std::string line(std::chrono::milliseconds limit = 30s) {
        for (;;) {
            if (auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string out = pending_.substr(0, nl + 1);
                pending_.erase(0, nl + 1);
                return out;
            }
            auto packet = next(limit);
            if (!packet) return "<" + packet.error().text() + ">";
            if (packet->kind == RelayKind::Control) {
                controls_.push_back(packet->data);
            } else {
                pending_ += packet->data;
            }
        }
    }
    // The next control message, as JSON text.
    std::string control(std::chrono::milliseconds limit = 30s) {
        for (;;) {
            if (!controls_.empty()) {
                std::string out = controls_.front();
                controls_.pop_front();
                return out;
            }
            auto packet = next(limit);
            if (!packet) return "<" + packet.error().text() + ">";
            if (packet->kind == RelayKind::Control) {
                controls_.push_back(packet->data);
            } else {
                pending_ += packet->data;
            }
        }
    }
    // True when nothing arrives for a while.
    bool quiet(std::chrono::milliseconds d = 200ms) {
        if (!controls_.empty() || pending_.find('\n') != std::string::npos) return false;
        auto packet = next(d);
        if (packet) {
            if (packet->kind == RelayKind::Control) {
                controls_.push_back(packet->data);
            } else {
                pending_ += packet->data;
            }
            return false;
        }
        return packet.error().text() == "i/o timeout";
    }
    // The client's end packet (or what came instead).
    std::string end() {
        auto packet = next(5s);
        if (!packet) return packet.error().text();
        return "packet of kind " + std::to_string(static_cast<int>(packet->kind));
    }
    void send(std::string_view type, std::string_view attempt) {
        EXPECT_TRUE(writer_.control(RelayControl{std::string(type), std::string(attempt), std::nullopt}));
    }
    void sendRaw(std::string_view payload) { EXPECT_TRUE(writer_.packet(RelayKind::Control, payload)); }
    void write(std::string_view bytes) { EXPECT_TRUE(writer_.write(bytes)); }
    void sendEnd() { EXPECT_TRUE(writer_.end()); }
    void close() { conn_->interrupt(); }
    // Reads no more: the relay's next write meets a closed connection.
    void closeRead() { ::shutdown(conn_->fd(), SHUT_RD); }

private:
    Result<RelayPacket> next(std::chrono::milliseconds limit) {
        conn_->setDeadline(Clock::now() + limit);
        auto packet = readRelayPacket(*conn_);
        conn_->setDeadline(std::nullopt);
        return packet;
    }

    std::shared_ptr<Connection> conn_;
    RelayPacketWriter writer_;
    std::string pending_;
    std::deque<std::string> controls_;
};

// The client's end of a relay-controlled connect to the running service,
// with its answer line; a Peer works on either end.
inline std::pair<std::shared_ptr<Connection>, Response> dialControlled(std::string_view channel,
                                                                       const Profile& profile) {
    Request request;
    request.action = "connect";
    request.channel = std::string(channel);
    request.profile = profile;
    request.relayControlVersion = 1;
    auto answer = exchange(Context::background(), request);
    if (!answer) return {nullptr, errorResponse(answer.error())};
    return {std::shared_ptr<Connection>(std::move(answer->conn)), answer->response};
}

}  // namespace nimbra::nativebridge::testing
