// The libcurl functions the program uses, each forwarding to the shared
// library opened with dlopen when the first of them is called: a process that
// never speaks HTTPS maps neither libcurl nor its chain of TLS, Kerberos, LDAP
// and SSH libraries, and pays nothing to bind them.
#include "libcurl/libcurl.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbra::libcurl {

namespace {

// Every libcurl function the program calls, curl_global_init first.
#define NIMBRA_LIBCURL_FUNCTIONS(X)                                                                         \
    X(curl_global_init)                                                                                     \
    X(curl_easy_init) X(curl_easy_duphandle) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo)  \
    X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_setopt) X(curl_multi_add_handle)                  \
    X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup)               \
    X(curl_multi_info_read) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup)    \
    X(curl_url_set) X(curl_url_get) X(curl_free) X(curl_share_init) X(curl_share_setopt)                  \
    X(curl_share_cleanup) X(curl_version_info)

// The library's own functions, resolved by name.
struct Functions {
#define NIMBRA_LIBCURL_MEMBER(name) decltype(&::name) name = nullptr;
    NIMBRA_LIBCURL_FUNCTIONS(NIMBRA_LIBCURL_MEMBER)
#undef NIMBRA_LIBCURL_MEMBER
};

struct Library {
    Functions functions;
    std::string failure;  // empty once loaded
};

Library open(const char* soname) {
    Library library;
    auto refuse = [&](const std::string& why) {
        library.failure = "libcurl could not be loaded: " + why;
        return library;
    };
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return refuse(why != nullptr ? why : soname);
    }
    Functions f;
