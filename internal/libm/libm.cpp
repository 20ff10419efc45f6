// The libm functions the executable calls (its own code, SQLite's and ICU's),
// each forwarding to the shared library opened with dlopen when the first of
// them is called. A host's MCP relay, help and the version compute nothing
// with them, and loading libm at every start (its mapping, its relocations
// and the choice of each function's variant for this processor) would cost
// each of them for nothing. dlsym gives each function's default version, the
// one the linker would have bound.
//
// Linked into the executable only: the tests and the other programs link
// libm itself. Once every reference is defined here, --as-needed leaves libm
// off the executable's list of needed libraries.
#include <fenv.h>
#include <gnu/lib-names.h>
#include <math.h>

#include "requiredlibrary/required_library.h"

namespace {

// Every libm function the executable calls, with its parameters.
#define NIMBRA_LIBM_UNARY(X)                                                                                  \
    X(acos) X(acosh) X(asin) X(asinh) X(atan) X(atanh) X(cos) X(cosh) X(exp) X(floor) X(log) X(sin) X(sinh) \
    X(sqrt) X(tan) X(tanh) X(trunc)

struct Functions {
#define NIMBRA_LIBM_MEMBER(name) double (*name)(double) = nullptr;
    NIMBRA_LIBM_UNARY(NIMBRA_LIBM_MEMBER)
#undef NIMBRA_LIBM_MEMBER
    double (*atan2)(double, double) = nullptr;
    double (*fmod)(double, double) = nullptr;
    double (*pow)(double, double) = nullptr;
    double (*modf)(double, double*) = nullptr;
    float (*expf)(float) = nullptr;
    float (*tanhf)(float) = nullptr;
    int (*fegetround)() = nullptr;
    int (*fesetround)(int) = nullptr;
};

Functions open() {
    const nimbra::requiredlibrary::RequiredLibrary library("libm", LIBM_SO);
    Functions f;
#define NIMBRA_LIBM_RESOLVE(name) library.resolve(f.name, #name);
    NIMBRA_LIBM_UNARY(NIMBRA_LIBM_RESOLVE)
#undef NIMBRA_LIBM_RESOLVE
    library.resolve(f.atan2, "atan2");
    library.resolve(f.fmod, "fmod");
    library.resolve(f.pow, "pow");
    library.resolve(f.modf, "modf");
    library.resolve(f.expf, "expf");
    library.resolve(f.tanhf, "tanhf");
    library.resolve(f.fegetround, "fegetround");
    library.resolve(f.fesetround, "fesetround");
    return f;
}

// Loaded once, then for the life of the process.
const Functions& functions() {
    static const Functions loaded = open();
    return loaded;
}

}  // namespace

// The definitions math.h and fenv.h declare.
extern "C" {

#define NIMBRA_LIBM_DEFINE(name) \
    double name(double x) noexcept { return functions().name(x); }
NIMBRA_LIBM_UNARY(NIMBRA_LIBM_DEFINE)
#undef NIMBRA_LIBM_DEFINE

double atan2(double y, double x) noexcept { return functions().atan2(y, x); }
double fmod(double x, double y) noexcept { return functions().fmod(x, y); }
double pow(double x, double y) noexcept { return functions().pow(x, y); }
double modf(double x, double* integral) noexcept { return functions().modf(x, integral); }
float expf(float x) noexcept { return functions().expf(x); }
float tanhf(float x) noexcept { return functions().tanhf(x); }
int fegetround() noexcept { return functions().fegetround(); }
int fesetround(int direction) noexcept { return functions().fesetround(direction); }

}  // extern "C"
