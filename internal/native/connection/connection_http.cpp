// The libcurl transport of the service connection. Each exchange drives its
// own multi handle (taken from a pool, so that the certificate store it built
// and the connection it kept are used again), so that a cancelled context
// wakes the wait at once.
#include "native/connection/connection_http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "libcurl/libcurl.h"
#include "native/connection/connection_roots.h"

namespace nimbra::native {

namespace {


struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handle of one exchange as the cancel callback sees it; emptied
// before the handle goes away.
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
};

struct Transfer {
    std::size_t limit = 0;
    bool sent = false;  // the request went out on a connection once
    std::string body;
    std::optional<std::string> retryAfter;
    std::optional<std::string> contentType;
    std::optional<std::string> contentEncoding;
    bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Keep at most limit + 1 bytes; the first byte past the limit ends the read.
    const std::size_t room = t->limit + 1 - t->body.size();
    t->body.append(data, std::min(n, room));
    if (t->body.size() > t->limit) {
        t->tooLarge = true;
        return 0;
    }
    return n;
}

// Called each time libcurl is about to send the request on a connection. When
// a kept connection turns out to have been closed before any answer came,
// libcurl sends the request again on a new one; the service may have acted on
// the first copy, so the exchange ends there instead, with a transport failure
// whose outcome the caller treats as unknown, as on a connection of its own.
int onPrerequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sent) return CURL_PREREQFUNC_ABORT;
    t->sent = true;
    return CURL_PREREQFUNC_OK;
}

// Kept connections outlive the exchange; no child process inherits one.
int onSocket(void*, curl_socket_t socket, curlsocktype) {
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) return CURL_SOCKOPT_ERROR;
    return CURL_SOCKOPT_OK;
}

bool headerNamed(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // A new status line starts a new header block (an interim answer came first).
    if (line.starts_with("HTTP/")) {
        t->retryAfter.reset();
        t->contentType.reset();
        t->contentEncoding.reset();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view name = line.substr(0, colon);
    std::optional<std::string>* slot = nullptr;
    if (headerNamed(name, "retry-after")) slot = &t->retryAfter;
    else if (headerNamed(name, "content-type")) slot = &t->contentType;
    else if (headerNamed(name, "content-encoding")) slot = &t->contentEncoding;
    if (slot == nullptr || *slot) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
        value.remove_suffix(1);
    *slot = std::string(value);
    return n;
}

// The multi handles of one client, kept between its exchanges, each with the
// destination it was used for. A handle caches the certificate store it built
// from the CA bundle, so a request does not read and parse the bundle again,
// the addresses it looked up for a minute, and the one connection its last
// exchange left open, so that the next request to that destination needs no
// new TCP and TLS handshake. A handle only ever serves one destination, so a
// kept connection is never offered to a request for another. An exchange
// takes a handle to itself and gives it back; at most kKept handles (and so
// connections) stay idle, kPerDestination of them for one destination.
class MultiPool {
public:
    MultiPool() = default;
    MultiPool(const MultiPool&) = delete;
    MultiPool& operator=(const MultiPool&) = delete;
    ~MultiPool() {
        for (auto& [destination, multis] : idle_)
            for (CURLM* multi : multis) curl_multi_cleanup(multi);
    }

    CURLM* take(const std::string& destination) {
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(destination);
            if (it != idle_.end() && !it->second.empty()) {
                CURLM* multi = it->second.back();
                it->second.pop_back();
                --count_;
                if (it->second.empty()) idle_.erase(it);
                return multi;
            }
        }
        CURLM* multi = curl_multi_init();
        // One exchange at a time uses the handle: one connection is enough.
        if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
        return multi;
    }
    void give(const std::string& destination, CURLM* multi) {
        {
            std::lock_guard lock(mu_);
            auto& multis = idle_[destination];
            if (count_ < kKept && multis.size() < kPerDestination) {
                multis.push_back(multi);
                ++count_;
                return;
            }
            if (multis.empty()) idle_.erase(destination);
        }
        curl_multi_cleanup(multi);
    }

private:
    static constexpr std::size_t kKept = 32;
    static constexpr std::size_t kPerDestination = 16;
    std::mutex mu_;
    std::map<std::string, std::vector<CURLM*>> idle_;
    std::size_t count_ = 0;
};