#define NIMBRA_LIBCURL_RESOLVE(name)                                                  \
    f.name = reinterpret_cast<decltype(f.name)>(::dlsym(handle, #name));              \
    if (f.name == nullptr) {                                                          \
        ::dlclose(handle);                                                            \
        return refuse(std::string(soname) + " has no " #name);                        \
    }
    NIMBRA_LIBCURL_FUNCTIONS(NIMBRA_LIBCURL_RESOLVE)
#undef NIMBRA_LIBCURL_RESOLVE
    // Thread-safe in the libcurl this is built for; run once, before any other
    // function of the library can be reached. The library then stays loaded
    // for the life of the process.
    if (const CURLcode rc = f.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        ::dlclose(handle);
        return refuse("its global initialisation failed (" + std::to_string(static_cast<int>(rc)) + ")");
    }
    library.functions = f;
    return library;
}

const Library& library() {
    static Library loaded;
    static std::once_flag once;
    std::call_once(once, [] { loaded = open(NIMBRA_LIBCURL_SONAME); });
    return loaded;
}

// The library's functions, or nullptr when it could not be loaded.
const Functions* functions() {
    const Library& l = library();
    return l.failure.empty() ? &l.functions : nullptr;
}

// Passes the one argument of an option on with the type libcurl reads for its
// range; an option outside every range is refused without reading one.
template <class Code, class Handle, class Option>
Code forwardOption(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args, Code unknown) {
    const int number = static_cast<int>(option);
    if (number < CURLOPTTYPE_LONG) return unknown;
    if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
    if (number < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
    if (number < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, void (*)()));
    if (number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
    if (number < CURLOPTTYPE_BLOB + 10000) return set(handle, option, va_arg(args, curl_blob*));
    return unknown;
}

// Passes the out pointer of an information on with the type of its kind.
CURLcode forwardInfo(const Functions& f, CURL* handle, CURLINFO info, va_list args) {
    switch (static_cast<int>(info) & CURLINFO_TYPEMASK) {
        case CURLINFO_STRING: return f.curl_easy_getinfo(handle, info, va_arg(args, char**));
        case CURLINFO_LONG: return f.curl_easy_getinfo(handle, info, va_arg(args, long*));
        case CURLINFO_DOUBLE: return f.curl_easy_getinfo(handle, info, va_arg(args, double*));
        case CURLINFO_SLIST: return f.curl_easy_getinfo(handle, info, va_arg(args, curl_slist**));
        case CURLINFO_SOCKET: return f.curl_easy_getinfo(handle, info, va_arg(args, curl_socket_t*));
        case CURLINFO_OFF_T: return f.curl_easy_getinfo(handle, info, va_arg(args, curl_off_t*));
        default: return CURLE_UNKNOWN_OPTION;
    }
}

// SSL_CTX_ctrl of the libssl that libcurl loaded (never a copy of its own:
// the library is only looked up, not loaded), or null.
using ContextControl = long (*)(void*, int, long, void*);

ContextControl contextControl() {
    static const ContextControl control = [] () -> ContextControl {
        if (functions() == nullptr) return nullptr;
        void* handle = ::dlopen(NIMBRA_LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (handle == nullptr) return nullptr;
        return reinterpret_cast<ContextControl>(::dlsym(handle, "SSL_CTX_ctrl"));
    }();
    return control;
}

}  // namespace

Result<void> load() {
    const Library& l = library();
    if (!l.failure.empty()) return failPlain(l.failure);
    return {};
}

bool tlsIsOpenSSL() {
    const auto* f = functions();
    if (f == nullptr) return false;
    const curl_version_info_data* info = f->curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || info->ssl_version == nullptr) return false;
    const std::string_view version = info->ssl_version;
    // A build with several TLS back ends names the one in use first.
    return version.starts_with("OpenSSL/3.") && contextControl() != nullptr;
}

bool useVerifyStore(void* sslContext, void* store) {
    // SSL_CTX_set1_verify_cert_store, which OpenSSL defines as this control.
    const ContextControl control = contextControl();
    return control != nullptr && sslContext != nullptr && store != nullptr &&
           control(sslContext, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, store) == 1;
}

}  // namespace nimbra::libcurl

using nimbra::libcurl::functions;

// The definitions <curl/curl.h> declares. The names of the variadic ones are
// in parentheses, past the header's argument-count macros.
extern "C" {

CURLcode (curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
    const auto* f = functions();
    if (f == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    const CURLcode rc = nimbra::libcurl::forwardOption(f->curl_easy_setopt, curl, option, args, CURLE_UNKNOWN_OPTION);
    va_end(args);
    return rc;
}

CURLcode (curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
    const auto* f = functions();
    if (f == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    const CURLcode rc = nimbra::libcurl::forwardInfo(*f, curl, info, args);
    va_end(args);
    return rc;
}

CURLMcode (curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
    const auto* f = functions();
    if (f == nullptr) return CURLM_INTERNAL_ERROR;
    va_list args;
    va_start(args, option);
    const CURLMcode rc =
        nimbra::libcurl::forwardOption(f->curl_multi_setopt, multi, option, args, CURLM_UNKNOWN_OPTION);
    va_end(args);
    return rc;
}

CURL* curl_easy_init(void) {
    const auto* f = functions();
    return f != nullptr ? f->curl_easy_init() : nullptr;
}

CURL* curl_easy_duphandle(CURL* curl) {
    const auto* f = functions();
    return f != nullptr ? f->curl_easy_duphandle(curl) : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    if (const auto* f = functions()) f->curl_easy_cleanup(curl);
}

CURLM* curl_multi_init(void) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_add_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_remove_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
    const auto* f = functions();
    return f != nullptr ? f->curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    const auto* f = functions();
    return f != nullptr ? f->curl_slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (const auto* f = functions()) f->curl_slist_free_all(list);
}

CURLU* curl_url(void) {
    const auto* f = functions();
    return f != nullptr ? f->curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
    if (const auto* f = functions()) f->curl_url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    const auto* f = functions();
    return f != nullptr ? f->curl_url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    const auto* f = functions();
    return f != nullptr ? f->curl_url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
    if (const auto* f = functions()) f->curl_free(p);
}

CURLSH* curl_share_init(void) {
    const auto* f = functions();
    return f != nullptr ? f->curl_share_init() : nullptr;
}

// The share options take a number (what to share), a function or a pointer.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
    const auto* f = functions();
    if (f == nullptr) return CURLSHE_NOT_BUILT_IN;
    va_list args;
    va_start(args, option);
    CURLSHcode rc = CURLSHE_BAD_OPTION;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: rc = f->curl_share_setopt(share, option, va_arg(args, long)); break;
        case CURLSHOPT_LOCKFUNC: rc = f->curl_share_setopt(share, option, va_arg(args, curl_lock_function)); break;
        case CURLSHOPT_UNLOCKFUNC:
            rc = f->curl_share_setopt(share, option, va_arg(args, curl_unlock_function));
            break;
        case CURLSHOPT_USERDATA: rc = f->curl_share_setopt(share, option, va_arg(args, void*)); break;
        default: break;
    }
    va_end(args);
    return rc;
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
    const auto* f = functions();
    return f != nullptr ? f->curl_version_info(stamp) : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    const auto* f = functions();
    return f != nullptr ? f->curl_share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

}  // extern "C"
