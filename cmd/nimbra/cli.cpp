// Command dispatch and the process-wide failure conventions.
#include "cmd/nimbra/cli.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <string_view>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/internal.h"
#include "cmd/nimbra/signals.h"
#include "cmd/nimbra/update_version.h"
#include "native/store/native_record.h"
#include "native/store/store.h"
#include "nativebridge/bridge.h"
#include "nativebridge/client.h"
#include "nativebridge/release.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

constexpr const char* kHelpText =
    "Nimbra 客户端\n"
    "\n"
    "  nimbra version                               显示客户端版本\n"
    "  状态、身份及安装维护命令在终端显示简明结果；使用 --json 获取机器可读结果。\n"
    "\n"
    "  nimbra native --config <absolute file>       MCP stdio\n"
    "  nimbra host --config <absolute file>         Trusted host JSONL\n"
    "  nimbra identity --config <absolute file>     Public local identity\n"
    "  nimbra command --config <absolute file> [--command open] [--language zh-CN|en-US] [--stage 1..5]\n"
    "  nimbra init|status|export [--data-dir <path>] Local fallback; no service connection\n"
    "  nimbra integration-mcp [--data-dir <path>]  Local-only MCP; ignores service configuration\n"
    "  nimbra integration-host [--data-dir <path>] Local-only trusted Host JSONL; no service configuration\n"
    "  nimbra service-config inspect --website <HTTPS origin> [--endpoint <HTTPS origin>]\n"
    "  nimbra service-config prepare --website <HTTPS origin> --endpoint <HTTPS origin> --data-dir <absolute path> "
    "--output <new absolute file> [--root-pins-file <absolute JSON> --trust-directory <absolute path>] "
    "[--network-type official|hub]\n"
    "  nimbra host-configs <absolute config> <new output directory> [--package-dir <release>] [--hosts "
    "<comma-separated ids>]\n"
    "  nimbra host-configs <new output directory> --local-only [--data-dir <path>] [--hosts <comma-separated ids>]\n"
    "  nimbra setup <website URL> [--host <host id>] [--data-dir <path>] [--organization] [--upload-privacy "
    "<level>]\n"
    "  nimbra setup --local-only [--host <host id>] [--data-dir <path>] [--organization] [--upload-privacy "
    "<level>]\n"
    "  nimbra service start|status|stop|restart|run    Shared local runtime; no login autostart\n"
    "  nimbra install|update|repair [--host <id>] [--package-dir <release>] [--install-root <path>] [--data-dir "
    "<path>] [--config <file>|--local-only] [--dry-run]\n"
    "  nimbra update checks the official release when --package-dir is omitted. Use --restart-legacy after closing "
    "old host connections if handover is unsupported.\n"
    "  nimbra uninstall --host <id> [--install-root <path>]  Remove host integration; keep owned data\n"
    "  nimbra install --mcp-config <file> --skill-dir <dir> --mcp-format json-mcpServers|json-servers|toml-mcp_servers "
    "[--local-only]\n"
    "  nimbra repair|uninstall --mcp-config <file> [--install-root <path>]  Find a custom host's installation by its "
    "file; uninstall keeps owned data\n"
    "  nimbra ingress [--config <file>|--data-dir <path>]    Queue one host observation, or a JSON list of them in "
    "order, from stdin for the service to record\n";
constexpr const char* kHelpEnd =
    "\n"
    "install configures the selected host for the current system user. Existing identity and local records are "
    "preserved.\n";

// The help text: the commands, the host ids --host takes, the closing note.
std::string helpText() { return std::string(kHelpText) + helpHostIdsLine() + kHelpEnd; }

constexpr std::string_view kPausedSentence = "澄屿服务已停止。\n";
constexpr std::string_view kFailedSentence = "澄屿未能完成操作，请让当前 Agent 协助处理。\n";
constexpr std::string_view kNoVersionSentence = "当前程序未附带版本信息。\n";

