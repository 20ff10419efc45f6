// Shared errors and the log line of the native service and its client.
#include "nativebridge/bridge.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace nimbra::nativebridge {

namespace {
constexpr std::string_view kPaused = "native_service_paused";
constexpr std::string_view kUnavailable = "native_service_unavailable";
// text in double quotes on one line: a quote, a backslash and control bytes
// are escaped, other bytes (a path's among them) are kept as they are.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}
}  // namespace

Response errorResponse(const fault::Error& e) {
    Response r;
    r.error = std::string(e.code());
    r.status = e.status();
    return r;
}

fault::Error ErrPaused() {
    return fault::Error(std::string(kPaused), 409);
}
fault::Error ErrUnavailable() {
    return fault::Error(std::string(kUnavailable), 503);
}
bool isPaused(const fault::Error& e) {
    return e.is(kPaused);
}
bool isUnavailableService(const fault::Error& e) {
    return e.is(kUnavailable);
}

void logLine(std::string_view level, std::string_view message, std::string_view code, std::string_view reason) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = stamp;
    line += ' ';
    line += level;
    line += ' ';
    line += message;
    line += " code=";
    line += code;
    if (!reason.empty()) {
        line += " error=";
        line += quoted(reason);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace nimbra::nativebridge
