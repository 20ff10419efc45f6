// The public JSON fetch: the address and URL rules and the two bounded readers.
#include "native/publicfetch/public_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libcurl/libcurl.h"
#include "native/connection/connection_http.h"
#include "protocol/json.h"

namespace nimbra::publicfetch {

namespace {

struct Prefix {
    const char* address;
    int bits;
};

// Special-purpose ranges that are never public.
constexpr Prefix kRefused[] = {
    {"0.0.0.0", 8},        {"100.64.0.0", 10},     {"192.0.0.0", 24},      {"192.0.2.0", 24},
    {"192.88.99.0", 24},   {"192.175.48.0", 24},   {"192.31.196.0", 24},   {"192.52.193.0", 24},
    {"198.18.0.0", 15},    {"198.51.100.0", 24},   {"203.0.113.0", 24},    {"240.0.0.0", 4},
    {"2001:db8::", 32},    {"2001::", 23},         {"2001:10::", 28},      {"2001:20::", 28},
    {"2001:30::", 28},     {"2002::", 16},         {"64:ff9b::", 96},      {"64:ff9b:1::", 48},
    {"100::", 64},         {"fec0::", 10},         {"::ffff:0:0:0", 96},   {"2620:4f:8000::", 48},
    {"5f00::", 16},        {"3fff::", 20},
};

bool within(const IPAddress& address, const IPAddress& prefix, int bits) {
    if (address.v6 != prefix.v6) return false;
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8;
        const int mask = 0x80 >> (i % 8);
        if ((address.bytes[byte] & mask) != (prefix.bytes[byte] & mask)) return false;
    }
    return true;
}

bool within(const IPAddress& address, const char* prefix, int bits) {
    return within(address, *IPAddress::parse(prefix), bits);
}

bool v4Mapped(const IPAddress& a) {
    if (!a.v6) return false;
    for (int i = 0; i < 10; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerASCII);
    return out;
}

// The parts of an absolute URL that the rules look at.
struct URLParts {
    std::string host;  // without brackets
    bool literal6 = false;
    std::string port;  // as written
    bool hasPort = false;
};

bool hostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Parses scheme "https" (any case), an authority without user information, a
// path; refuses a query, a fragment, controls and spaces.
std::optional<URLParts> parseURL(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    constexpr std::string_view scheme = "https://";
    if (text.size() < scheme.size() || lowered(text.substr(0, scheme.size())) != scheme) return std::nullopt;
    if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
    URLParts parts;
    std::string_view host = authority;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            parts.hasPort = true;
            parts.port = std::string(after.substr(1));
        }
        auto address = IPAddress::parse(host);
        if (!address || !address->v6) return std::nullopt;
        parts.literal6 = true;
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            parts.hasPort = true;
            parts.port = std::string(authority.substr(colon + 1));
        }
        if (!std::all_of(host.begin(), host.end(), hostCharacter)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    parts.host = std::string(host);
    return parts;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

namespace {

// Resolution on a thread of its own, so that a resolver that hangs past the
// deadline or a cancelled caller ends the wait at once; the thread finishes
// on its own and its late answer is dropped.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool woken = false;
    std::vector<IPAddress> addresses;
};

std::vector<IPAddress> resolve(const Context& ctx, const std::string& host,
                               std::chrono::steady_clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            std::vector<IPAddress> out;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
                for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                    IPAddress address;
                    if (a->ai_family == AF_INET) {
                        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                        std::memcpy(address.bytes.data(), &in->sin_addr, 4);
                    } else if (a->ai_family == AF_INET6) {
                        const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
                        address.v6 = true;
                        std::memcpy(address.bytes.data(), &in->sin6_addr, 16);
                    } else {
                        continue;
                    }
                    const bool seen = std::any_of(out.begin(), out.end(), [&](const IPAddress& o) {
                        return o.v6 == address.v6 && o.bytes == address.bytes;
                    });
                    if (!seen) out.push_back(address);
                }
                freeaddrinfo(found);
            }
            std::lock_guard lock(lookup->mu);
            lookup->addresses = std::move(out);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};
    }
    const uint64_t callback = ctx.onCancel([lookup] {
        std::lock_guard lock(lookup->mu);
        lookup->woken = true;
        lookup->cv.notify_all();
    });
    std::vector<IPAddress> result;
    {
        std::unique_lock lock(lookup->mu);
        lookup->cv.wait_until(lock, deadline, [&] { return lookup->done || lookup->woken; });
        if (lookup->done && !ctx.cancelled() && std::chrono::steady_clock::now() < deadline)
            result = lookup->addresses;
    }
    ctx.removeCallback(callback);
    return result;
}

fault::Error plain(std::string text) { return fault::Error::plain(std::move(text)); }

const char* exchangeFailureText(native::HTTPFailure failure) {
    switch (failure) {
        case native::HTTPFailure::timeout: return "public endpoint request timed out";
        case native::HTTPFailure::cancelled: return "public endpoint request cancelled";
        case native::HTTPFailure::transport: return "public endpoint request failed";
        case native::HTTPFailure::tooLarge:
        case native::HTTPFailure::unreadable: return "invalid public endpoint body";
    }
    return "public endpoint request failed";
}

constexpr std::string_view kGitHubAPIHost = "api.github.com";
constexpr std::string_view kA2AKind = "public_a2a_rejected";

}  // namespace