bool standardOutputIsCharacterDevice() {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

// The public identity of the configured data directory; its JSON form always
// says localOnly, for configured profiles too.
Result<void> identityCommand(const Context& ctx, const nativebridge::ProfileConfiguration& configuration) {
    auto store = TRY(native::NewStore(configuration.dataDirectory, configuration.endpoint));
    auto identity = TRY(native::Identity(ctx, store));
    protocol::Value document = identity ? protocol::Value(std::move(*identity)) : protocol::Value(nullptr);
    if (outputSettings().human) return printHumanStatus(ctx, identity ? &document : nullptr, false);
    protocol::Object out;
    out["identity"] = std::move(document);
    out["localOnly"] = true;
    return printValue(protocol::Value(std::move(out)));
}

// "native", "host", "identity" and every word the table does not know: the
// arguments are "--config" pairs, and the configuration must be usable before
// an unknown word is reported.
Result<void> configuredWord(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
                            const Wiring& wiring) {
    std::string path = environmentConfigurationPath();
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (args[i] != "--config" || i + 1 >= args.size()) return invalidArguments(args[i]);
        path = args[i + 1];
    }
    auto configuration = TRY(readConfiguration(wiring, path));
    if (wiring.openStore) TRY(wiring.openStore(configuration.dataDirectory, configuration.endpoint));
    if (word == "native" || word == "host") {
        nativebridge::Profile profile;
        profile.configurationPath = path;
        return relaySession(ctx, profile, word == "native" ? "mcp" : "host");
    }
    if (word == "identity") return identityCommand(ctx, configuration);
    return unknownCommand();
}

// A word that is no command fails as the configured words do, its code
// unchanged (a configuration that cannot be read comes first); the failure
// names the word and the command nearest to it, ahead of anything else.
Result<void> configuredCommand(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
                               const Wiring& wiring) {
    auto done = configuredWord(ctx, word, args, wiring);
    if (done || word == "native" || word == "host" || word == "identity") return done;
    return std::unexpected(noCommandAdvice(std::move(done).error(), word));
}

// One row per command word: what runs it, whether it answers a terminal in
// sentences, and whether a person types it (the dash spellings and the
// service's own "native-service" are not offered as the nearest word).
struct CommandRow {
    std::string_view word;
    Result<void> (*run)(const Context&, const std::string& word, const std::vector<std::string>& args,
                        const Wiring&);
    bool human;
    bool typed;
};

Result<void> runHelp(const Context&, const std::string&, const std::vector<std::string>&, const Wiring&) {
    return writeStandardOutput(helpText());
}
Result<void> runVersion(const Context&, const std::string&, const std::vector<std::string>&, const Wiring&) {
    return versionCommand();
}
Result<void> runLocal(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
                      const Wiring&) {
    return localCommand(ctx, word, args);
}
Result<void> runSetup(const Context& ctx, const std::string&, const std::vector<std::string>& args, const Wiring&) {
    return setupCommand(ctx, args);
}
Result<void> runManaged(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
                        const Wiring& wiring) {
    return managedClientCommand(ctx, word, args, wiring);
}
Result<void> runHostConfigurations(const Context& ctx, const std::string&, const std::vector<std::string>& args,
                                   const Wiring&) {
    return hostConfigurationsCommand(ctx, args);
}
Result<void> runService(const Context& ctx, const std::string&, const std::vector<std::string>& args,
                        const Wiring& wiring) {
    return nativeServiceCommand(ctx, args, wiring);
}
Result<void> runServiceConfiguration(const Context& ctx, const std::string&, const std::vector<std::string>& args,
                                     const Wiring&) {
    return serviceConfigurationCommand(ctx, args);
}
Result<void> runMenu(const Context& ctx, const std::string&, const std::vector<std::string>& args,
                     const Wiring& wiring) {
    return menuCommand(ctx, args, wiring);
}
Result<void> runIngress(const Context& ctx, const std::string&, const std::vector<std::string>& args,
                        const Wiring& wiring) {
    return hostIngressCommand(ctx, args, wiring);
}
Result<void> runNativeService(const Context& ctx, const std::string&, const std::vector<std::string>&,
                              const Wiring& wiring) {
    return nativeServiceRun(ctx, wiring);
}
Result<void> runConfigured(const Context& ctx, const std::string& word, const std::vector<std::string>& args,
                           const Wiring& wiring) {
    return configuredCommand(ctx, word, args, wiring);
}

