// "host-configs": the offline host-configuration package.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/internal.h"
#include "native/config/config.h"
#include "native/host/host_configuration_package.h"
#include "native/host/host_configuration_user.h"
#include "native/installation/installation.h"
#include "native/installation/installation_opencode.h"
#include "nativebridge/ipc_unix.h"

namespace nimbra::cli {

namespace {

// The value of a text flag that was not given: no argument can hold a NUL byte.
const std::string kNotGiven(1, '\0');

// The comma-separated host ids, split without trimming; empty pieces stay.
std::vector<std::string> hostList(const std::string& value) {
    std::vector<std::string> hosts;
    if (value.empty()) return hosts;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = value.find(',', start);
        hosts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return hosts;
        start = comma + 1;
    }
}

// The OpenCode layout of the person's OpenCode installation.
Result<std::string> openCodeLayout(const Context& ctx) {
    const char* path = std::getenv("PATH");
    std::string executable = TRY(native::FindOpenCodeExecutable("", path != nullptr ? path : ""));
    std::string home = TRY(nativebridge::userHomeDirectory());
    std::string directory = TRY(native::OpenCodeConfigurationDirectory(native::installationEnvironment(), home));
    auto detected = TRY(native::DetectOpenCodeLayout(ctx, executable, directory));
    return detected.layout;
}

// A refused host list names its first entry that is no host of the table
// (with the ids it takes) or repeats an earlier one.
fault::Error hostListAtFault(fault::Error err, const std::optional<std::vector<std::string>>& hosts) {
    if (!err.is("setup_host_invalid") || !hosts) return err;
    const auto ids = acceptedHostIds(HostIds::fragments);
    std::set<std::string_view> seen;
    for (const std::string& host : *hosts) {
        if (std::find(ids.begin(), ids.end(), host) == ids.end())
            return host.empty() ? err : hostAtFault(std::move(err), host, HostIds::fragments);
        if (!seen.insert(host).second) return atFault(std::move(err), host);
    }
    return err;
}

}  // namespace

Result<void> hostConfigurationsCommand(const Context& ctx, const std::vector<std::string>& args) {
    bool localForm = false;
    for (const auto& arg : args)
        if (arg == "--local-only") localForm = true;
    if (args.empty() || (!localForm && args.size() < 2)) return invalidArguments();

    native::HostConfigurationInput input;
    std::vector<std::string> options;
    if (localForm) {
        input.destination = args[0];
        options.assign(args.begin() + 1, args.end());
    } else {
        input.configPath = args[0];
        input.destination = args[1];
        options.assign(args.begin() + 2, args.end());
    }
    std::string dataDirectory = kNotGiven, packageDirectory = kNotGiven, hosts = kNotGiven;
    FlagSet flags;
    flags.boolean("local-only", &input.localOnly);
    flags.text("data-dir", &dataDirectory);
    flags.text("package-dir", &packageDirectory);
    flags.text("hosts", &hosts);
    TRY(flags.parseAll(options));

    if (hosts != kNotGiven) input.hosts = hostList(hosts);
    input.packageDirectory = packageDirectory != kNotGiven ? packageDirectory : TRY(native::candidateDirectory());
    const bool openCode = input.hosts && std::find(input.hosts->begin(), input.hosts->end(), "opencode") !=
                                             input.hosts->end();
    if (localForm) {
        std::string chosen = TRY(defaultDataDirectory(dataDirectory != kNotGiven ? dataDirectory : ""));
        input.dataDirectory = TRY(absolutePath(chosen));
    } else {
        if (dataDirectory != kNotGiven) return invalidArguments();
        if (openCode) {
            auto configuration = TRY(native::ReadConfiguration(input.configPath));
            input.dataDirectory = configuration.dataDirectory;
            input.endpoint = configuration.endpoint;
        }
    }
    if (openCode) input.openCodeLayout = TRY(openCodeLayout(ctx));
    auto manifest = native::GenerateHostConfigurations(ctx, input);
    if (!manifest) return std::unexpected(hostListAtFault(std::move(manifest).error(), input.hosts));
    return printValue(protocol::Value(std::move(*manifest)));
}

}  // namespace nimbra::cli
