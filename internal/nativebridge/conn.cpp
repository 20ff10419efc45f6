// Buffered unix stream connections with deadlines and interrupts.
#include "nativebridge/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbra::nativebridge {

void SocketHandle::interrupt() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketHandle::close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

InterruptOnCancel::InterruptOnCancel(const Context& ctx, std::shared_ptr<SocketHandle> handle) : ctx_(ctx) {
    id_ = ctx_.onCancel([handle = std::move(handle)] { handle->interrupt(); });
}

InterruptOnCancel::~InterruptOnCancel() {
    if (id_ != 0) ctx_.removeCallback(id_);
}

// The buffer is left uninitialised: only what arrives is ever read, and zeroing
// 64 KiB per connection cost every short-lived process 16 page faults.
Connection::Connection(UniqueFd fd)
    : handle_(std::make_shared<SocketHandle>(fd.release())),
      buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

Result<void> Connection::wait(short events) {
    if (fd() < 0) return failPlain("use of closed connection");
    for (;;) {
        int timeout = -1;
        if (deadline_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            if (left <= 0) return std::unexpected(timeoutError());
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd p[2] = {{fd(), events, 0}, {also_, POLLIN, 0}};
        int r = ::poll(p, also_ >= 0 ? 2 : 1, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sysError("poll", errno));
        }
        if (r == 0) continue;  // the deadline is checked again above
        if (p[0].revents == 0) {
            takeAlso_();
            continue;
        }
        return {};
    }
}

Result<std::size_t> Connection::fill() {
    if (start_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    for (;;) {
        TRY(wait(POLLIN));
        ssize_t n = ::recv(fd(), buffer_.get() + end_, kBufferSize - end_, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(sysError("read", errno));
        }
        end_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
    }
}

Result<std::size_t> Connection::read(std::span<char> buffer) {
    if (buffer.empty()) return std::size_t{0};
    if (start_ < end_) {
        std::size_t n = std::min(buffer.size(), end_ - start_);
        std::memcpy(buffer.data(), buffer_.get() + start_, n);
        start_ += n;
        return n;
    }
    for (;;) {
        TRY(wait(POLLIN));
        ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(sysError("read", errno));
        }
        return static_cast<std::size_t>(n);
    }
}

Result<void> Connection::readFull(std::span<char> buffer) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        std::size_t n = TRY(read(buffer.subspan(got)));
        if (n == 0) return std::unexpected(got == 0 ? eofError() : unexpectedEofError());
        got += n;
    }
    return {};
}

Result<std::string> Connection::readLine(std::size_t limit) {
    // Lines longer than the buffer collect in `longer`; the buffer then starts over.
    std::string longer;
    std::size_t scanned = 0;
    for (;;) {
        const char* begin = buffer_.get() + start_;
        const void* nl = std::memchr(begin + scanned, '\n', end_ - start_ - scanned);
        if (nl != nullptr) {
            std::size_t len = static_cast<const char*>(nl) - begin + 1;
            if (longer.size() + len > limit) return failPlain("buffer full");
            longer.append(begin, len);
            start_ += len;
            return longer;
        }
        scanned = end_ - start_;
        if (longer.size() + scanned >= limit) return failPlain("buffer full");
        if (scanned >= kBufferSize) {
            longer.append(begin, scanned);
            start_ = end_ = scanned = 0;
        }
        std::size_t n = TRY(fill());
        if (n == 0) return std::unexpected(longer.empty() && scanned == 0 ? eofError() : unexpectedEofError());
    }
}

Result<void> Connection::writeAll(std::string_view data) {
    while (!data.empty()) {
        TRY(wait(POLLOUT));
        ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(sysError("write", errno));
        }
        if (n == 0) return failPlain("short write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> Connection::shutdownWrite() {
    if (::shutdown(fd(), SHUT_WR) != 0) return std::unexpected(sysError("shutdown", errno));
    return {};
}

DeadlineContext::DeadlineContext(const Context& parent, Clock::time_point deadline)
    : ctx_(parent.child()), deadline_(deadline) {
    timer_ = std::thread([ctx = ctx_, stop = stop_, deadline] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !stop.waitFor(left)) ctx.cancel();
    });
}

DeadlineContext::~DeadlineContext() {
    stop_.cancel();
    timer_.join();
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::notify() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace nimbra::nativebridge
