// The HTTP/1.1 messages of the loopback server: reading a request's head,
// writing a response, and the request's header and cookie lookups.
// Internal to the interaction folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "native/interaction/loopback_server.h"

namespace nimbra::native::loopback {

// Header names and similar tokens compared without letter case.
bool sameName(std::string_view a, std::string_view b);

// The reason phrase of a status this server sends; "Unknown" for others.
const char* reason(int status);

// A request's line and header fields as read.
struct RequestHead {
    BrowserRequest request;
    bool closeAfter = false;     // HTTP/1.0, or "Connection: close"
    std::size_t bodyLength = 0;  // Content-Length, 0 without one
};

// Parses the request line and header fields (the head up to and including
// the line break before the empty line); false for a malformed head, a
// Transfer-Encoding or more than one Content-Length.
bool parseRequestHead(std::string_view head, RequestHead& parsed);

// The bytes of a response: its status line and headers (Content-Length set
// here, Connection: close when close), then the body unless head.
std::string responseBytes(const BrowserResponse& response, bool head, bool close);

}  // namespace nimbra::native::loopback
