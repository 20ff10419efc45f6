// "update": compares the installed, target, pointed and running releases,
// stages a verified release from the site when a newer one exists, installs
// it through the managed apply, selects it and hands the service over.
#include "cmd/nimbra/update.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "cmd/nimbra/cli.h"
#include "cmd/nimbra/update_version.h"
#include "filepath/filepath.h"
#include "native/installation/installation_apply.h"
#include "native/installation/installation_release.h"
#include "nativebridge/client.h"
#include "nativebridge/conn.h"
#include "nativebridge/handover.h"
#include "nativebridge/release.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

constexpr std::string_view kLegacyAdvice =
    "Finish ongoing work and close old host connections, then run the update with --restart-legacy.";
constexpr std::string_view kRetryAdvice = "Finish any pending confirmation or operation, then run the update again.";
constexpr auto kLegacyRestartLimit = std::chrono::seconds(15);

// The report of one update, members in the order they are printed.
struct UpdateReport {
    std::string updateState;
    std::optional<std::string> previousVersion;
    std::string targetVersion;
    std::optional<std::string> runningVersion;
    std::optional<bool> upgradeAvailable;
    std::optional<bool> localPackageCheckRequired;
    std::optional<bool> hostConfigured;
    std::optional<std::string> installedVersion;
    std::optional<std::string> reason;
    std::optional<std::string> nextAction;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("updateState", &UpdateReport::updateState),
        protocol::field("previousVersion", &UpdateReport::previousVersion),
        protocol::field("targetVersion", &UpdateReport::targetVersion),
        protocol::field("runningVersion", &UpdateReport::runningVersion),
        protocol::field("upgradeAvailable", &UpdateReport::upgradeAvailable),
        protocol::field("localPackageCheckRequired", &UpdateReport::localPackageCheckRequired),
        protocol::field("hostConfigured", &UpdateReport::hostConfigured),
        protocol::field("installedVersion", &UpdateReport::installedVersion),
        protocol::field("reason", &UpdateReport::reason),
        protocol::field("nextAction", &UpdateReport::nextAction),
    };
};

// The code of the first coded error in the chain, else the whole text.
std::string reasonOf(const fault::Error& e) {
    for (const fault::Error* node = &e; node != nullptr; node = node->cause())
        if (node->coded()) return node->message();
    return e.text();
}

// Prints the failure report and returns the error (or the printing failure).
Result<void> updateFailure(std::string_view state, const std::string& target, fault::Error error) {
    UpdateReport report{.updateState = std::string(state), .targetVersion = target, .reason = reasonOf(error)};
    TRY(printValue(report));
    return std::unexpected(std::move(error));
}

Result<void> finish(UpdateReport& report, std::string_view state) {
    report.updateState = std::string(state);
    return printValue(report);
}

