// Another local user in tests: raw HTTP exchanges with a loopback server sent
// from a process of an unprivileged user (uid and gid 65534, no groups).
#pragma once

#include <memory>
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

// A flood of connections to 127.0.0.1:port from a process of the other user:
// held connections kept open (one the server closes is opened again at once)
// and churners loops that each connect, send a request and leave, over and
// over. It runs until the flood is destroyed, which ends the process and
// waits for it.
class OtherUserFlood {
public:
    // Starts it; nothing when the process could not be started.
    static std::unique_ptr<OtherUserFlood> start(int port, int held, int churners);
    ~OtherUserFlood();
    OtherUserFlood(const OtherUserFlood&) = delete;
    OtherUserFlood& operator=(const OtherUserFlood&) = delete;

    // Waits until every held connection was opened once and each churner has
    // sent its first request; false when the process ended first.
    bool waitRunning();

private:
    OtherUserFlood(int pid, int control, int report) : pid_(pid), control_(control), report_(report) {}
    int pid_;
    int control_;  // its standard input: closing it ends the flood
    int report_;   // its standard output: one line once it runs
};

}  // namespace nimbra::native::testing
