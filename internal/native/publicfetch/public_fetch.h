// Public JSON fetch: reads of JSON documents at addresses learnt from others
// (discovery documents, agent cards) that never reach the local machine, a
// private network or a special-purpose address, whatever the URL or the name
// service says.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_http.h"

namespace nimbra::publicfetch {

// An IPv4 or IPv6 address.
struct IPAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

    // A literal as written ("192.0.2.1", "2001:db8::1"), without brackets.
    static std::optional<IPAddress> parse(std::string_view text);
    std::string text() const;
};

// Whether the address is public: not IPv4-mapped IPv6, global unicast, not
// private, loopback or link-local, and outside the refused special-purpose
// prefixes.
bool IsPublicAddress(const IPAddress& address);

// Whether text is a public https URL: a host, no user information (not even
// an empty one), no query or fragment, port absent or 443, a host name not
// ending in ".", ".local" or ".localhost" nor "localhost", and an address
// literal only when public. Host names are not resolved.
bool ValidURL(std::string_view text);


// Why a host gives no address to connect to.
enum class PinFailure {
    unavailable,  // not resolved within the deadline, or no address
    unsafe,       // one of its addresses is not public
};

// Resolves the host of a URL ValidURL accepts (both families, until the
// deadline or ctx's cancellation) and answers the HTTPRequest connectTo
// that dials only its first address at port 443, so that the HTTP layer
// never resolves the name again; every address must be public.
std::expected<std::string, PinFailure> PinnedConnectTo(const Context& ctx, std::string_view url,
                                                       std::chrono::steady_clock::time_point deadline);

// A client for one exchange: https only over HTTP/1.1, TLS 1.2 or later with the system's
// roots, no proxy, a fresh connection closed afterwards, no redirect, no
// compression requested or decoded, no cookies.
Result<native::HTTPSClient> OneRequestClient(std::chrono::milliseconds timeout);

// Limits of both readers.
inline constexpr std::size_t kMaxBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kMinTimeout{1};
inline constexpr std::chrono::milliseconds kMaxTimeout{30'000};

// Reads a public JSON document: the host resolved here (both families, within
// the time-out), every address public, only the first dialled on port 443, no
// proxy, redirect, compression, cookie or connection reuse; status 200, a JSON
// content type, no content encoding, at most limit bytes of UTF-8 holding one
// JSON value. A leading byte order mark is removed. Failures are plain texts
// without a code ("invalid public request", "public endpoint unavailable",
// "unsafe public DNS result", "invalid public endpoint response", "invalid
// public endpoint body", "invalid public endpoint JSON"), or the HTTPS
// client's own failure.
Result<std::string> Get(const Context& ctx, std::string_view url, std::size_t limit,
                        std::chrono::milliseconds timeout);

// Reads an agent card as Get does, except: invalid arguments are "invalid
// public card read", no GitHub header is ever sent, and a 401 or 403 answer
// fails with A2ARejected.
Result<std::string> GetA2ACard(const Context& ctx, std::string_view url, std::size_t limit,
                               std::chrono::milliseconds timeout);

// The refusal of an agent endpoint: text "public A2A endpoint rejected
// request", with the status (401 or 403) readable by a2aRejectedStatus.
fault::Error A2ARejected(int status);
std::optional<int> a2aRejectedStatus(const fault::Error& error);

}  // namespace nimbra::publicfetch
