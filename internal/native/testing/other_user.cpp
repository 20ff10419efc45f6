#include "native/testing/other_user.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "identityformat/sign.h"

namespace nimbra::native::testing {

namespace {

// The other user's client: each argument after the port is one request in
// base64; the answers go to standard output, each followed by a NUL.
constexpr const char* kClient =
    "import base64,socket,sys\n"
    "for arg in sys.argv[2:]:\n"
    "    s=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])))\n"
    "    s.settimeout(10)\n"
    "    s.sendall(base64.b64decode(arg))\n"
    "    d=b\"\"\n"
    "    try:\n"
    "        while True:\n"
    "            c=s.recv(4096)\n"
    "            if not c: break\n"
    "            d+=c\n"
    "    except OSError: pass\n"
    "    s.close()\n"
    "    sys.stdout.buffer.write(d+b\"\\0\")\n";

// The other user's hit and run: the request in base64, then how many times.
constexpr const char* kLeaver =
    "import base64,socket,sys\n"
    "r=base64.b64decode(sys.argv[2])\n"
    "for _ in range(int(sys.argv[3])):\n"
    "    s=socket.create_connection((\"127.0.0.1\",int(sys.argv[1])))\n"
    "    s.sendall(r)\n"
    "    s.close()\n";

std::string asOtherUser(const char* script) {
    return "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -I -c '" + std::string(script) + "' ";
}

}  // namespace

bool canActAsOtherUser() {
    return ::geteuid() == 0;
}

std::vector<std::string> exchangeAsOtherUser(int port, const std::vector<std::string>& requests) {
    std::string command = asOtherUser(kClient) + std::to_string(port);
    for (const auto& request : requests) command += " " + identityformat::Base64(request);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    std::vector<std::string> answers;
    for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
        answers.push_back(out.substr(at, end - at));
    answers.resize(requests.size());
    return answers;
}

}  // namespace nimbra::native::testing

namespace nimbra::native::testing {

bool sendAndLeaveAsOtherUser(int port, const std::string& request, int times) {
    const std::string command =
        asOtherUser(kLeaver) + std::to_string(port) + " " + identityformat::Base64(request) + " " + std::to_string(times);
    return std::system(command.c_str()) == 0;
}

}  // namespace nimbra::native::testing
