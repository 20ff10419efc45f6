// The shared certificate stores of the HTTPS clients. libcurl keeps the store
// it built from a bundle in the multi handle that built it, so a burst of new
// connections (each exchange drives its own multi handle) read and parsed the
// whole system bundle once per connection, all at once and under OpenSSL's
// locks. Here a store is built once per bundle path and every TLS context
// libcurl makes verifies against it (SSL_CTX_set1_verify_cert_store).
#include "native/connection/connection_roots.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "libcurl/libcurl.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

std::atomic<std::size_t> reads{0};

// The reason the roots gave for the last TLS context of this thread that got
// no store; libcurl calls onContext on the thread that drives the exchange.
thread_local std::string refusal;

constexpr std::size_t kReasonLimit = 512;

// Appends text to a reason, within kReasonLimit bytes, keeping only printable
// ASCII: what OpenSSL reports is ASCII, and the reason must stay valid UTF-8.
void appendBounded(std::string& out, std::string_view text) {
    for (char c : text) {
        if (out.size() >= kReasonLimit) return;
        if (c >= 0x20 && c < 0x7f) out += c;
    }
}

// OpenSSL's reasons for the failure just seen, oldest first, the whole queue
// of this thread drained so that none is left for the next call to read.
std::string openSSLReasons() {
    std::string out;
    std::size_t shown = 0;
    while (const unsigned long code = ERR_get_error()) {
        if (shown == 4) continue;
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        if (shown++ > 0) appendBounded(out, "; ");
        appendBounded(out, text);
    }
    return out;
}

// What a reason says of the bundle itself: its path, when it can be shown.
std::string bundleReason(const std::string& path, std::string_view why) {
    std::string out = "CA bundle ";
    if (path.size() <= 256 && protocol::ValidUtf8(path) &&
        path.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos)
        out += path;
    else
        out += "(path not shown)";
    out += ": ";
    appendBounded(out, why.empty() ? std::string_view("cannot be read into a certificate store") : why);
    return out;
}

// What tells a bundle replaced or rewritten from the one that was read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The store of one bundle path, for the life of the process.
class Roots {
public:
    explicit Roots(std::string path) : path_(std::move(path)) {}

    // A reference to the store of the bundle as it is now, built when there
    // is none or the file changed; null when the file cannot be read into one.
    // A changed file that cannot be read (a bundle being rewritten, a broken
    // one) leaves the last store read from it in use, and is not read again
    // until it changes once more. Connections that arrive while it is built
    // wait for it. Without a store, reason receives why (the file's, or
    // OpenSSL's reasons for the read that failed).
    Store acquire(std::string& reason) {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0) {
            reason = bundleReason(path_, std::strerror(errno));
            return nullptr;
        }
        const FileIdentity now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        std::lock_guard lock(mu_);
        if (!(seen_ == now) && !(failed_ && *failed_ == now)) {
            Store fresh(X509_STORE_new());
            if (!fresh) return nullptr;
            // The flags libcurl sets on a store it fills from a bundle.
            X509_STORE_set_flags(fresh.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
            reads.fetch_add(1);
            // Only this read's reasons are kept.
            ERR_clear_error();
            if (X509_STORE_load_file(fresh.get(), path_.c_str()) != 1) {
                failedReason_ = bundleReason(path_, openSSLReasons());
                failed_ = now;
            } else {
                // Contexts made before keep their reference to the store they had.
                store_ = std::move(fresh);
                seen_ = now;
                failed_.reset();
                failedReason_.clear();
            }
        }
        if (!store_) {
            reason = failed_ && *failed_ == now ? failedReason_ : bundleReason(path_, "");
            return nullptr;
        }
        if (X509_STORE_up_ref(store_.get()) != 1) return nullptr;
        return Store(store_.get());
    }

private:
    const std::string path_;
    std::mutex mu_;
    Store store_;
    FileIdentity seen_;                    // of the file store_ was read from
    std::optional<FileIdentity> failed_;   // of the file last found unreadable
    std::string failedReason_;             // why it was
};

// The stores by path; an entry is never removed, so a handle's pointer to its
// entry stays valid for every duplicate made of it.
Roots& rootsOf(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<Roots>> all;
    std::lock_guard lock(mu);
    auto& entry = all[path];
    if (!entry) entry = std::make_unique<Roots>(path);
    return *entry;
}

// Called by libcurl for every new TLS context, before its handshake.
CURLcode onContext(CURL*, void* context, void* user) {
    std::string reason;
    Store store = static_cast<Roots*>(user)->acquire(reason);
    if (!store) {
        refusal = std::move(reason);
        return CURLE_SSL_CACERT_BADFILE;
    }
    return libcurl::useVerifyStore(context, store.get()) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

bool trustBundle(CURL* handle, const std::string& bundle) {
    if (handle == nullptr || bundle.empty() || !libcurl::tlsIsOpenSSL()) return false;
    Roots& roots = rootsOf(bundle);
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onContext) != CURLE_OK) return false;
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &roots) != CURLE_OK) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        return false;
    }
    // libcurl reads no bundle and no certificate directory of its own: the
    // store above is the only one a peer is verified against.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    return true;
}

std::string takeBundleRefusal() { return std::exchange(refusal, std::string()); }

std::size_t bundleReads() { return reads.load(); }

}  // namespace nimbra::native
