// Relay packets: both directions of a relay-controlled connection. Each packet
// is a 4-byte big-endian length N = 1 + payload length, a kind byte (1 data,
// 2 control) and the payload; N = 0 is the end packet, sent by the client only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fault/fault.h"
#include "nativebridge/conn.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

inline constexpr std::size_t kMaxRelayPayload = 1048576;
inline constexpr std::uint32_t kMaxRelayLength = kMaxRelayPayload + 1;

enum class RelayKind : std::uint8_t { Data = 1, Control = 2 };

struct RelayPacket {
    RelayKind kind = RelayKind::Data;
    std::string data;
};

// The client's input has ended: the end packet was read ("native relay input ended").
fault::Error errRelayInputEnded();
bool isRelayInputEnded(const fault::Error& e);

// One control message. Writers fill only the members of their type:
// "pause", "drained", "resume" (service) and "drainedAck" (client) carry the
// attempt; "pauseAck" also the count of data messages the client has sent.
struct RelayControl {
    std::string type;
    std::string attempt;
    std::optional<std::uint64_t> sentMessageCount;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("type", &RelayControl::type),
        protocol::field("attempt", &RelayControl::attempt),
        protocol::field("sentMessageCount", &RelayControl::sentMessageCount),
    };
};

namespace control {
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kPauseAck = "pauseAck";
inline constexpr std::string_view kDrained = "drained";
inline constexpr std::string_view kDrainedAck = "drainedAck";
inline constexpr std::string_view kResume = "resume";
}  // namespace control

// A control payload as JSON (other members ignored); an undecodable one fails
// with "native relay control invalid".
Result<RelayControl> decodeRelayControl(std::string_view payload);
fault::Error relayControlInvalid();

// Writes packets on one connection; every packet is written whole under the
// writer's mutex, so packets of different writers never interleave.
class RelayPacketWriter {
public:
    explicit RelayPacketWriter(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

    // One packet; a payload over 1 MiB fails with "native relay packet too large"
    // and nothing is written.
    Result<void> packet(RelayKind kind, std::string_view payload);
    Result<void> control(const RelayControl& message);
    // The bytes as consecutive data packets of at most piece bytes (at most
    // 1 MiB); empty input sends nothing.
    Result<void> write(std::string_view bytes, std::size_t piece = kMaxRelayPayload);
    // The end packet (four zero bytes).
    Result<void> end();
    // Ends the outgoing direction after any packet being written: the peer
    // reads the end of the stream, later writes fail.
    Result<void> closeWrite();
    // Wakes every read and write of the connection (a failed sender closes it so).
    void interrupt() { conn_->interrupt(); }

private:
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;
};

// Reads one packet. The end packet gives errRelayInputEnded; a length over
// 1,048,577 "native relay packet too large"; a kind other than 1 or 2
// "native relay packet invalid". The end of the stream before a header is
// eofError, inside a packet unexpectedEofError; other read errors pass through.
Result<RelayPacket> readRelayPacket(Connection& conn);

// The two members read from every relayed JSON-RPC line. The id is kept as its
// raw JSON text; empty when absent or null. A line that is not a JSON object,
// or whose method is not a text, decodes to neither. Ids are matched by key:
// two spellings of one value ("\u00e9" and "é", 1.50 and 1.5) are one id, the
// string "7" and the number 7 are two, and an id that is neither a string nor a
// number has no key (it is answered with null, which settles nothing).
struct RelayWireMessage {
    std::string id;
    std::string method;
    // mcp::requestIdKey of the id; empty for no id or an invalid one.
    std::string key() const;
};
RelayWireMessage decodeRelayWire(std::string_view line);
// Every message of a line: the line itself, or each element of a JSON-RPC batch.
std::vector<RelayWireMessage> decodeRelayWireMessages(std::string_view line);

}  // namespace nimbra::nativebridge
