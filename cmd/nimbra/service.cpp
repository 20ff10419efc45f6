// The "service" command words and the "native-service" entry of the service.
#include "nativebridge/service.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "nativebridge/client.h"
#include "nativebridge/handover.h"

namespace nimbra::cli {

namespace {

Result<protocol::Value> infoValue(const nativebridge::Info& info) {
    return protocol::Value(protocol::Raw{TRY(protocol::Encode(info))});
}

// "service restart": a handover to the selected release. A failure after a
// service was observed prints what is known first, so a person or an agent can
// tell what runs now and what to do next; the command still fails.
Result<void> restartService(const Context& ctx) {
    auto handed = nativebridge::Handover(ctx);
    if (!handed.error) return printValue(handed.info);
    const fault::Error& failure = *handed.error;
    if (handed.info.instanceId.empty()) return std::unexpected(failure);

    protocol::Object out;
    out["lastObservedService"] = TRY(infoValue(handed.info));
    std::string code(failure.code());
    out["handoverError"] = code;
    auto now = nativebridge::Status(ctx);
    if (now) {
        out["running"] = true;
        out["service"] = TRY(infoValue(*now));
    } else if (nativebridge::isUnavailableService(now.error()) || nativebridge::isPaused(now.error())) {
        out["running"] = false;
    } else {
        out["statusError"] = std::string(now.error().code());
    }
    if (code == "native_handover_waiting_choice") {
        out["nextAction"] = "Complete the current choice, then retry service restart.";
    } else if (code == "native_handover_legacy_connection" || code == "native_handover_legacy_unsupported") {
        out["nextAction"] =
            "Complete current work, then explicitly stop and start the service; existing shared connections will "
            "close.";
    }
    TRY(printValue(protocol::Value(std::move(out))));
    return std::unexpected(failure);
}

// A "service" word without its one action, or with another word: the
// argument at fault (the word itself when the action is missing) and the
// actions there are.
std::unexpected<fault::Error> serviceActionRequired(std::string_view argument) {
    return std::unexpected(atFault(advised(fault::Error("native_arguments_invalid", 400),
                                          "service takes one action: start, status, stop, restart or run",
                                          "service 需要一个动作：start、status、stop、restart 或 run。"),
                                   argument));
}

}  // namespace

Result<void> nativeServiceCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring) {
    if (args.empty()) return serviceActionRequired("service");
    if (args.size() != 1) return serviceActionRequired(args[1]);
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
        auto info = nativebridge::SettledStatus(ctx);
        protocol::Object out;
        if (info) {
            out["running"] = true;
            out["service"] = TRY(infoValue(*info));
        } else if (nativebridge::isPaused(info.error()) || nativebridge::isUnavailableService(info.error())) {
            out["running"] = false;
            out["paused"] = nativebridge::isPaused(info.error());
        } else {
            return std::unexpected(info.error());
        }
        return printValue(protocol::Value(std::move(out)));
    }
    if (word == "restart") return restartService(ctx);
    return serviceActionRequired(word);
}

Result<void> nativeServiceRun(const Context& ctx, const Wiring& wiring) {
    return nativebridge::Run(ctx, wiring.serviceHooks());
}

}  // namespace nimbra::cli
