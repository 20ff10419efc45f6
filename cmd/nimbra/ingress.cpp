// The "ingress" word: one host observation from standard input, or a list of
// them (a hook run's, in their order), queued in the data directory for the
// native service to record.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "native/history/history_ingress.h"
#include "native/host/host_protocol.h"
#include "native/store/store.h"
#include "nativebridge/client.h"
#include "nativebridge/conn.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

// The longest standard input read: one observation may be as large as one
// line of the trusted host protocol, which carries the same record.
constexpr std::size_t kMaxIngressBytes = native::kMaxHostLineBytes;

std::unexpected<fault::Error> inputInvalid() {
    return fail("local_work_input_invalid", 400);
}

// Standard input until its end or limit + 1 bytes, whichever comes first; the
// end of ctx stops the wait for the writer.
Result<std::string> readStandardInput(const Context& ctx, std::size_t limit) {
    nativebridge::Waker wake;
    uint64_t id = ctx.onCancel([&wake] { wake.notify(); });
    struct Unregister {
        const Context& ctx;
        uint64_t id;
        ~Unregister() { ctx.removeCallback(id); }
    } unregister{ctx, id};
    std::string data;
    std::vector<char> buffer(65536);
    while (data.size() <= limit) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(nativebridge::sysError("poll", errno));
        }
        if (p[1].revents != 0 || ctx.cancelled()) return std::unexpected(nativebridge::canceledError());
        std::size_t want = std::min(buffer.size(), limit + 1 - data.size());
        ssize_t n = ::read(STDIN_FILENO, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(nativebridge::sysError("read standard input", errno));
        }
        if (n == 0) break;
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return data;
}

// Exactly one JSON value, a delivery or a list of them, and nothing after it.
Result<std::vector<native::HostIngressInput>> decodeIngress(std::string_view bytes, bool& list) {
    if (bytes.size() > kMaxIngressBytes) return inputInvalid();
    return native::decodeHostIngressList(bytes, list);
}

}  // namespace

Result<void> hostIngressCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring) {
    std::string flag;
    std::string path = environmentConfigurationPath();
    FlagSet flags;
    flags.text("data-dir", &flag);
    flags.text("config", &path);
    TRY(flags.parseAll(args));

    // A stopped service must not take deliveries it would never drain; any
    // other answer, an absent service included, lets the observation queue.
    // Only a service whose pause marker exists can answer that it is stopped,
    // so without one none is asked: an adapter queues here exactly when the
    // service does not answer in time, and must not wait on it again.
    // A service directory that cannot be found (a locator the relay refuses
    // until the person mends it) has no service to ask either: the
    // observation queues, for the service that runs once it is mended.
    if (auto serviceDirectory = nativebridge::serviceDirectory();
        serviceDirectory && TRY(nativebridge::pauseMarkerExists(nativebridge::joinPath(*serviceDirectory, "paused")))) {
        auto status = nativebridge::Status(ctx);
        if (!status && nativebridge::isPaused(status.error())) return std::unexpected(std::move(status).error());
    }

    std::string directory;
    std::string endpoint;
    if (!path.empty()) {
        auto configuration = TRY(readConfiguration(wiring, path));
        if (!flag.empty() && nativebridge::cleanPath(flag) != nativebridge::cleanPath(configuration.dataDirectory))
            return fail("setup_configuration_conflict", 400);
        directory = configuration.dataDirectory;
        endpoint = configuration.endpoint;
    } else {
        directory = TRY(defaultDataDirectory(flag));
    }
    directory = TRY(absolutePath(directory));
    auto store = TRY(native::NewStore(directory, endpoint));

    auto bytes = TRY(readStandardInput(ctx, kMaxIngressBytes));
    bool list = false;
    auto inputs = TRY(decodeIngress(bytes, list));
    if (!list) return printValue(TRY(native::RecordHostIngress(ctx, store, inputs.front())));
    return printValue(protocol::Value(TRY(native::RecordHostIngressList(ctx, store, inputs))));
}

}  // namespace nimbra::cli
