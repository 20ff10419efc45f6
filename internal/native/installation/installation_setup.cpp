// The set-up preview: the website's origin, the checks of the person's
// input, the service configuration of a bound installation; and the local
// identity preparation of a managed OpenCode installation.
#include "native/installation/installation_setup.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "identityformat/sign.h"
#include "native/config/config.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/initialization/initialization_flow.h"
#include "native/initialization/initialization_local.h"
#include "native/installation/installation_record.h"
#include "native/store/native_record.h"
#include "native/store/preparation.h"

namespace nimbra::native {

namespace {

fault::Error websiteInvalid() { return hostConfigurationFailure("setup_website_invalid"); }
fault::Error pathInvalid() { return hostConfigurationFailure("setup_path_invalid"); }

bool absolute(const std::string& path) { return hostPathText(path); }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

struct urlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct textFree {
    void operator()(char* text) const { curl_free(text); }
};

// The part's text; nothing when the address lacks it.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, textFree> owned(raw);
    return std::string(raw);
}

}  // namespace

Result<std::string> InstallationWebsiteOrigin(std::string_view value) {
    if (value.empty() || value.find('\0') != std::string_view::npos) return std::unexpected(websiteInvalid());
    // The authority follows the scheme's "//" at once: libcurl would take
    // "https:///name" as the host "name".
    const auto colon = value.find(':');
    if (colon == std::string_view::npos || value.substr(colon + 1, 2) != "//" || colon + 3 >= value.size() ||
        value[colon + 3] == '/' || value[colon + 3] == '\\')
        return std::unexpected(websiteInvalid());
    std::unique_ptr<CURLU, urlFree> url(curl_url());
    if (!url) return std::unexpected(websiteInvalid());
    const std::string text(value);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::unexpected(websiteInvalid());
    if (lower(part(url.get(), CURLUPART_SCHEME).value_or("")) != "https") return std::unexpected(websiteInvalid());
    // User information of any kind, even an empty name before "@", is refused.
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_OPTIONS))
        return std::unexpected(websiteInvalid());
    const std::string host = lower(part(url.get(), CURLUPART_HOST).value_or(""));
    if (host.empty()) return std::unexpected(websiteInvalid());
    std::string origin = "https://" + host;
    if (auto port = part(url.get(), CURLUPART_PORT); port && *port != "443") origin += ":" + *port;
    if (!serviceConfigurationOrigin(origin)) return std::unexpected(websiteInvalid());
    return origin;
}

Result<void> hostDirectoryCheck(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    return hostDirectory(path);
}

std::string setupConnectionPath(const std::string& clientRoot, std::string_view endpoint,
                                std::string_view dataDirectory) {
    std::string key(endpoint);
    key += '\n';
    key += dataDirectory;
    return joinPath(joinPath(clientRoot, "connections"), "service-" + identityformat::Digest(key).substr(0, 16) + ".json");
}

Result<NativeInstallationPlan> PreviewNativeInstallation(const Context& ctx, const ServiceConfigurationOptions& options,
                                                         const NativeInstallationInput& given) {
    NativeInstallationInput input = given;
    auto entry = std::find_if(kHostTable.begin(), kHostTable.end(), [&](const auto& e) { return e.id == input.host; });
    if (entry == kHostTable.end()) return std::unexpected(hostConfigurationFailure("setup_host_invalid"));
    if (!absolute(input.dataDirectory) || !absolute(input.destination) || !absolute(input.packageDirectory) ||
        cleanPath(input.dataDirectory) == cleanPath(input.destination))
        return std::unexpected(pathInvalid());
    if (input.subjectType.empty()) input.subjectType = "person";
    if (input.subjectType != "person" && input.subjectType != "organization")
        return std::unexpected(hostConfigurationFailure("setup_subject_type_invalid"));
    TRY(hostCandidate(input.packageDirectory));

    NativeInstallationPlan plan;
    if (input.host == "opencode") {
        if (!absolute(input.openCodeConfigDirectory)) return std::unexpected(pathInvalid());
        TRY(hostFile(joinPath(input.packageDirectory, "opencode.js")));
        TRY(hostDirectoryCheck(input.openCodeConfigDirectory));
        plan.hostConfigDirectory = input.openCodeConfigDirectory;
    }
    if (!input.localOnly) {
        ServiceConfigurationRequest request{.Website = TRY(InstallationWebsiteOrigin(input.website))};
        plan.service = TRY(InspectServiceConfiguration(ctx, options, request));
    } else if (!input.website.empty()) {
        return std::unexpected(hostConfigurationFailure("setup_configuration_conflict"));
    }
    auto store = TRY(NewStore(input.dataDirectory, plan.service.Endpoint));
    plan.scope = TRY(choiceScope(ctx, store));

    plan.normalStartupConfigured = plan.hostConfigDirectory && !input.defaultOpenCodeConfigDirectory.empty() &&
                                   cleanPath(*plan.hostConfigDirectory) == cleanPath(input.defaultOpenCodeConfigDirectory);
    plan.localOnly = input.localOnly;
    plan.website = plan.service.Website;
    plan.endpoint = plan.service.Endpoint;
    plan.operatorName = plan.service.Operator;
    plan.publicFingerprints = plan.service.PublicFingerprints;
    plan.host = std::string(entry->label);
    plan.dataDirectory = input.dataDirectory;
    plan.destination = input.destination;
    plan.subjectType = input.subjectType;
    plan.input = std::move(input);
    return plan;
}

Result<protocol::OrderedObject> installationPrepareLocal(const Context& ctx, const Store& store,
                                                         const std::string& subjectType,
                                                         const std::optional<UploadPrivacySelection>& uploadPrivacy,
                                                         const ChoiceScope& scope) {
    protocol::OrderedObject out;
    bool kept = false;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        auto snapshot = TRY(localSnapshotWithin(directory));
        std::string owner = TRY(ownerWithin(store, directory, ""));
        kept = !owner.empty();
        if (!kept) return {};
        protocol::Value subject;
        if (const auto* id = snapshot.identity.findString("id"); id != nullptr && *id == owner)
            if (const auto* type = snapshot.identity.find("subjectType")) subject = *type;
        out = protocol::OrderedObject();
        out.set("created", false);
        out.set("identity", owner);
        out.set("subjectType", std::move(subject));
        out.set("existingIdentityPreserved", true);
        return {};
    }));
    if (kept) return out;

    InitializationInput initialization{.initializationPath = "personal-nimbra",
                                       .subjectType = subjectType,
                                       .uploadPrivacy = uploadPrivacy};
    auto initialized = TRY(Initialize(ctx, store, true, scope, initialization));
    const std::string* created = initialized.findString("identity");
    const std::string owner = created != nullptr ? *created : std::string();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        std::string current = TRY(ownerWithin(store, directory, owner));
        if (current != owner) return std::unexpected(fault::Error("native_choice_binding_changed", 409));
        return setOpenCodePreparationDeferredWithin(directory, false);
    }));
    out.set("created", true);
    out.set("identity", owner);
    out.set("subjectType", subjectType);
    out.set("existingIdentityPreserved", false);
    return out;
}

}  // namespace nimbra::native
