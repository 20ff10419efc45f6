// libcurl, loaded on first use: the program calls libcurl's own functions as
// <curl/curl.h> declares them, and this package defines them, opening the
// shared library only when one is first called.
#pragma once

#include "fault/fault.h"

namespace nimbra::libcurl {

// Loads libcurl and runs its global initialisation, once for the process;
// later calls give the first outcome. Fails with "libcurl could not be loaded:
// …" when the library, one of its functions or its initialisation is missing;
// every libcurl function then reports its own failure value (NULL,
// CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR, CURLUE_OUT_OF_MEMORY). Thread-safe.
Result<void> load();

// Makes store the certificate store that the TLS context sslContext (the
// SSL_CTX libcurl hands to a CURLOPT_SSL_CTX_FUNCTION) verifies its peer's
// chain against, taking a reference of its own to it. False, and nothing
// changed, when libcurl's TLS library is not the OpenSSL 3 the program was
// built for, or that library is not loaded.
bool useVerifyStore(void* sslContext, void* store);

// Whether libcurl is loaded and does its TLS with that OpenSSL 3, so that
// useVerifyStore can work on the contexts it hands out.
bool tlsIsOpenSSL();

}  // namespace nimbra::libcurl
