// The executable loads the HTTP library of the review page when a page first
// starts, not at every process start: loading it (and the TLS libraries it
// brings, whose initialisers read the system's TLS configuration) cost a host
// several milliseconds on every MCP start although only the service ever opens
// a page. Each entry below stands for one library function the review page
// calls; the executable links without the library, so a call missing here is
// a link error. The library is a dependency of the package: when it cannot be
// loaded, the process stops with the loader's message, as it did at start.
#include <dlfcn.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

[[noreturn]] void unavailable(const char* what) {
    const char* reason = ::dlerror();
    std::fprintf(stderr, "nimbra: %s: %s\n", what, reason != nullptr ? reason : "not found");
    std::abort();
}

void* library() {
    static void* handle = [] {
        void* h = ::dlopen(NIMBRA_HTTPLIB_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) unavailable("cannot load " NIMBRA_HTTPLIB_SONAME);
        return h;
    }();
    return handle;
}

template <class Function>
Function* resolve(const char* symbol) {
    void* address = ::dlsym(library(), symbol);
    if (address == nullptr) unavailable(symbol);
    return reinterpret_cast<Function*>(address);
}

}  // namespace

// Defines the library's symbol as a function with the same parameters (a
// member function takes the object first) that calls the loaded definition.
#define NIMBRA_HTTP_ENTRY(Ret, name, symbol, params, ...)      \
    extern "C" Ret name params __asm__(symbol);                \
    Ret name params {                                          \
        static auto* const real = resolve<Ret params>(symbol); \
        return real(__VA_ARGS__);                              \
    }

using String = std::string;
using httplib::Response;
using httplib::Server;

NIMBRA_HTTP_ENTRY(void, nimbraHttpServerConstruct, "_ZN7httplib6ServerC1Ev", (Server * self), self)
NIMBRA_HTTP_ENTRY(void, nimbraHttpServerDestroy, "_ZN7httplib6ServerD1Ev", (Server * self), self)
NIMBRA_HTTP_ENTRY(Server&, nimbraHttpSetReadTimeout, "_ZN7httplib6Server16set_read_timeoutEll",
                  (Server * self, time_t sec, time_t usec), self, sec, usec)
NIMBRA_HTTP_ENTRY(Server&, nimbraHttpSetWriteTimeout, "_ZN7httplib6Server17set_write_timeoutEll",
                  (Server * self, time_t sec, time_t usec), self, sec, usec)
NIMBRA_HTTP_ENTRY(Server&, nimbraHttpSetKeepAliveTimeout, "_ZN7httplib6Server22set_keep_alive_timeoutEl",
                  (Server * self, time_t sec), self, sec)
NIMBRA_HTTP_ENTRY(Server&, nimbraHttpSetPreRoutingHandler,
                  "_ZN7httplib6Server23set_pre_routing_handlerESt8functionIFNS0_15HandlerResponseERKNS_"
                  "7RequestERNS_8ResponseEEE",
                  (Server * self, Server::HandlerWithResponse handler), self, std::move(handler))
NIMBRA_HTTP_ENTRY(Server&, nimbraHttpPost,
                  "_ZN7httplib6Server4PostERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESt8functionIFvRKNS_"
                  "7RequestERNS_8ResponseERKNS_13ContentReaderEEE",
                  (Server * self, const String& pattern, Server::HandlerWithContentReader handler), self, pattern,
                  std::move(handler))
NIMBRA_HTTP_ENTRY(int, nimbraHttpBindToAnyPort,
                  "_ZN7httplib6Server16bind_to_any_portERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi",
                  (Server * self, const String& host, int flags), self, host, flags)
NIMBRA_HTTP_ENTRY(bool, nimbraHttpListenAfterBind, "_ZN7httplib6Server17listen_after_bindEv", (Server * self), self)
NIMBRA_HTTP_ENTRY(bool, nimbraHttpIsRunning, "_ZNK7httplib6Server10is_runningEv", (const Server* self), self)
NIMBRA_HTTP_ENTRY(void, nimbraHttpStop, "_ZN7httplib6Server4stopEv", (Server * self), self)
NIMBRA_HTTP_ENTRY(void, nimbraHttpSetHeader,
                  "_ZN7httplib8Response10set_headerERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
                  (Response * self, const String& name, const String& value), self, name, value)
NIMBRA_HTTP_ENTRY(void, nimbraHttpSetContent,
                  "_ZN7httplib8Response11set_contentERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES8_",
                  (Response * self, const String& body, const String& contentType), self, body, contentType)
