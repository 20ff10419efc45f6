// The "service-config" word: inspect a website's service configuration, or
// prepare a configuration file from it.
#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"

namespace nimbra::cli {

namespace {

struct ServiceConfigurationRequest {
    std::string website;
    std::string endpoint;
    std::string dataDirectory;
    std::string output;
    std::string rootPinsFile;
    std::string trustDirectory;
    std::string networkType;
};

Result<protocol::Value> inspectServiceConfiguration(const Context&, const ServiceConfigurationRequest&) {
    return notAvailable();
}

Result<protocol::Value> prepareServiceConfiguration(const Context&, const ServiceConfigurationRequest&) {
    return notAvailable();
}

}  // namespace

Result<void> serviceConfigurationCommand(const Context& ctx, const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "inspect" && args[0] != "prepare")) return invalidArguments();
    ServiceConfigurationRequest request;
    FlagSet flags;
    flags.text("website", &request.website);
    flags.text("endpoint", &request.endpoint);
    flags.text("data-dir", &request.dataDirectory);
    flags.text("output", &request.output);
    flags.text("root-pins-file", &request.rootPinsFile);
    flags.text("trust-directory", &request.trustDirectory);
    flags.text("network-type", &request.networkType);
    TRY(flags.parseAll(std::vector<std::string>(args.begin() + 1, args.end())));
    if (args[0] == "inspect") {
        if (!request.dataDirectory.empty() || !request.output.empty() || !request.rootPinsFile.empty() ||
            !request.trustDirectory.empty() || !request.networkType.empty())
            return invalidArguments();
        return printValue(TRY(inspectServiceConfiguration(ctx, request)));
    }
    return printValue(TRY(prepareServiceConfiguration(ctx, request)));
}

}  // namespace nimbra::cli