// The staging directory, removed with everything in it when the update ends.
class StagingDirectory {
public:
    static Result<StagingDirectory> create() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (!ec) base = std::filesystem::absolute(base, ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "nimbra-verified-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(nativebridge::sysError("mkdtemp " + pattern, errno));
        return StagingDirectory(std::move(pattern));
    }
    StagingDirectory(StagingDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagingDirectory& operator=(StagingDirectory&&) = delete;
    ~StagingDirectory() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    explicit StagingDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// What the service reports, with a service that does not run (stopped or
// paused) as none.
struct ServiceView {
    std::optional<nativebridge::Info> info;
    bool paused = false;
};

Result<ServiceView> serviceView(const Context& ctx) {
    auto status = nativebridge::Status(ctx);
    if (status) return ServiceView{.info = std::move(*status)};
    if (nativebridge::isPaused(status.error())) return ServiceView{.paused = true};
    if (nativebridge::isUnavailableService(status.error())) return ServiceView{};
    return std::unexpected(std::move(status).error());
}

bool runsCurrent(const nativebridge::Info& info, const std::string& target) {
    return info.releaseId == target && info.switchState == "current";
}

// Hands the service over to the selected release and prints the outcome.
Result<void> activateUpdate(const Context& ctx, const std::string& target, bool restartLegacy, UpdateReport& report) {
    auto handover = nativebridge::HandoverLocked(ctx);
    std::optional<fault::Error> error = std::move(handover.error);
    if (restartLegacy && error &&
        (error->is("native_handover_legacy_unsupported") || error->is("native_handover_legacy_connection"))) {
        if (auto stopped = nativebridge::Stop(ctx); !stopped) {
            error = std::move(stopped).error();
        } else {
            nativebridge::DeadlineContext limited(ctx, nativebridge::Clock::now() + kLegacyRestartLimit);
            auto started = nativebridge::EnsureLocked(limited.context(), nativebridge::Options{.explicitStart = true});
            if (started)
                error.reset();
            else
                error = std::move(started).error();
        }
    }
    if (!error) {
        if (auto status = nativebridge::Status(ctx); !status) {
            error = std::move(status).error();
        } else if (!runsCurrent(*status, target)) {
            error = fault::Error("native_update_running_version_mismatch", 409);
        } else {
            report.runningVersion = status->releaseId;
            return finish(report, "activated");
        }
    }
    report.reason = std::string(error->code());
    const bool legacy =
        error->is("native_handover_legacy_connection") || error->is("native_handover_legacy_unsupported");
    report.nextAction = std::string(legacy ? kLegacyAdvice : kRetryAdvice);
    auto now = nativebridge::Status(ctx);
    report.runningVersion = now ? now->releaseId : std::string();
    TRY(finish(report, "activation_pending"));
    return std::unexpected(std::move(*error));
}

// Installs the package in input.packageDirectory, selects it and activates.
Result<void> installAndSelect(const Context& ctx, const native::ManagedNativeInstallationInput& input,
                              const std::string& target, bool restartLegacy, UpdateReport& report) {
    auto plan = TRY(native::PreviewManagedNativeInstallation(ctx, input));
    auto outcome = native::ApplyManagedNativeInstallation(ctx, plan);
    if (outcome.error) return updateFailure("installation_failed", target, std::move(*outcome.error));
    native::NativeRelease release;
    bool configured = false;
    if (outcome.result) {
        const protocol::Value* installed = outcome.result->find("release");
        const protocol::Value* host = outcome.result->find("hostConfigured");
        configured = host != nullptr && host->isBool() && host->asBool();
        if (installed == nullptr || !protocol::FromValue(*installed, release)) release = {};
    }
    if (release.releaseId != target || release.executable.empty() || !configured)
        return fail("native_update_installation_incomplete", 409);
    report.installedVersion = release.releaseId;
    if (auto selected = nativebridge::SelectDesiredRelease(release.executable, true); !selected)
        return updateFailure("selection_failed", target, std::move(selected).error());
    if (auto status = nativebridge::Status(ctx); status && runsCurrent(*status, target)) {
        report.runningVersion = status->releaseId;
        return finish(report, "up_to_date");
    }
    return activateUpdate(ctx, target, restartLegacy, report);
}

// The same version from the site: OpenCode's files are applied again, then the
// release already installed is made to run.
Result<void> sameWebsiteRelease(const Context& ctx, const native::ManagedNativeInstallationInput& input,
                                const std::string& installedDirectory, const std::string& target,
                                const std::optional<nativebridge::DesiredRelease>& pointer, const ServiceView& service,
                                bool restartLegacy, UpdateReport& report) {
    if (input.host == "opencode") {
        auto again = input;
        again.packageDirectory = installedDirectory;
        auto plan = TRY(native::PreviewManagedNativeInstallation(ctx, again));
        auto outcome = native::ApplyManagedNativeInstallation(ctx, plan);
        if (outcome.error) return updateFailure("installation_failed", target, std::move(*outcome.error));
        const protocol::Value* configured = outcome.result ? outcome.result->find("hostConfigured") : nullptr;
        report.hostConfigured = configured != nullptr && configured->isBool() && configured->asBool();
    }
    const std::string pointed = pointer ? pointer->releaseId : std::string();
    if (service.info && runsCurrent(*service.info, target)) return finish(report, "up_to_date");
    if (pointer && pointed == target && (!service.paused || restartLegacy))
        return activateUpdate(ctx, target, restartLegacy, report);
    if ((pointer || service.info) && pointed != target) {
        const std::string executable = filepath::Join(installedDirectory, "nimbra");
        if (auto selected = nativebridge::SelectDesiredRelease(executable, true); !selected)
            return updateFailure("selection_failed", target, std::move(selected).error());
        return activateUpdate(ctx, target, restartLegacy, report);
    }
    return finish(report, "installed_not_running");
}

}  // namespace

Result<void> managedUpdate(const Context& ctx, bool local, bool dryRun, bool restartLegacy, const UpdateSource& source,
                           native::ManagedNativeInstallationInput input) {
    const auto view = TRY(native::ResolveManagedNativeMaintenance(input, {}));
    if (filepath::Clean(view.dataDirectory) != filepath::Clean(input.dataDirectory) ||
        filepath::Clean(view.configPath) != filepath::Clean(input.configPath) || view.localOnly != input.localOnly)
        return fail("native_update_profile_changed", 409);
    input.keepIdentity = true;

    auto installed = updatePackageVersion(view.packageDirectory);
    TRY(std::move(installed.status));
    std::string target;
    if (local) {
        auto package = updatePackageVersion(input.packageDirectory);
        target = package.version;
        if (!package.status) return updateFailure("check_failed", target, std::move(package.status).error());
    } else {
        auto latest = source.latest(ctx);
        target = latest.version;
        if (!latest.status) return updateFailure("check_failed", target, std::move(latest.status).error());
    }
    const int order = TRY(compareUpdateVersions(target, installed.version));

    std::optional<nativebridge::DesiredRelease> pointer;
    if (auto read = nativebridge::GetDesiredRelease()) {
        if (!read->releaseId.empty()) pointer = std::move(*read);
    } else if (!nativebridge::hasErrno(read.error(), ENOENT)) {
        return std::unexpected(std::move(read).error());
    }
    const ServiceView service = TRY(serviceView(ctx));
    const std::string running = service.info ? service.info->releaseId : std::string();

    const auto downgrade = [&] {
        return updateFailure("downgrade_blocked", target, fault::Error("native_update_downgrade", 409));
    };
    if (order < 0) return downgrade();
    for (const std::string& other : {pointer ? pointer->releaseId : std::string(), running}) {
        if (other.empty()) continue;
        if (TRY(compareUpdateVersions(target, other)) < 0) return downgrade();
    }

    UpdateReport report{.previousVersion = installed.version, .targetVersion = target, .runningVersion = running};
    if (dryRun) {
        report.upgradeAvailable = order > 0;
        if (local && order == 0) report.localPackageCheckRequired = true;
        return finish(report, "preview");
    }
    if (order == 0 && !local)
        return sameWebsiteRelease(ctx, input, view.packageDirectory, target, pointer, service, restartLegacy, report);
    if (local) return installAndSelect(ctx, input, target, restartLegacy, report);

    auto staging = TRY(StagingDirectory::create());
    if (auto staged = source.stage(ctx, target, staging.path()); !staged)
        return updateFailure("download_or_verification_failed", target, std::move(staged).error());
    auto package = updatePackageVersion(staging.path());
    if (!package.status || package.version != target)
        return updateFailure("package_version_mismatch", target,
                             fault::Error("native_update_package_version_mismatch", 502));
    input.packageDirectory = staging.path();
    return installAndSelect(ctx, input, target, restartLegacy, report);
}

}  // namespace nimbra::cli
