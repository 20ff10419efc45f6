// Shared errors and the log line of the native service and its client.
#include "nativebridge/bridge.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace nimbra::nativebridge {

namespace {
constexpr std::string_view kPaused = "native_service_paused";
constexpr std::string_view kUnavailable = "native_service_unavailable";

// The text in double quotes; a byte that is not part of a UTF-8 character is
// written as \xNN, never replaced.
void appendLogQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const std::size_t at = i;
            const char32_t cp = protocol::decodeUtf8(text, i);
            if (cp == 0xFFFD && i - at == 1) hex(c);
            else out.append(text.substr(at, i - at));
        }
    }
    out += '"';
}
}  // namespace

std::string logQuoted(std::string_view text) {
    std::string out;
    appendLogQuoted(out, text);
    return out;
}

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

void logLine(std::string_view level, std::string_view message, std::string_view code, std::string_view error) {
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
    if (!error.empty()) {
        line += " error=";
        appendLogQuoted(line, error);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace nimbra::nativebridge