// The TLS sessions a client's handshakes agreed, shared by its exchanges, so
// that a new connection to a server already met resumes its session instead
// of a full handshake (the certificate it showed was checked when the session
// was made; a server that no longer accepts it makes a full one).
class SessionShare {
public:
    SessionShare() {
        share_ = curl_share_init();
        if (share_ == nullptr) return;
        if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SessionShare::lock) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SessionShare::unlock) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
            curl_share_setopt(share_, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_SSL_SESSION)) != CURLSHE_OK) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    SessionShare(const SessionShare&) = delete;
    SessionShare& operator=(const SessionShare&) = delete;
    ~SessionShare() {
        if (share_ != nullptr) curl_share_cleanup(share_);
    }
    // Null when libcurl could not make one: handshakes are then all full.
    CURLSH* get() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SessionShare*>(user)->locks_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<SessionShare*>(user)->locks_[slot(data)].unlock();
    }
    static std::size_t slot(curl_lock_data data) {
        const auto n = static_cast<std::size_t>(data);
        return n < CURL_LOCK_DATA_LAST ? n : 0;
    }
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// What a kept connection may serve again: the URL's scheme, host and port,
// and the address its connect-to entry dials.
std::string destinationOf(const HTTPRequest& request) {
    std::string_view url = request.url;
    const auto scheme = url.find("://");
    const auto path = url.find_first_of("/?#", scheme == std::string_view::npos ? 0 : scheme + 3);
    std::string destination(url.substr(0, path));
    for (char& c : destination) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    destination += ' ';
    destination += request.connectTo;
    return destination;
}

HTTPTransportCause causeOf(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HTTPTransportCause::tls;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HTTPTransportCause::unknownHost;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
            return HTTPTransportCause::network;
        case CURLE_FILESIZE_EXCEEDED:
            return HTTPTransportCause::declaredTooLarge;
        default:
            return HTTPTransportCause::other;
    }
}

// The name libcurl resolves for the request: the address of its connect-to
// entry ("HOST:PORT:ADDRESS:PORT"), else the URL's host; empty when unknown.
std::string resolvedName(const HTTPRequest& request) {
    if (!request.connectTo.empty()) {
        std::string_view rest = request.connectTo;
        for (int field = 0; field < 2; ++field) {
            const auto colon = rest.find(':');
            if (colon == std::string_view::npos) return "";
            rest.remove_prefix(colon + 1);
        }
        std::string_view address = rest.substr(0, rest.rfind(':'));
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        return std::string(address);
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
        return "";
    std::string out(host);
    curl_free(host);
    return out;
}

// getaddrinfo's code for a name, asked on a thread of its own so that a
// resolver that hangs past the deadline or a cancelled caller ends the wait
// at once (the thread finishes on its own and its late answer is dropped);
// nothing when no answer came in time.
struct NameLookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> code;
    bool woken = false;
};

