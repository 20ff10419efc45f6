// The "service-config" word: inspect a website's service configuration, or
// prepare a configuration file from it.
#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "native/service/service_configuration.h"

namespace nimbra::cli {

Result<void> serviceConfigurationCommand(const Context& ctx, const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "inspect" && args[0] != "prepare")) return invalidArguments();
    native::ServiceConfigurationRequest request;
    FlagSet flags;
    flags.text("website", &request.Website);
    flags.text("endpoint", &request.Endpoint);
    flags.text("data-dir", &request.DataDirectory);
    flags.text("output", &request.Output);
    flags.text("root-pins-file", &request.RootPinsFile);
    flags.text("trust-directory", &request.TrustDirectory);
    flags.text("network-type", &request.NetworkType);
    TRY(flags.parseAll(std::vector<std::string>(args.begin() + 1, args.end())));
    if (args[0] == "inspect") {
        if (!request.DataDirectory.empty() || !request.Output.empty() || !request.RootPinsFile.empty() ||
            !request.TrustDirectory.empty() || !request.NetworkType.empty())
            return invalidArguments();
        auto inspection = TRY(native::InspectServiceConfiguration(ctx, {}, request));
        return printValue(TRY(protocol::ToValue(inspection)));
    }
    return printValue(TRY(native::PrepareServiceConfiguration(ctx, {}, request)));
}

}  // namespace nimbra::cli