// Every other word is read as a configured word, and refused as no command.
constexpr std::array<CommandRow, 24> kCommandTable = {{
    {"help", runHelp, true, true},
    {"-h", runHelp, true, false},
    {"--help", runHelp, true, false},
    {"version", runVersion, true, true},
    {"--version", runVersion, true, false},
    {"init", runLocal, false, true},
    {"status", runLocal, true, true},
    {"export", runLocal, false, true},
    {"integration-mcp", runLocal, false, true},
    {"integration-host", runLocal, false, true},
    {"setup", runSetup, true, true},
    {"install", runManaged, true, true},
    {"update", runManaged, true, true},
    {"repair", runManaged, true, true},
    {"uninstall", runManaged, true, true},
    {"host-configs", runHostConfigurations, false, true},
    {"service", runService, true, true},
    {"service-config", runServiceConfiguration, false, true},
    {"command", runMenu, false, true},
    {"ingress", runIngress, false, true},
    {"native-service", runNativeService, false, false},
    {"native", runConfigured, false, true},
    {"host", runConfigured, false, true},
    {"identity", runConfigured, true, true},
}};

const CommandRow* commandRow(std::string_view word) {
    for (const CommandRow& row : kCommandTable)
        if (row.word == word) return &row;
    return nullptr;
}

}  // namespace

std::vector<std::string_view> commandWords() {
    std::vector<std::string_view> words;
    for (const CommandRow& row : kCommandTable)
        if (row.typed) words.push_back(row.word);
    return words;
}

namespace {

// The signal watcher of the running command, for a relay to start.
SignalCancel* commandSignals = nullptr;

// The words whose command relays a host's session.
bool relaysASession(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& word = args[0];
    return word == "native" || word == "host" || word == "integration-mcp" || word == "integration-host";
}

}  // namespace

Result<void> relaySession(const Context& ctx, const nativebridge::Profile& profile, std::string_view channel) {
    nativebridge::RelayHooks hooks;
    hooks.connecting = [] {
        if (commandSignals != nullptr) commandSignals->watch();
    };
    if (commandSignals != nullptr) {
        hooks.cancelDescriptor = commandSignals->descriptor();
        hooks.takeCancel = [] { commandSignals->take(); };
    }
    hooks.endedInOrder = [] {
        std::fflush(nullptr);
        std::_Exit(0);
    };
    TRY(nativebridge::Relay(ctx, profile, channel, STDIN_FILENO, STDOUT_FILENO, hooks));
    std::fflush(nullptr);
    std::_Exit(0);
}

std::unexpected<fault::Error> unknownCommand() {
    return fail("native_command_unknown", 400);
}

std::unexpected<fault::Error> notAvailable() {
    return fail("native_runtime_unavailable", 503);
}

std::string environmentConfigurationPath() {
    const char* env = std::getenv("NIMBRA_NATIVE_CONFIG");
    return env != nullptr ? env : "";
}

Result<nativebridge::ProfileConfiguration> readConfiguration(const Wiring& wiring, const std::string& path) {
    if (!wiring.readConfiguration) return failPlain("configuration reader is not available");
    return wiring.readConfiguration(path);
}

Result<void> versionCommand() {
    auto executable = TRY(nativebridge::executablePath());
    auto package = updatePackageVersion(nativebridge::dirName(executable));
    if (!package.status) {
        if (outputSettings().human && package.version.empty() && nativebridge::hasErrno(package.status.error(), ENOENT))
            return writeStandardOutput(kNoVersionSentence);
        if (nativebridge::hasErrno(package.status.error(), ENOENT))
            return std::unexpected(
                fault::Error::wrap("this build has no release version file beside the executable",
                                   package.status.error())
                    .tagged(std::string(fault::kReasonKind)));
        return std::unexpected(package.status.error());
    }
    return writeStandardOutput("Nimbra " + package.version + "\n");
}

