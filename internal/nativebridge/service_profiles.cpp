// The service's profile table, one profile per data directory and endpoint,
// and the task of each profile that takes its queued deliveries.
#include <system_error>

#include "nativebridge/service_instance.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

constexpr auto kIngressInterval = std::chrono::seconds(5);

}  // namespace

Result<std::shared_ptr<ProfileServers>> Service::profile(const Profile& request, std::string_view channel) {
    std::optional<ProfileConfiguration> configuration;
    std::string dataDirectory = request.dataDirectory;
    if (!request.localOnly) {
        if (!options_.hooks.readConfiguration) return failPlain("native service has no configuration reader");
        configuration = TRY(options_.hooks.readConfiguration(request.configurationPath));
        dataDirectory = configuration->dataDirectory;
    }
    auto directory = TRY(canonical(dataDirectory));
    std::string key = directory;
    if (configuration) {
        key += '\0';
        key += configuration->endpoint;
    }
    if (!options_.hooks.openProfile) return failPlain("native service has no profile factory");

    std::lock_guard lock(mu_);
    ProfileSlot& slot = profiles_[key];
    if (configuration) {
        auto digest = TRY(configurationDigest(configuration->document, directory));
        if (!slot.digest.empty() && slot.digest != digest) return fail("native_profile_configuration_conflict", 409);
        if (!slot.servers) {
            ProfileRequest open{directory,
                                false,
                                request.configurationPath,
                                configuration->endpoint,
                                artifactDirectory_,
                                configuration->document};
            slot.servers = TRY(options_.hooks.openProfile(open));
            slot.digest = digest;
        }
    } else if (!slot.servers) {
        slot.servers = TRY(options_.hooks.openProfile(ProfileRequest{directory, true, "", "", artifactDirectory_}));
    }
    TRY(slot.servers->prepare(channel));
    if (ingress_.insert(directory).second) {
        auto servers = slot.servers;
        try {
            tasks_.spawn([this, servers] { drainIngress(servers); });
        } catch (const std::system_error&) {
            // The profile stays open; the next request for it tries again to
            // start the task that takes its queued deliveries.
            ingress_.erase(directory);
            logLine("WARN", "native service refused a profile: no thread can start its ingress", kServiceBusy, "");
            return fail(std::string(kServiceBusy), 503);
        }
    }
    return slot.servers;
}

void Service::drainIngress(std::shared_ptr<ProfileServers> servers) {
    std::string lastCode;
    for (;;) {
        // Rounds start every interval, however long a round took, so a
        // delivery waits at most one interval for the round that takes it.
        const auto next = std::chrono::steady_clock::now() + kIngressInterval;
        auto round = servers->drainIngress(lifecycle_);
        if (round) {
            lastCode.clear();
        } else if (!lifecycle_.cancelled()) {
            std::string code(round.error().code());
            if (code != lastCode)
                logLine("WARN", "native host ingress resume failed", code, round.error().reason());
            lastCode = code;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (lifecycle_.waitFor(std::max(left, std::chrono::milliseconds(0)))) return;
    }
}

}  // namespace nimbra::nativebridge
