// Legacy frames: the input of a relayed session without relay control. Each
// frame is a 4-byte big-endian length and that many bytes; length 0 ends the input.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "fault/fault.h"
#include "nativebridge/conn.h"

namespace nimbra::nativebridge {

inline constexpr std::uint32_t kMaxFrame = 1048576;

// The client's writing side of a legacy connection. write and closeWrite share
// one mutex, so frames never interleave and none follows the end frame.
class FrameWriter {
public:
    explicit FrameWriter(Connection& conn) : conn_(conn) {}

    // Sends the bytes as consecutive frames of at most 1 MiB; after closeWrite
    // it fails with "io: read/write on closed pipe". Empty input sends nothing.
    Result<void> write(std::string_view data);
    // The first call sends the end frame; later calls do nothing. The socket
    // stays open in both directions.
    Result<void> closeWrite();

private:
    Connection& conn_;
    std::mutex mu_;
    bool writeClosed_ = false;
};

// The service's view of a legacy input. Used by one reader at a time.
class FrameReader {
public:
    explicit FrameReader(Connection& conn) : conn_(conn) {}

    // Up to buffer.size() payload bytes with one read of the connection; 0 at
    // the end of the input (end frame, or the stream ended between frames).
    // A header over 1 MiB fails with "native service frame too large".
    Result<std::size_t> read(std::span<char> buffer);
    // The end frame was read: the input ended in order.
    bool ended() const { return ended_; }

private:
    Connection& conn_;
    std::uint32_t remaining_ = 0;
    bool ended_ = false;
};

}  // namespace nimbra::nativebridge