std::optional<int> lookupName(const Context& ctx, const std::string& host,
                              std::chrono::steady_clock::time_point deadline) {
    if (testhooks::nameLookup != nullptr) return testhooks::nameLookup(host);
    auto lookup = std::make_shared<NameLookup>();
    try {
        std::thread([lookup, host] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
            if (code == 0) ::freeaddrinfo(found);
            std::lock_guard lock(lookup->mu);
            lookup->code = code;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const uint64_t callback = ctx.onCancel([lookup] {
        std::lock_guard lock(lookup->mu);
        lookup->woken = true;
        lookup->cv.notify_all();
    });
    std::optional<int> code;
    {
        std::unique_lock lock(lookup->mu);
        lookup->cv.wait_until(lock, deadline, [&] { return lookup->code || lookup->woken; });
        code = lookup->code;
    }
    ctx.removeCallback(callback);
    return code;
}

// Why libcurl could not resolve the request's name: libcurl keeps the
// resolver's own answer to itself, so the name is asked once more. Only a
// definite "no such name" makes an unknown host; a resolver out of reach or
// in a temporary failure, no answer in time, or a name that resolves now is
// the network's, which may work a moment later.
HTTPTransportCause resolutionCause(const Context& ctx, const HTTPRequest& request,
                                   std::chrono::steady_clock::time_point deadline) {
    const std::string host = resolvedName(request);
    if (host.empty()) return HTTPTransportCause::unknownHost;
    const auto code = lookupName(ctx, host, deadline);
    if (code && (*code == EAI_NONAME || *code == EAI_NODATA)) return HTTPTransportCause::unknownHost;
    return HTTPTransportCause::network;
}

// The system's roots as libcurl was built to find them: its CA bundle file,
// and a hashed certificate directory beside it. Where the bundle file is
// there, it alone is trusted (the distribution's tools write the bundle and
// the directory from the same certificates), read once for the process into
// the store every connection shares (trustBundle), and read again when it
// changes. With a directory in the configuration libcurl would build a new
// certificate store for every handshake, and from a bundle alone one per
// multi handle: a burst of new connections read the whole bundle (about 140
// certificates, some milliseconds of processor time) once each, all at once.
// Where the store cannot be shared, libcurl keeps one per multi handle,
// rebuilt after five minutes. Without the file nothing changes.
void trustTheSystemBundle(CURL* h) {
    char* bundle = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) != CURLE_OK || bundle == nullptr) return;
    if (::access(bundle, R_OK) != 0) return;
    const std::string path(bundle);
    if (trustBundle(h, path)) return;
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 300L);
}

}  // namespace

// The session share outlives the multi handles, whose kept connections may
// still reach it as they close.
struct HTTPSClient::Handle {
    std::mutex mu;  // libcurl handles are not shared between threads unguarded
    Easy easy;
    SessionShare sessions;
    MultiPool multis;
};

CURLM* HTTPSClient::takeMulti(const std::string& destination) const {
    return handle_ ? handle_->multis.take(destination) : nullptr;
}

void HTTPSClient::giveMulti(const std::string& destination, CURLM* multi) const {
    if (handle_) handle_->multis.give(destination, multi);
    else curl_multi_cleanup(multi);
}

CURLSH* HTTPSClient::sessions() const {
    return handle_ ? handle_->sessions.get() : nullptr;
}

Result<HTTPSClient> HTTPSClient::standard() {
    TRY(libcurl::load());
    CURL* h = curl_easy_init();
    if (h == nullptr) return failPlain("http: cannot create a client");
    trustTheSystemBundle(h);
    return adopt(h, std::chrono::nanoseconds(0));
}

HTTPSClient HTTPSClient::adopt(CURL* handle, std::chrono::nanoseconds timeout) {
    auto shared = std::make_shared<Handle>();
    shared->easy.reset(handle);
    return HTTPSClient(std::move(shared), timeout);
}

CURL* HTTPSClient::duplicate() const {
    if (!handle_ || !handle_->easy) return nullptr;
    std::lock_guard lock(handle_->mu);
    return curl_easy_duphandle(handle_->easy.get());
}

Result<HTTPSClient> connectionClient(const std::optional<HTTPSClient>& supplied, std::chrono::nanoseconds maxTimeout) {
    TRY(libcurl::load());
    HTTPSClient base = supplied ? *supplied : TRY(HTTPSClient::standard());
    Easy copy(base.duplicate());
    if (!copy) return failPlain("http: cannot copy the client");
    CURL* h = copy.get();
    // No cookie survives and none is kept: the copied cookies are erased and
    // the engine is switched off again.
    curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, nullptr);
    curl_easy_setopt(h, CURLOPT_COOKIEJAR, nullptr);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Connections are kept between requests (exchange never lets a request go
    // out twice), an idle one for at most a minute.
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 60L);
    const auto own = base.timeout();
    const auto timeout = own >= std::chrono::nanoseconds(1) && own <= maxTimeout ? own : maxTimeout;
    return HTTPSClient::adopt(copy.release(), timeout);
}

