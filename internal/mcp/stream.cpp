// Streams over descriptors and memory, and the line reader.
#include "mcp/stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "mcp/spin.h"

namespace nimbra::mcp {

namespace {
std::string errnoText(std::string_view what) {
    return "mcp: " + std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

// ---- FdStream ---------------------------------------------------------------

Result<std::unique_ptr<FdStream>> FdStream::open(int inFd, int outFd, bool owned) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return failPlain(errnoText("eventfd"));
    return std::unique_ptr<FdStream>(new FdStream(inFd, outFd, wake, owned));
}

FdStream::FdStream(int inFd, int outFd, int wakeFd, bool owned)
    : in_(inFd), out_(outFd), wake_(wakeFd), owned_(owned) {}

FdStream::~FdStream() {
    ::close(wake_);
    if (owned_) {
        ::close(in_);
        if (out_ != in_) ::close(out_);
    }
}

Result<bool> FdStream::waitReady(int fd, short events) {
    pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failPlain(errnoText("poll"));
        }
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

Result<std::size_t> FdStream::read(std::span<char> buffer) {
    for (;;) {
        if (!TRY(waitReady(in_, POLLIN))) return std::size_t{0};
        ssize_t n = ::read(in_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        return failPlain(errnoText("read"));
    }
}

Result<void> FdStream::write(std::string_view bytes) {
    // Chunks of at most PIPE_BUF never block once poll reports room, so a
    // close() from another thread always gets a stuck writer out.
    while (!bytes.empty()) {
        if (!TRY(waitReady(out_, POLLOUT))) return failPlain("mcp: write: stream closed");
        ssize_t n = ::write(out_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return failPlain(errnoText("write"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void FdStream::close() {
    uint64_t one = 1;
    // The counter only has to become non-zero; a full counter is just as good.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// ---- MemoryStream -----------------------------------------------------------

struct MemoryStream::Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
    std::size_t offset = 0;
    bool closed = false;
    std::atomic<uint64_t> changes{0};  // bumped by every write and close, read without the lock

    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
            ++changes;
        }
        cv.notify_all();
    }
};

MemoryStream::MemoryStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
    : in_(std::move(in)), out_(std::move(out)) {}

MemoryStream::~MemoryStream() {
    close();
}

Result<std::size_t> MemoryStream::read(std::span<char> buffer) {
    std::unique_lock lock(in_->mu);
    if (in_->offset == in_->data.size() && !in_->closed) {
        // Round trips over a memory pipe should measure their ends, not thread wake-ups.
        uint64_t seen = in_->changes.load();
        lock.unlock();
        spinUntil([&] { return in_->changes.load(std::memory_order_relaxed) != seen; });
        lock.lock();
    }
    in_->cv.wait(lock, [&] { return in_->offset < in_->data.size() || in_->closed; });
    std::size_t available = in_->data.size() - in_->offset;
    if (available == 0) return std::size_t{0};
    std::size_t n = std::min(available, buffer.size());
    std::memcpy(buffer.data(), in_->data.data() + in_->offset, n);
    in_->offset += n;
    if (in_->offset == in_->data.size()) {
        in_->data.clear();
        in_->offset = 0;
    }
    return n;
}

Result<void> MemoryStream::write(std::string_view bytes) {
    {
        std::lock_guard lock(out_->mu);
        if (out_->closed) return failPlain("mcp: write: stream closed");
        out_->data.append(bytes);
        ++out_->changes;
    }
    out_->cv.notify_all();
    return {};
}

void MemoryStream::close() {
    out_->close();
    in_->close();
}

void MemoryStream::closeWrite() {
    out_->close();
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryPipe() {
    auto ab = std::make_shared<MemoryStream::Channel>();
    auto ba = std::make_shared<MemoryStream::Channel>();
    return {std::make_unique<MemoryStream>(ba, ab), std::make_unique<MemoryStream>(ab, ba)};
}

// ---- LineReader -------------------------------------------------------------

Result<LineReader::Line> LineReader::next() {
    bool skipping = false;
    for (;;) {
        std::string_view pending(buffer_.data() + start_, buffer_.size() - start_);
        if (auto* nl =
                static_cast<const char*>(std::memchr(pending.data() + scanned_, '\n', pending.size() - scanned_))) {
            std::size_t length = static_cast<std::size_t>(nl - pending.data());
            Line line;
            if (skipping || length > max_) {
                line.kind = Line::Kind::TooLong;
            } else {
                line.kind = Line::Kind::Text;
                std::size_t end = length;
                if (end > 0 && pending[end - 1] == '\r') --end;
                line.text.assign(pending.data(), end);
            }
            start_ += length + 1;
            scanned_ = 0;
            if (start_ == buffer_.size()) {
                buffer_.clear();
                start_ = 0;
            }
            return line;
        }
        scanned_ = pending.size();
        if (scanned_ > max_) {
            // Drop what is held of an over-long line; only its end is still needed.
            skipping = true;
            buffer_.clear();
            start_ = 0;
            scanned_ = 0;
        }
        if (ended_) {
            if (pending.empty() && !skipping) return Line{};
            Line line;
            line.kind = skipping ? Line::Kind::TooLong : Line::Kind::Text;
            if (!skipping) line.text.assign(pending.data(), pending.size());
            buffer_.clear();
            start_ = 0;
            scanned_ = 0;
            return line;
        }
        if (start_ > 0 && start_ >= buffer_.size() / 2) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkBytes);
        auto n = TRY(stream_.read(std::span<char>(chunk_.get(), kChunkBytes)));
        buffer_.append(chunk_.get(), n);
        if (n == 0) ended_ = true;
    }
}

}  // namespace nimbra::mcp
