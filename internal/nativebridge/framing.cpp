// Legacy frame writing and reading.
#include "nativebridge/framing.h"

#include <algorithm>

#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

Result<void> FrameWriter::write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (writeClosed_) return failPlain("io: read/write on closed pipe");
    while (!data.empty()) {
        auto n = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kMaxFrame));
        char header[4];
        putLength(header, n);
        TRY(conn_.writeAll(std::string_view(header, 4)));
        TRY(conn_.writeAll(data.substr(0, n)));
        data.remove_prefix(n);
    }
    return {};
}

Result<void> FrameWriter::closeWrite() {
    std::lock_guard lock(mu_);
    if (writeClosed_) return {};
    writeClosed_ = true;
    return conn_.writeAll(std::string_view("\0\0\0\0", 4));
}

Result<std::size_t> FrameReader::read(std::span<char> buffer) {
    if (buffer.empty()) return std::size_t{0};
    if (ended_) return std::size_t{0};
    if (remaining_ == 0) {
        char header[4];
        auto got = conn_.readFull(header);
        if (!got) {
            if (isEOF(got.error()) && !isUnexpectedEOF(got.error())) return std::size_t{0};
            return std::unexpected(got.error());
        }
        std::uint32_t n = getLength(header);
        if (n == 0) {
            ended_ = true;
            return std::size_t{0};
        }
        if (n > kMaxFrame) return failPlain("native service frame too large");
        remaining_ = n;
    }
    std::size_t want = std::min<std::size_t>(buffer.size(), remaining_);
    std::size_t n = TRY(conn_.read(buffer.first(want)));
    if (n == 0) return std::unexpected(unexpectedEofError());
    remaining_ -= static_cast<std::uint32_t>(n);
    return n;
}

}  // namespace nimbra::nativebridge