Result<void> run(const Context& ctx, const std::vector<std::string>& input, const Wiring& wiring) {
    OutputSettings& out = mutableOutputSettings();
    out = OutputSettings{};
    std::vector<std::string> args;
    if (input.empty() || (input.size() == 1 && input[0] == "--json")) {
        out.action = "status";
        out.human = input.empty() && standardOutputIsCharacterDevice();
    } else {
        out.action = input[0];
        if (const CommandRow* row = commandRow(input[0]); row != nullptr && row->human) {
            out.human = standardOutputIsCharacterDevice();
            for (const auto& arg : input) {
                if (arg == "--json") {
                    out.human = false;
                    continue;
                }
                if (arg == "--dry-run") out.dryRun = true;
                args.push_back(arg);
            }
        } else {
            args = input;
            // A word that is no command fails in a sentence at a terminal;
            // the configured words keep their log lines.
            const std::string& first = input[0];
            if (commandRow(first) == nullptr && first != "native" && first != "host" && first != "identity" &&
                std::find(input.begin(), input.end(), "--json") == input.end())
                out.human = standardOutputIsCharacterDevice();
        }
    }
    if (args.empty()) return localCommand(ctx, "status", {});

    const std::string& word = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (const CommandRow* row = commandRow(word)) return row->run(ctx, word, rest, wiring);
    return configuredCommand(ctx, word, rest, wiring);
}

int main(int argc, char** argv, const Wiring& wiring) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    Result<void> result;
    {
        // A relay starts the watcher itself, while its connect is answered.
        SignalCancel signals(!relaysASession(args));
        commandSignals = &signals;
        result = run(signals.context(), args, wiring);
        commandSignals = nullptr;
    }
    if (result) return 0;
    return reportFailure(result.error());
}

int reportFailure(const fault::Error& err) {
    const bool human = outputSettings().human;
    if (nativebridge::isPaused(err)) {
        if (human) {
            std::fwrite(kPausedSentence.data(), 1, kPausedSentence.size(), stderr);
        } else {
            nativebridge::logLine("INFO", "nimbra service stopped", "native_service_paused");
        }
        std::fflush(stderr);
        return 75;
    }
    // The reason (a system failure with its path, or how to mend a refused
    // setting) and any advice are what let the person act without reading
    // the source.
    const std::string reason = err.reason();
    const fault::Error* advice = adviceFor(err, human);
    const std::string argument = argumentAtFault(err);
    if (human) {
        std::string line(kFailedSentence.substr(0, kFailedSentence.size() - 1));
        if (!reason.empty()) line += "原因：" + reason;
        line += '\n';
        // The code (the README explains each) and the argument at fault, on
        // a line of their own after the fixed sentence.
        line += "代码：" + std::string(err.code());
        if (!argument.empty()) line += "，有误的参数：" + nativebridge::logQuoted(argument);
        line += '\n';
        if (advice != nullptr) line += advice->detail() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    } else {
        // Without a reason, a failure without a code (the file system's, as a
        // rule) still names what failed: the code alone would say nothing. A
        // command ended by a signal (its context cancelled) has nothing more
        // to name.
        std::string detail = reason;
        if (detail.empty() && !argument.empty()) detail = "argument at fault: " + argument;
        if (detail.empty() && err.code() == "internal_error" && err.text() != "internal_error" &&
            !nativebridge::isCanceled(err))
            detail = err.text();
        std::string message = "nimbra command failed";
        if (advice != nullptr) message += ": " + advice->detail();
        nativebridge::logLine("ERROR", message, err.code(), detail);
    }
    std::fflush(stderr);
    return 1;
}

int main(int argc, char** argv) {
    return main(argc, argv, defaultWiring());
}

}  // namespace nimbra::cli
