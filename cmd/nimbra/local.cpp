// Commands on a local data directory: the local-only relays and, later, the
// local identity commands.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

Result<std::string> absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return nativebridge::cleanPath(path);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::unexpected(nativebridge::sysError("getwd", errno));
    return nativebridge::joinPath(cwd, path);
}

Result<std::string> dataDirectory(const std::string& flag) {
    if (!flag.empty()) return flag;
    const char* env = std::getenv("NIMBRA_DATA_DIR");
    if (env != nullptr && *env != '\0') return std::string(env);
    auto home = TRY(nativebridge::userHomeDirectory());
    return nativebridge::joinPath(home, ".nimbra");
}

}  // namespace

Result<void> localCommand(const Context& ctx, const std::string& name, const std::vector<std::string>& args,
                          const Wiring& wiring) {
    std::string flag;
    FlagSet flags;
    flags.text("data-dir", &flag);
    TRY(flags.parseAll(args));
    auto directory = TRY(dataDirectory(flag));
    directory = TRY(absolute(directory));
    if (wiring.openStore) TRY(wiring.openStore(directory, ""));
    if (name == "integration-mcp" || name == "integration-host") {
        nativebridge::Profile profile;
        profile.dataDirectory = directory;
        profile.localOnly = true;
        return nativebridge::Relay(ctx, profile, name == "integration-mcp" ? "mcp" : "host", STDIN_FILENO,
                                   STDOUT_FILENO);
    }
    return unknownCommand();
}

}  // namespace nimbra::cli
