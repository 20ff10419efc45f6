#include "requiredlibrary/required_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace nimbra::requiredlibrary {

RequiredLibrary::RequiredLibrary(const char* label, const char* soname) : label_(label), soname_(soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        refuse(why != nullptr ? why : "unknown", "");
    }
}

void* RequiredLibrary::symbol(const char* name) const {
    void* found = ::dlsym(handle_, name);
    if (found == nullptr) refuse("it has no ", name);
    return found;
}

// Written with write(2) alone: the process may be in the middle of its start.
void RequiredLibrary::refuse(const char* why, const char* what) const {
    std::string_view parts[] = {"nimbra: ", label_, " could not be loaded: ", soname_, ": ", why, what, "\n"};
    for (auto part : parts) (void)!::write(STDERR_FILENO, part.data(), part.size());
    std::_Exit(127);
}

}  // namespace nimbra::requiredlibrary
