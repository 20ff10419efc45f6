// The set-up word: "setup". One run plugs the program into one host, bound to
// a website's service or local-only: options, the host (named, detected or
// chosen from the menu), the directories, the service configuration and its
// connection file, then the managed installation and its completion. A
// website that cannot be reached for the moment leaves a local-only
// installation that remembers it as pending.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "cmd/nimbra/client_completion.h"
#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/internal.h"
#include "native/host/host_configuration.h"
#include "native/host/host_configuration_user.h"
#include "native/initialization/initialization_local.h"
#include "native/installation/installation.h"
#include "native/installation/installation_apply.h"
#include "native/installation/installation_maintenance.h"
#include "native/installation/installation_opencode.h"
#include "native/installation/installation_release.h"
#include "native/installation/installation_setup.h"
#include "native/service/service_configuration.h"
#include "native/store/store.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/release.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

// The options that take a value.
const std::set<std::string, std::less<>> kValueOptions = {
    "host", "data-dir", "destination", "package-dir", "upload-privacy", "opencode", "opencode-config-dir",
};

struct SetupOptions {
    std::optional<std::string> website;
    bool localOnly = false;
    bool organization = false;
    std::map<std::string, std::string, std::less<>> values;  // the last value of each option given
    std::optional<native::UploadPrivacySelection> uploadPrivacy;

    std::string value(std::string_view name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
    bool given(std::string_view name) const { return values.contains(name); }
};

// Left to right: the two flags stand alone, every other "--" word takes the
// next argument whatever it is, anything else is the website.
Result<SetupOptions> parseSetupArguments(const std::vector<std::string>& args) {
    SetupOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--local-only") {
            o.localOnly = true;
        } else if (word == "--organization") {
            o.organization = true;
        } else if (word.starts_with("--")) {
            const std::string name = word.substr(2);
            if (!kValueOptions.contains(name)) return invalidArguments(word);
            if (i + 1 == args.size()) return std::unexpected(flagValueMissing(word));
            const std::string& value = args[++i];
            if (name == "upload-privacy") o.uploadPrivacy = TRY(installationUploadPrivacy(value));
            o.values[name] = value;
        } else {
            if (o.website) return invalidArguments(word);
            o.website = word;
        }
    }
    if (!o.website && !o.localOnly)
        return std::unexpected(atFault(advised(fault::Error("native_arguments_invalid", 400),
                                              "setup takes a website URL (https://...) or --local-only",
                                              "setup 需要一个网站地址（https://…），或加上 --local-only 只在本机使用。"),
                                       "setup"));
    if (o.website && o.localOnly)
        return std::unexpected(atFault(advised(fault::Error("native_arguments_invalid", 400),
                                              "a website URL and --local-only exclude each other: keep one",
                                              "网站地址与 --local-only 不能同时使用，请只保留其中一个。"),
                                       *o.website));
    return o;
}

// One line of standard input up to and including its line feed.
Result<std::string> readMenuAnswer() {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return fail("setup_choice_required", 400);
        if (c == '\n') return line;
        line += c;
    }
}

// The menu number of a trimmed answer: a decimal integer from 1 to the
// table's size.
std::optional<std::size_t> menuNumber(std::string_view answer) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = answer.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    answer = answer.substr(first, answer.find_last_not_of(space) - first + 1);
    if (answer.front() == '+') answer.remove_prefix(1);
    long long number = 0;
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), number);
    if (answer.empty() || ec != std::errc() || end != answer.data() + answer.size()) return std::nullopt;
    if (number < 1 || number > static_cast<long long>(native::kHostTable.size())) return std::nullopt;
    return static_cast<std::size_t>(number);
}

Result<std::string> chooseFromMenu() {
    setupHeading(stderr, "首次接入");
    for (std::size_t i = 0; i < native::kHostTable.size(); ++i)
        setupHostOption(static_cast<int>(i + 1), native::kHostTable[i].label);
    std::fputs("请选择宿主编号：", stderr);
    std::fflush(stderr);
    const std::string answer = TRY(readMenuAnswer());
    auto number = menuNumber(answer);
    if (!number) return fail("setup_host_invalid", 400);
    return std::string(native::kHostTable[*number - 1].id);
}

