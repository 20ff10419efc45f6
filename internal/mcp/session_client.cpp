// Requests and notifications the session sends to the client.
#include "mcp/request_id.h"
#include "mcp/session_impl.h"

namespace nimbra::mcp {

Result<protocol::Value> Session::Impl::request(std::string_view method, protocol::Value params,
                                               const Context& callCtx) {
    auto p = std::make_shared<Pending>();
    int64_t id = 0;
    std::string idText;
    std::string idKey;
    {
        std::lock_guard lock(pendingMu);
        if (ended) return failPlain("mcp: the session has ended");
        id = nextRequestId++;
        idText = std::to_string(id);
        idKey = requestIdKey(idText);
        pending.emplace(idKey, p);
    }
    auto forget = [&] {
        std::lock_guard lock(pendingMu);
        pending.erase(idKey);
    };
    wire::OutgoingRequest out{"2.0", id, std::string(method), std::move(params)};
    if (out.params && out.params->isNull()) out.params.reset();
    auto line = protocol::Encode(out);
    if (!line) {
        forget();
        return std::unexpected(std::move(line).error());
    }
    if (auto written = writeLine(std::move(*line), Kind::Request, method, idText); !written) {
        forget();
        return std::unexpected(std::move(written).error());
    }
    uint64_t callback = callCtx.onCancel([p] { p->settle(Pending::State::Cancelled); });
    std::unique_lock lock(p->mu);
    p->cv.wait(lock, [&] { return p->state != Pending::State::Waiting; });
    auto state = p->state;
    lock.unlock();
    if (callback != 0) callCtx.removeCallback(callback);
    forget();
    switch (state) {
        case Pending::State::Answered:
            return std::move(p->result);
        case Pending::State::Failed:
            return failPlain(std::move(p->error));
        case Pending::State::Cancelled: {
            wire::CancelledParams why{protocol::Value(static_cast<long long>(id)), "request cancelled"};
            if (auto v = recordValue(why)) (void)notify("notifications/cancelled", std::move(*v));
            return failPlain("mcp: " + std::string(method) + " cancelled");
        }
        default:
            return failPlain("mcp: the session ended before the client answered " + std::string(method));
    }
}

Result<void> Session::Impl::notify(std::string_view method, protocol::Value params) {
    wire::OutgoingNotification out{"2.0", std::string(method), std::move(params)};
    if (out.params && out.params->isNull()) out.params.reset();
    auto line = TRY(protocol::Encode(out));
    return writeLine(std::move(line), Kind::Notification, method, {});
}

}  // namespace nimbra::mcp
