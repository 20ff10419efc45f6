// Another local user in tests: raw HTTP exchanges with a loopback server sent
// from a process of an unprivileged user (uid and gid 65534, no groups).
#pragma once

#include <string>
#include <vector>

namespace nimbra::native::testing {

// Whether this test may act as another user: it runs as root.
bool canActAsOtherUser();

// Sends each request, whole as given, on a connection of its own to
// 127.0.0.1:port from a process of the other user, and answers what came back
// on each until the server closed it (empty when nothing did). The process
// reads no file and has ended when this returns.
std::vector<std::string> exchangeAsOtherUser(int port, const std::vector<std::string>& requests);

// Sends request, whole, on times connections of their own to 127.0.0.1:port
// from a process of the other user, closing each at once without waiting for
// an answer, so the server finds most of them already ended when it accepts
// them. The process has ended when this returns; false when it failed.
bool sendAndLeaveAsOtherUser(int port, const std::string& request, int times);

}  // namespace nimbra::native::testing
