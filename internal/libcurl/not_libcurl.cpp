// A shared library that carries libcurl's soname but none of its functions.
extern "C" int nimbra_not_libcurl() { return 0; }