std::expected<HTTPAnswer, HTTPFailure> exchange(const HTTPSClient& client, const Context& ctx,
                                                std::chrono::steady_clock::time_point deadline,
                                                const HTTPRequest& request) {
    auto outcomeOf = [&](bool aborted) {
        if (std::chrono::steady_clock::now() >= deadline) return HTTPFailure::timeout;
        if (ctx.cancelled()) return HTTPFailure::cancelled;
        return aborted ? HTTPFailure::cancelled : HTTPFailure::transport;
    };
    if (ctx.cancelled() || std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(outcomeOf(false));

    Easy easy(client.duplicate());
    if (!easy) return std::unexpected(HTTPFailure::transport);
    CURL* h = easy.get();
    Transfer transfer;
    transfer.limit = request.limit;

    std::unique_ptr<curl_slist, ListFree> headers;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    bool ok = true;
    for (const auto& line : request.headers) ok = ok && add(line);
    // What libcurl would add on its own and the wire rules leave out.
    ok = ok && add("Expect:");
    if (!request.body) ok = ok && add("Content-Type:");
    std::unique_ptr<curl_slist, ListFree> connectTo;
    if (ok && !request.connectTo.empty()) {
        connectTo.reset(curl_slist_append(nullptr, request.connectTo.c_str()));
        ok = connectTo != nullptr;
    }
    if (!ok) return std::unexpected(HTTPFailure::transport);
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The path goes out as the caller wrote it, dot segments included.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // libcurl reads the body from the request, which outlives the transfer.
        static constexpr char kEmpty[] = "";
        const char* body = request.body ? request.body->data() : kEmpty;
        const std::size_t size = request.body ? request.body->size() : 0;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    if (CURLSH* sessions = client.sessions(); sessions != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, sessions);
    // A declared length above the limit is refused before the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(deadline - std::chrono::steady_clock::now(),
                 std::chrono::steady_clock::duration(client.timeout())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, remaining.count())));

    // An address looked up is kept for a minute by the multi handle that
    // looked it up (libcurl's own default), so a request does not start a
    // resolver thread and read the system's name files every time.
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 60L);

    const std::string destination = destinationOf(request);
    auto waker = std::make_shared<Waker>();
    waker->multi = client.takeMulti(destination);
    if (waker->multi == nullptr) return std::unexpected(HTTPFailure::transport);
    CURLM* multi = waker->multi;
    curl_multi_add_handle(multi, h);
    const uint64_t callback = ctx.onCancel([waker] {
        std::lock_guard lock(waker->mu);
        if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });

    // A reason left by an earlier exchange of this thread is not this one's.
    (void)takeBundleRefusal();
    CURLcode result = CURLE_OK;
    bool aborted = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg* msg = curl_multi_info_read(multi, &queued);
            result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
            break;
        }
        if (ctx.cancelled() || std::chrono::steady_clock::now() >= deadline) {
            aborted = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000));
        if (curl_multi_poll(multi, nullptr, 0, wait, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    ctx.removeCallback(callback);
    {
        std::lock_guard lock(waker->mu);
        waker->multi = nullptr;
    }
    curl_multi_remove_handle(multi, h);
    // A handle whose exchange was abandoned midway still holds that
    // connection, in an unknown state: it is not kept.
    if (aborted) curl_multi_cleanup(multi);
    else client.giveMulti(destination, multi);

    if (result != CURLE_OK && request.cause != nullptr) {
        *request.cause = result == CURLE_COULDNT_RESOLVE_HOST ? resolutionCause(ctx, request, deadline)
                                                              : causeOf(result);
    }
    if (request.reason != nullptr)
        *request.reason = result == CURLE_SSL_CACERT_BADFILE ? takeBundleRefusal() : std::string();
    if (aborted) return std::unexpected(outcomeOf(true));
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) return std::unexpected(HTTPFailure::tooLarge);
    if (result == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HTTPFailure::timeout);
    if (result != CURLE_OK) {
        // An answer whose header came but whose body broke off is unreadable;
        // no answer at all is a transport failure (or the deadline or a cancel).
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        const auto failure = outcomeOf(false);
        if (failure == HTTPFailure::transport && status != 0 &&
            (result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE || result == CURLE_READ_ERROR))
            return std::unexpected(HTTPFailure::unreadable);
        return std::unexpected(failure);
    }
    HTTPAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.retryAfter = std::move(transfer.retryAfter);
    answer.contentType = transfer.contentType.value_or("");
    answer.contentEncoding = transfer.contentEncoding.value_or("");
    answer.body = std::move(transfer.body);
    return answer;
}

}  // namespace nimbra::native
