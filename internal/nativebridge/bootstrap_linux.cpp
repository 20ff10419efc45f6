// Reading the bootstrap environment of a systemd-started service.
#include "nativebridge/bootstrap_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "nativebridge/sysutil.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::size_t kBootstrapLimit = 1048576;
std::atomic<bool> transientBootstrap{false};

// Standard input is swapped for the null device rather than closed, so that
// descriptor 0 is never reused by a socket or a lock file.
void closeStandardInput() {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::close(null);
    } else {
        ::close(0);
    }
}

Result<std::string> readStandardInput() {
    std::string out;
    char buffer[16384];
    while (out.size() <= kBootstrapLimit) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failPlain("native service bootstrap unavailable");
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return failPlain("native service bootstrap unavailable");
}

Result<void> installBootstrap() {
    auto text = TRY(readStandardInput());
    std::vector<std::string> entries;
    if (!protocol::Decode(text, entries)) return failPlain("native service bootstrap invalid");
    ::clearenv();
    for (const auto& entry : entries) {
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || entry.find('\0') != std::string::npos)
            return failPlain("native service bootstrap invalid");
        std::string name = entry.substr(0, eq);
        if (::setenv(name.c_str(), entry.c_str() + eq + 1, 1) != 0)
            return failPlain("native service bootstrap invalid");
    }
    transientBootstrap = true;
    return {};
}

}  // namespace

Result<void> readServiceBootstrap() {
    const char* announced = std::getenv("NIMBRA_NATIVE_BOOTSTRAP");
    if (announced == nullptr || std::string_view(announced) != "1") return {};
    auto installed = installBootstrap();
    closeStandardInput();
    return installed;
}

bool linuxTransientBootstrap() {
    return transientBootstrap;
}

}  // namespace nimbra::nativebridge