Result<native::HTTPSClient> OneRequestClient(std::chrono::milliseconds timeout) {
    TRY(libcurl::load());
    CURL* h = curl_easy_init();
    if (h == nullptr) return failPlain("public fetch: cannot create a client");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    return native::HTTPSClient::adopt(h, timeout);
}

std::expected<std::string, PinFailure> PinnedConnectTo(const Context& ctx, std::string_view url,
                                                       std::chrono::steady_clock::time_point deadline) {
    const auto parts = parseURL(url);
    if (!parts) return std::unexpected(PinFailure::unavailable);
    const auto addresses = resolve(ctx, parts->host, deadline);
    if (addresses.empty()) return std::unexpected(PinFailure::unavailable);
    for (const auto& address : addresses)
        if (!IsPublicAddress(address)) return std::unexpected(PinFailure::unsafe);
    const IPAddress& pinned = addresses.front();
    const std::string target = pinned.v6 ? "[" + pinned.text() + "]" : pinned.text();
    return "::" + target + ":443";
}

namespace {

enum class Reader { document, card };

Result<std::string> read(const Context& ctx, std::string_view url, std::size_t limit,
                         std::chrono::milliseconds timeout, Reader reader) {
    const char* invalid = reader == Reader::document ? "invalid public request" : "invalid public card read";
    if (!ValidURL(url) || limit < 1 || limit > kMaxBytes || timeout < kMinTimeout || timeout > kMaxTimeout)
        return std::unexpected(plain(invalid));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const URLParts parts = *parseURL(url);

    auto connectTo = PinnedConnectTo(ctx, url, deadline);
    if (!connectTo)
        return std::unexpected(plain(connectTo.error() == PinFailure::unavailable ? "public endpoint unavailable"
                                                                                   : "unsafe public DNS result"));

    auto client = TRY(OneRequestClient(timeout));
    native::HTTPRequest request;
    request.method = "GET";
    request.url = std::string(url);
    request.headers = {"Accept: application/json", "User-Agent: Nimbra-Official/0.1"};
    if (reader == Reader::document && lowered(parts.host) == kGitHubAPIHost)
        request.headers.push_back("X-GitHub-Api-Version: 2026-03-10");
    request.limit = limit;
    request.connectTo = *connectTo;
    auto answer = native::exchange(client, ctx, deadline, request);
    if (!answer) return std::unexpected(plain(exchangeFailureText(answer.error())));

    if (reader == Reader::card && (answer->status == 401 || answer->status == 403))
        return std::unexpected(A2ARejected(static_cast<int>(answer->status)));
    const std::string type = lowered(answer->contentType);
    if (answer->status != 200 || (type != "application/json" && !type.starts_with("application/json;")) ||
        !answer->contentEncoding.empty())
        return std::unexpected(plain("invalid public endpoint response"));
    std::string body = std::move(answer->body);
    if (body.size() > limit || !protocol::ValidUtf8(body)) return std::unexpected(plain("invalid public endpoint body"));
    if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
    if (!protocol::Valid(body)) return std::unexpected(plain("invalid public endpoint JSON"));
    return body;
}

}  // namespace

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string copy(text);
    IPAddress out;
    if (copy.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
        return out;
    }
    if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.v6 = true;
    return out;
}

std::string IPAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

bool IsPublicAddress(const IPAddress& a) {
    if (v4Mapped(a)) return false;
    if (!a.v6) {
        const uint32_t v = (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) |
                           (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
        if (v == 0 || v == 0xFFFFFFFFu) return false;  // unspecified, limited broadcast
        if (within(a, "127.0.0.0", 8) || within(a, "224.0.0.0", 4) || within(a, "169.254.0.0", 16) ||
            within(a, "10.0.0.0", 8) || within(a, "172.16.0.0", 12) || within(a, "192.168.0.0", 16))
            return false;
    } else {
        const bool unspecified = std::all_of(a.bytes.begin(), a.bytes.end(), [](uint8_t b) { return b == 0; });
        if (unspecified || within(a, "::1", 128) || within(a, "ff00::", 8) || within(a, "fe80::", 10) ||
            within(a, "fc00::", 7))
            return false;
    }
    for (const auto& prefix : kRefused)
        if (within(a, prefix.address, prefix.bits)) return false;
    return true;
}

bool ValidURL(std::string_view text) {
    auto parts = parseURL(text);
    if (!parts) return false;
    if (parts->hasPort && parts->port != "443") return false;
    const std::string host = lowered(parts->host);
    if (!parts->literal6 && (endsWith(host, ".") || host == "localhost" || endsWith(host, ".localhost") ||
                             endsWith(host, ".local")))
        return false;
    if (auto address = IPAddress::parse(host)) return IsPublicAddress(*address);
    return true;
}

Result<std::string> Get(const Context& ctx, std::string_view url, std::size_t limit,
                        std::chrono::milliseconds timeout) {
    return read(ctx, url, limit, timeout, Reader::document);
}

Result<std::string> GetA2ACard(const Context& ctx, std::string_view url, std::size_t limit,
                               std::chrono::milliseconds timeout) {
    return read(ctx, url, limit, timeout, Reader::card);
}

fault::Error A2ARejected(int status) {
    return fault::Error::plain("public A2A endpoint rejected request").tagged(std::string(kA2AKind),
                                                                               std::to_string(status));
}

std::optional<int> a2aRejectedStatus(const fault::Error& error) {
    const fault::Error* found = error.find(kA2AKind);
    if (found == nullptr) return std::nullopt;
    return std::stoi(found->detail());
}

}  // namespace nimbra::publicfetch
