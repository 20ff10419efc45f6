// The "service" command words and the "native-service" entry of the service.
#include "nativebridge/service.h"
#include "cmd/nimbra/internal.h"
#include "nativebridge/client.h"

namespace nimbra::cli {

Result<void> nativeServiceCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring) {
    if (args.size() != 1) return fail("native_arguments_invalid", 400);
    const std::string& word = args[0];
    if (word == "run") return nativebridge::RunForeground(ctx, wiring.serviceHooks());
    if (word == "start") {
        auto info = TRY(nativebridge::Ensure(ctx, nativebridge::Options{"", true}));
        return printValue(info);
    }
    if (word == "stop") {
        TRY(nativebridge::Stop(ctx));
        protocol::Object out;
        out["running"] = false;
        out["paused"] = true;
        return printValue(protocol::Value(std::move(out)));
    }
    if (word == "status") {
        auto info = nativebridge::Status(ctx);
        protocol::Object out;
        if (info) {
            out["running"] = true;
            out["service"] = protocol::Value(protocol::Raw{TRY(protocol::Encode(*info))});
        } else if (nativebridge::isPaused(info.error()) || nativebridge::isUnavailableService(info.error())) {
            out["running"] = false;
            out["paused"] = nativebridge::isPaused(info.error());
        } else {
            return std::unexpected(info.error());
        }
        return printValue(protocol::Value(std::move(out)));
    }
    if (word == "restart") return unknownCommand();
    return fail("native_arguments_invalid", 400);
}

Result<void> nativeServiceRun(const Context& ctx, const Wiring& wiring) {
    return nativebridge::Run(ctx, wiring.serviceHooks());
}

}  // namespace nimbra::cli
