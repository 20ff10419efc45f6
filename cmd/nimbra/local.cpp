// Commands on a local data directory without any service connection: the
// local identity's init, status and export, and the local-only relays.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "native/initialization/initialization_local.h"
#include "native/store/store.h"
#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

// "status" at a terminal tells only who the identity is and whether the
// service runs; the rest of the result stays available through --json.
Result<void> printStatus(const Context& ctx, const native::LocalStatusResult& status) {
    if (!outputSettings().human) return printValue(status);
    auto result = TRY(protocol::ToValue(status));
    if (!result.isAnyObject()) return fail("native_status_invalid", 500);
    const protocol::Value* recovery = result.find("recoveryRequired");
    return printHumanStatus(ctx, result.find("identity"),
                            recovery != nullptr && recovery->isBool() && recovery->asBool());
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
    if (name == "status") return printStatus(ctx, TRY(native::LocalStatus(ctx, store)));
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