std::string variable(const native::HostEnvironment& environment, const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

bool temporarilyUnavailable(const Context& ctx, const fault::Error& error) {
    return error.is("native_service_configuration_temporarily_unavailable") && !ctx.cancelled();
}

// The connection configuration file of the plan's service for the data
// directory: written from the website when nothing is there yet, else used
// as it stands.
Result<std::string> connectionConfiguration(const Context& ctx, const native::NativeInstallationPlan& plan,
                                            const std::string& clientRoot, const std::string& dataDirectory) {
    const std::string path = native::setupConnectionPath(clientRoot, plan.endpoint, dataDirectory);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return path;
    if (errno != ENOENT) return std::unexpected(nativebridge::sysError("lstat " + path, errno));
    TRY(native::makeDirectories(native::joinPath(clientRoot, "connections")));
    native::ServiceConfigurationRequest request{
        .Website = plan.website, .Endpoint = plan.endpoint, .DataDirectory = dataDirectory, .Output = path};
    TRY(native::PrepareServiceConfiguration(ctx, {}, request));
    return path;
}

Result<void> setupWith(const Context& ctx, const SetupOptions& o) {
    native::HostEnvironment environment = native::installationEnvironment();

    // The host: named, the one detected, or the person's choice.
    std::string host = o.value("host");
    bool hostKnown = o.given("host");
    if (!hostKnown) {
        auto detected = native::DetectCurrentNativeHost(environment);
        hostKnown = detected.size() == 1;
        host = hostKnown ? detected.front() : TRY(chooseFromMenu());
    }

    // The directories; the package directory exactly as given.
    const std::string home = TRY(nativebridge::userHomeDirectory());
    std::string dataDirectory = o.value("data-dir");
    if (dataDirectory.empty()) dataDirectory = variable(environment, "NIMBRA_DATA_DIR");
    if (dataDirectory.empty()) dataDirectory = native::joinPath(home, ".nimbra");
    dataDirectory = TRY(native::installationAbsolutePath(dataDirectory));
    std::string clientRoot = o.given("destination") ? o.value("destination") : native::defaultClientRoot(home);
    clientRoot = TRY(native::installationAbsolutePath(clientRoot));
    // Before anything is written there, or asked of the person.
    TRY(native::checkReleaseRoot(clientRoot));
    std::string packageDirectory = o.given("package-dir") ? o.value("package-dir") : TRY(native::candidateDirectory());

    // OpenCode: the directory it reads by itself, the one to write, its program.
    std::string defaultOpenCodeDirectory, openCodeDirectory = o.value("opencode-config-dir"), openCodeExecutable;
    if (host == "opencode") {
        native::HostEnvironment openCodeEnvironment = {
            {"OPENCODE_CONFIG_DIR", variable(environment, "OPENCODE_CONFIG_DIR")},
            {"XDG_CONFIG_HOME", variable(environment, "XDG_CONFIG_HOME")},
        };
        defaultOpenCodeDirectory = TRY(native::OpenCodeConfigurationDirectory(openCodeEnvironment, home));
        if (openCodeDirectory.empty()) openCodeDirectory = defaultOpenCodeDirectory;
        openCodeExecutable = TRY(native::FindOpenCodeExecutable(o.value("opencode"), variable(environment, "PATH")));
    }
    if (!openCodeDirectory.empty()) openCodeDirectory = TRY(native::installationAbsolutePath(openCodeDirectory));

    auto updateLock = TRY(nativebridge::WaitUpdate(ctx));
    packageDirectory = TRY(preferSelectedRelease(ctx, packageDirectory));
    std::string origin;
    if (!o.localOnly) origin = TRY(native::InstallationWebsiteOrigin(*o.website));

    // The preview and, for a website, its connection file; a website out of
    // reach for the moment turns the run into a pending one.
    native::NativeInstallationInput setup{.website = o.website.value_or(""),
                                          .host = host,
                                          .dataDirectory = dataDirectory,
                                          .destination = clientRoot,
                                          .packageDirectory = packageDirectory,
                                          .openCodePath = openCodeExecutable,
                                          .openCodeConfigDirectory = openCodeDirectory,
                                          .defaultOpenCodeConfigDirectory = defaultOpenCodeDirectory,
                                          .subjectType = o.organization ? "organization" : "person",
                                          .localOnly = o.localOnly};
    bool pending = false;
    std::string connectionPath;
    auto previewed = native::PreviewNativeInstallation(ctx, {}, setup);
    if (!previewed && previewed.error().is("local_work_identity_recovery_required")) {
        // The preview reads the directory's identity, which an initialization
        // interrupted by a crash hides until it is finished.
        TRY(native::CompleteInterruptedInitialization(ctx, TRY(native::NewStore(dataDirectory, ""))));
        previewed = native::PreviewNativeInstallation(ctx, {}, setup);
    }
    Result<std::string> connection = std::string();
    if (previewed && !o.localOnly) connection = connectionConfiguration(ctx, *previewed, clientRoot, dataDirectory);
    if (!previewed || !connection) {
        fault::Error error = !previewed ? previewed.error() : connection.error();
        if (!temporarilyUnavailable(ctx, error)) return std::unexpected(std::move(error));
        pending = true;
    } else {
        connectionPath = *connection;
    }

    if (!openCodeDirectory.empty()) environment["OPENCODE_CONFIG_DIR"] = openCodeDirectory;
    std::string node = native::installationLookPath("node", variable(environment, "PATH"));
    if (!node.empty()) node = TRY(native::installationAbsolutePath(node));

    native::ManagedNativeInstallationInput input;
    input.host = host;
    input.home = home;
    input.environment = environment;
    input.packageDirectory = packageDirectory;
    input.installRoot = clientRoot;
    input.dataDirectory = dataDirectory;
    input.configPath = connectionPath;
    input.localOnly = o.localOnly;
    input.subjectType = setup.subjectType;
    input.uploadPrivacy = o.uploadPrivacy;
    input.nodeExecutable = node;
    input.hostExecutable = host == "opencode" ? openCodeExecutable : o.value("opencode");
    if (pending) {
        // An earlier installation of this host keeps its own connection. A
        // host that is never managed has none: the managed preview names why.
        input.configPath.clear();
        input.localOnly = true;
        if (native::managedHost(host)) {
            if (auto earlier = native::ResolveManagedNativeMaintenance(input, {"data-dir", "package-dir"})) {
                input.configPath = earlier->configPath;
                input.localOnly = earlier->localOnly;
                input.endpoint = earlier->endpoint;
            } else if (!earlier.error().is("setup_installation_missing")) {
                return std::unexpected(std::move(earlier).error());
            }
        }
        input.pendingWebsite = origin;
    }

    auto plan = TRY(native::PreviewManagedNativeInstallation(ctx, input));
    if (hostKnown) setupHeading(stdout, "正在接入");
    auto outcome = native::ApplyManagedNativeInstallation(ctx, plan);
    if (pending && outcome.result) {
        const auto isTrue = [&](std::string_view name) {
            const auto* value = outcome.result->find(name);
            return value != nullptr && value->isBool() && value->asBool();
        };
        if (isTrue("releaseInstalled") && isTrue("hostConfigured")) {
            outcome.result->set("installed", true);
            outcome.result->set("serviceConnection", "pending");
            outcome.result->set("pendingWebsite", origin);
        }
    }
    return completeManagedInstallation(ctx, "setup", std::move(outcome.result), std::move(outcome.error),
                                       !pending && !o.localOnly, o.localOnly ? std::string() : connectionPath);
}

}  // namespace

Result<void> setupCommand(const Context& ctx, const std::vector<std::string>& args) {
    const SetupOptions o = TRY(parseSetupArguments(args));
    auto done = setupWith(ctx, o);
    if (done || !o.given("host")) return done;
    return std::unexpected(hostAtFault(std::move(done).error(), o.value("host"), HostIds::setup));
}

}  // namespace nimbra::cli
