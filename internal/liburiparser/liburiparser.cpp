// The liburiparser functions the executable calls, each forwarding to the
// shared library opened with dlopen when the first of them is called. Only
// the checks of a few web addresses in records and task materials parse a
// URI; every other start (help, a host's MCP relay, the version) would pay
// for loading and binding the library at start for nothing.
//
// Linked into the executable only: the tests and the other programs link
// liburiparser itself. Once every reference is defined here, --as-needed
// leaves liburiparser off the executable's list of needed libraries.
#include <uriparser/Uri.h>

#include "requiredlibrary/required_library.h"

namespace {

struct Functions {
    decltype(&::uriParseSingleUriExA) parse = nullptr;
    decltype(&::uriFreeUriMembersA) free = nullptr;
};

Functions open() {
    const nimbra::requiredlibrary::RequiredLibrary library("liburiparser", NIMBRA_LIBURIPARSER_SONAME);
    Functions f;
    library.resolve(f.parse, "uriParseSingleUriExA");
    library.resolve(f.free, "uriFreeUriMembersA");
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
