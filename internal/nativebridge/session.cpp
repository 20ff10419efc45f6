// Defaults of the profile seam, the in-memory pipe and the task group.
#include "nativebridge/session.h"

#include <algorithm>
#include <cstring>

namespace nimbra::nativebridge {

Result<void> ProfileServers::prepare(std::string_view) {
    return {};
}

Result<protocol::Value> ProfileServers::command(const CommandInput&, const Context&) {
    return fail("native_runtime_required", 400);
}

Result<protocol::Value> ProfileServers::connectService(const Context&) {
    return fail("native_runtime_required", 400);
}

Result<void> ProfileServers::drainIngress(const Context&) {
    return {};
}

int64_t ProfileServers::pendingInteractions() {
    return 0;
}

int64_t ProfileServers::pendingHostNotifications() {
    return 0;
}

Result<void> Pipe::write(std::string_view data) {
    std::unique_lock lock(mu_);
    if (writeClosed_ || readClosed_) return failPlain("io: read/write on closed pipe");
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || readClosed_; });
    bool complete = pending_.empty();
    pending_ = {};
    if (!complete) return failPlain("io: read/write on closed pipe");
    return {};
}

Result<std::size_t> Pipe::read(std::span<char> buffer) {
    std::unique_lock lock(mu_);
    if (readClosed_) return failPlain("io: read/write on closed pipe");
    cv_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
    if (!pending_.empty() && !readClosed_) {
        std::size_t n = std::min(buffer.size(), pending_.size());
        std::memcpy(buffer.data(), pending_.data(), n);
        pending_.remove_prefix(n);
        if (pending_.empty()) cv_.notify_all();
        return n;
    }
    if (readClosed_) return failPlain("io: read/write on closed pipe");
    if (error_) return std::unexpected(*error_);
    return std::size_t{0};
}

void Pipe::closeWrite(std::optional<fault::Error> error) {
    std::lock_guard lock(mu_);
    if (writeClosed_) return;
    writeClosed_ = true;
    error_ = std::move(error);
    cv_.notify_all();
}

void Pipe::closeRead() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    cv_.notify_all();
}

}  // namespace nimbra::nativebridge
