// The liburiparser functions the executable calls, each forwarding to the
// shared library opened with dlopen when the first of them is called. Only
// the checks of a few web addresses in records and task materials parse a
// URI; every other start (help, a host's MCP relay, the version) would pay
// for loading and binding the library at start for nothing.
//
// Linked into the executable only: the tests and the other programs link
// liburiparser itself. Once every reference is defined here, --as-needed
// leaves liburiparser off the executable's list of needed libraries.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <uriparser/Uri.h>

namespace {

struct Functions {
    decltype(&::uriParseSingleUriExA) parse = nullptr;
    decltype(&::uriFreeUriMembersA) free = nullptr;
};

// Without liburiparser the process could not have started when it was
// linked; it ends the same way the dynamic loader would have ended it.
[[noreturn]] void refuse(const char* what, const char* why) {
    std::string_view texts[] = {"nimbra: liburiparser could not be loaded: ", what, ": ", why, "\n"};
    for (auto text : texts) (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::_Exit(127);
}

Functions open() {
    void* handle = ::dlopen(NIMBRA_LIBURIPARSER_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        refuse(NIMBRA_LIBURIPARSER_SONAME, why != nullptr ? why : "unknown");
    }
    Functions f;
    f.parse = reinterpret_cast<decltype(f.parse)>(::dlsym(handle, "uriParseSingleUriExA"));
    if (f.parse == nullptr) refuse(NIMBRA_LIBURIPARSER_SONAME, "it has no uriParseSingleUriExA");
    f.free = reinterpret_cast<decltype(f.free)>(::dlsym(handle, "uriFreeUriMembersA"));
    if (f.free == nullptr) refuse(NIMBRA_LIBURIPARSER_SONAME, "it has no uriFreeUriMembersA");
    return f;
}

// Loaded once, then for the life of the process.
const Functions& functions() {
    static const Functions loaded = open();
    return loaded;
}

}  // namespace

// The definitions the liburiparser headers declare.
extern "C" {

int uriParseSingleUriExA(UriUriA* uri, const char* first, const char* afterLast, const char** errorPos) {
    return functions().parse(uri, first, afterLast, errorPos);
}

void uriFreeUriMembersA(UriUriA* uri) { functions().free(uri); }

}  // extern "C"
