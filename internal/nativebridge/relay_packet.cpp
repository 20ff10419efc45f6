// Relay packet writing and reading, control messages and the relayed-line members.
#include "nativebridge/relay_packet.h"

#include <algorithm>

#include "mcp/request_id.h"
#include "mcp/wire.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::string_view kInputEnded = "native relay input ended";
// Packets up to this payload go out with their header in one write.
constexpr std::size_t kJoinedPacketLimit = 256 * 1024;

}  // namespace

fault::Error errRelayInputEnded() {
    return fault::Error::plain(std::string(kInputEnded));
}

bool isRelayInputEnded(const fault::Error& e) {
    for (const fault::Error* c = &e; c != nullptr; c = c->cause())
        if (!c->coded() && c->message() == kInputEnded) return true;
    return false;
}

fault::Error relayControlInvalid() {
    return fault::Error::plain("native relay control invalid");
}

Result<RelayControl> decodeRelayControl(std::string_view payload) {
    RelayControl out;
    if (!protocol::DecodeLenient(payload, out)) return std::unexpected(relayControlInvalid());
    return out;
}

Result<void> RelayPacketWriter::packet(RelayKind kind, std::string_view payload) {
    if (payload.size() > kMaxRelayPayload) return failPlain("native relay packet too large");
    char header[5];
    putLength(header, static_cast<std::uint32_t>(payload.size() + 1));
    header[4] = static_cast<char>(kind);
    if (payload.size() <= kJoinedPacketLimit) {
        // One send: the reader wakes once for the whole packet, not for its
        // header first.
        std::string whole;
        whole.reserve(sizeof header + payload.size());
        whole.append(header, sizeof header).append(payload);
        std::lock_guard lock(mu_);
        return conn_->writeAll(whole);
    }
    std::lock_guard lock(mu_);
    TRY(conn_->writeAll(std::string_view(header, sizeof header)));
    return conn_->writeAll(payload);
}

Result<void> RelayPacketWriter::control(const RelayControl& message) {
    auto text = TRY(protocol::Encode(message));
    return packet(RelayKind::Control, text);
}

Result<void> RelayPacketWriter::write(std::string_view bytes, std::size_t piece) {
    piece = std::clamp<std::size_t>(piece, 1, kMaxRelayPayload);
    while (!bytes.empty()) {
        std::size_t n = std::min(bytes.size(), piece);
        TRY(packet(RelayKind::Data, bytes.substr(0, n)));
        bytes.remove_prefix(n);
    }
    return {};
}

Result<void> RelayPacketWriter::end() {
    std::lock_guard lock(mu_);
    return conn_->writeAll(std::string_view("\0\0\0\0", 4));
}

Result<void> RelayPacketWriter::closeWrite() {
    std::lock_guard lock(mu_);
    return conn_->shutdownWrite();
}

Result<RelayPacket> readRelayPacket(Connection& conn) {
    char header[4];
    TRY(conn.readFull(header));
    std::uint32_t n = getLength(header);
    if (n == 0) return std::unexpected(errRelayInputEnded());
    if (n > kMaxRelayLength) return failPlain("native relay packet too large");
    // The header was there, so any end of the stream is inside the packet.
    auto inside = [](const fault::Error& e) -> std::unexpected<fault::Error> {
        if (isEOF(e) && !isUnexpectedEOF(e)) return std::unexpected(unexpectedEofError());
        return std::unexpected(e);
    };
    char kind = 0;
    if (auto read = conn.readFull(std::span<char>(&kind, 1)); !read) return inside(read.error());
    if (static_cast<unsigned char>(kind) != static_cast<unsigned char>(RelayKind::Data) &&
        static_cast<unsigned char>(kind) != static_cast<unsigned char>(RelayKind::Control))
        return failPlain("native relay packet invalid");
    // The payload is read straight into its own text: a data packet of 64 KiB
    // is neither cleared first nor moved down by a byte afterwards.
    // (The size is given by value: this library's operation is handed the
    // capacity it allocated, which may be more.)
    const std::size_t size = n - 1;
    std::string body;
    body.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    if (auto read = conn.readFull(body); !read) return inside(read.error());
    return RelayPacket{static_cast<RelayKind>(kind), std::move(body)};
}

RelayWireMessage decodeRelayWire(std::string_view line) {
    // The envelope stays readable when a member below it is nested too deep.
    auto parsed = protocol::Parse(line, protocol::ParseOptions{.deepAsRaw = true});
    if (!parsed || !parsed->isAnyObject()) return {};
    RelayWireMessage out;
    if (const protocol::Value* method = parsed->find("method"); method != nullptr && !method->isNull()) {
        if (!method->isString()) return {};
        out.method = method->string();
    }
    if (const protocol::Value* id = parsed->find("id"); id != nullptr && !id->isNull()) {
        // The id's own source text; a member name written with escapes cannot
        // be found by its bytes, and then the value written back stands in.
        bool escaped = false;
        auto raw = mcp::wire::memberText(protocol::TrimSpace(line), "id", escaped);
        if (raw && !escaped) {
            out.id = std::string(*raw);
        } else {
            std::string text;
            if (protocol::appendValue(text, *id)) out.id = std::move(text);
        }
    }
    return out;
}

std::string RelayWireMessage::key() const {
    return mcp::requestIdKey(id);
}

std::vector<RelayWireMessage> decodeRelayWireMessages(std::string_view line) {
    std::string_view text = protocol::TrimSpace(line);
    if (!text.starts_with('[')) return {decodeRelayWire(line)};
    std::vector<RelayWireMessage> out;
    if (!protocol::Valid(text)) return out;
    for (std::string_view element : mcp::wire::elementTexts(text)) out.push_back(decodeRelayWire(element));
    return out;
}

}  // namespace nimbra::nativebridge
