// Commands on a local data directory without any service connection: the
// local identity's init, status and export, and the local-only relays.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "native/history/history_ingress.h"
#include "native/initialization/initialization_local.h"
#include "native/store/store.h"
#include "native/store/store_check.h"
#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

// The line that tells the person the hooks refuse the data directory, and why.
std::string hooksRefusalLine(const std::string& dir, const fault::Error& refusal) {
    return "宿主的钩子拒绝使用数据目录 " + dir + "，不会记录任何观察：" + refusal.reason() + "\n";
}

protocol::Value hooksRefusalMember(const fault::Error& refusal) {
    return protocol::Value(protocol::Object{{"code", refusal.code()}, {"reason", refusal.reason()}});
}

// "status" at a terminal tells who the identity is, whether the service
// runs, when the hooks refuse the data directory that they do and why (the
// service's own reason, or a folder above it that its group may write whose
// verdict the service could not keep for them) and, when the observation
// queue ever lost an observation, how many and when the last was (each left
// a gap in its work); the rest of the result stays available through
// --json, which carries the refusal as hooksRefusal and the losses as
// ingressLosses.
Result<void> printStatus(const Context& ctx, const native::Store& store, const native::LocalStatusResult& status) {
    // A history that cannot be read is no reason to hide the rest.
    auto losses = native::HostIngressLossesOf(ctx, store);
    const bool lost = losses && losses->count > 0;
    // Asked after the status's own check, which keeps the service's verdict.
    const auto refusal = native::hooksRefusal(store.directory());
    if (!outputSettings().human && !lost && !refusal) return printValue(status);
    auto result = TRY(protocol::ToValue(status));
    if (!result.isAnyObject()) return fail("native_status_invalid", 500);
    if (!outputSettings().human) {
        if (lost && result.isObject()) result.object().insert_or_assign("ingressLosses", TRY(protocol::ToValue(*losses)));
        if (refusal && result.isObject()) result.object().insert_or_assign("hooksRefusal", hooksRefusalMember(*refusal));
        return printValue(result);
    }
    const protocol::Value* recovery = result.find("recoveryRequired");
    TRY(printHumanStatus(ctx, result.find("identity"), recovery != nullptr && recovery->isBool() && recovery->asBool()));
    if (refusal) TRY(writeStandardOutput(hooksRefusalLine(store.directory(), *refusal)));
    if (!lost) return {};
    return writeStandardOutput("观察队列曾丢失 " + std::to_string(losses->count) + " 条观察（最近一次记于 " + losses->last +
                               "），相应的工作记录中留有缺口。\n");
}

// A data directory the service refuses, and so the hooks: "status" says so
// and why, and nothing else of it is read ({"dataDir", "hooksRefusal"} with
// --json); the command itself fails with the refusal.
Result<void> printRefusedStatus(const std::string& dir, const fault::Error& refusal) {
    if (outputSettings().human) {
        TRY(writeStandardOutput(hooksRefusalLine(dir, refusal)));
    } else {
        TRY(printValue(protocol::Value(protocol::Object{{"dataDir", dir}, {"hooksRefusal", hooksRefusalMember(refusal)}})));
    }
    return std::unexpected(refusal);
}

}  // namespace

Result<std::string> absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return nativebridge::cleanPath(path);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(nativebridge::sysError("getwd", errno));
    return nativebridge::joinPath(cwd, path);
}

Result<std::string> defaultDataDirectory(const std::string& flag) {
    if (!flag.empty()) return flag;
    const char* env = std::getenv("NIMBRA_DATA_DIR");
    if (env != nullptr && *env != '\0') return std::string(env);
    auto home = TRY(nativebridge::userHomeDirectory());
    return nativebridge::joinPath(home, ".nimbra");
}

Result<void> localCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    std::string flag;
    FlagSet flags;
    flags.text("data-dir", &flag);
    TRY(flags.parseAll(args));
    auto chosen = TRY(defaultDataDirectory(flag));
    auto directory = TRY(absolutePath(chosen));
    auto store = TRY(native::NewStore(directory, ""));
    if (name == "init") return printValue(TRY(native::InitializeFromCommandLine(ctx, store)));
    if (name == "status") {
        auto status = native::LocalStatus(ctx, store);
        if (!status && status.error().code() == "native_data_directory_not_private")
            return printRefusedStatus(store.directory(), status.error());
        return printStatus(ctx, store, TRY(std::move(status)));
    }
    if (name == "export") return printValue(TRY(native::ExportLocalData(ctx, store)));
    if (name == "integration-mcp" || name == "integration-host") {
        nativebridge::Profile profile;
        profile.dataDirectory = directory;
        profile.localOnly = true;
        return relaySession(ctx, profile, name == "integration-mcp" ? "mcp" : "host");
    }
    return unknownCommand();
}

}  // namespace nimbra::cli
