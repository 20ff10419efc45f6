#include "native/testing/other_user.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The other user's flood: port, held, churners. Prints one line once it
// runs, and ends when its standard input ends.
constexpr const char* kFlood =
    "import os,selectors,socket,sys,threading\n"
    "port,held,churners=(int(a) for a in sys.argv[1:4])\n"
    "req=b\"GET /page HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n\"\n"
    "started=threading.Semaphore(0)\n"
    "def dial():\n"
    "    while True:\n"
    "        try: return socket.create_connection((\"127.0.0.1\",port))\n"
    "        except OSError: pass\n"
    "def hold():\n"
    "    sel=selectors.DefaultSelector()\n"
    "    for _ in range(held): sel.register(dial(),selectors.EVENT_READ)\n"
    "    started.release()\n"
    "    while True:\n"
    "        for key,_ in sel.select():\n"
    "            s=key.fileobj\n"
    "            try: d=s.recv(4096)\n"
    "            except OSError: d=b\"\"\n"
    "            if d: continue\n"
    "            sel.unregister(s); s.close()\n"
    "            sel.register(dial(),selectors.EVENT_READ)\n"
    "def churn():\n"
    "    first=True\n"
    "    while True:\n"
    "        s=dial()\n"
    "        try: s.sendall(req)\n"
    "        except OSError: pass\n"
    "        s.close()\n"
    "        if first: started.release(); first=False\n"
    "for f in [hold]+[churn]*churners: threading.Thread(target=f,daemon=True).start()\n"
    "for _ in range(churners+1): started.acquire()\n"
    "sys.stdout.write(\"running\\n\"); sys.stdout.flush()\n"
    "sys.stdin.buffer.read()\n"
    "os._exit(0)\n";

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

namespace nimbra::native::testing {

std::unique_ptr<OtherUserFlood> OtherUserFlood::start(int port, int held, int churners) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return nullptr;
    }
    const std::string ports = std::to_string(port), helds = std::to_string(held), churns = std::to_string(churners);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                "-I", "-c", kFlood, ports.c_str(), helds.c_str(), churns.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    return std::unique_ptr<OtherUserFlood>(new OtherUserFlood(pid, in[1], out[0]));
}

bool OtherUserFlood::waitRunning() {
    std::string line;
    char c;
    for (ssize_t n; (n = ::read(report_, &c, 1)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (c == '\n') return line == "running";
        line += c;
    }
    return false;
}

OtherUserFlood::~OtherUserFlood() {
    ::close(control_);
    ::close(report_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace nimbra::native::testing
