// Tests that need something of the machine beyond the build: a program (node,
// python3 with its cryptography package, openssl) or root (to give a file to
// another user, to start a system unit). Without it such a test is skipped with
// the reason; with NIMBRA_E2E_STRICT set (scripts/test sets it to 1, as for the
// end-to-end suites) it fails with the reason, so a run that lacks a real
// component cannot pass unnoticed.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace nimbra::testsupport {

inline bool strictComponents() {
    const char* value = std::getenv("NIMBRA_E2E_STRICT");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace nimbra::testsupport

// Ends the current test (or its SetUp) for want of a component; reason is
// anything a gtest message can stream.
#define NIMBRA_MISSING_COMPONENT(reason)                                                                \
    do {                                                                                                \
        if (::nimbra::testsupport::strictComponents())                                                  \
            GTEST_FAIL() << (reason) << " (NIMBRA_E2E_STRICT is set; unset it to skip this knowingly)"; \
        else                                                                                            \
            GTEST_SKIP() << (reason);                                                                   \
    } while (false)
