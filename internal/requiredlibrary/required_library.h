// A shared library the executable opens with dlopen when the first of its
// functions is called, instead of linking it (libcrypto, liburiparser,
// libm): a start that never calls it does not pay for loading and binding
// it. Without the library, or without one of its functions, the process
// could not have started had it been linked, so it ends the way the dynamic
// loader would have ended it: one line on standard error, exit status 127.
//
// Linked into the executable only, with the forwarders that use it.
#pragma once

namespace nimbra::requiredlibrary {

class RequiredLibrary {
public:
    // Opens soname (RTLD_NOW, RTLD_LOCAL), or ends the process; label names
    // the library in the line ("libm"). The library stays loaded for the
    // life of the process.
    RequiredLibrary(const char* label, const char* soname);

    // Sets function to the library's default version of name (the one the
    // linker would have bound), or ends the process.
    template <class F>
    void resolve(F& function, const char* name) const {
        function = reinterpret_cast<F>(symbol(name));
    }

private:
    void* symbol(const char* name) const;
    [[noreturn]] void refuse(const char* why, const char* what) const;

    const char* label_;
    const char* soname_;
    void* handle_ = nullptr;
};

}  // namespace nimbra::requiredlibrary
