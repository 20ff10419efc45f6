// Command dispatch and the process-wide failure conventions.
#include "cmd/nimbra/cli.h"

#include <cstdio>
#include <ctime>
#include <iostream>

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
    "  nimbra ingress [--config <file>|--data-dir <path>]    Persist one host observation from stdin\n"
    "\n"
    "install configures the selected host for the current system user. Existing identity and local records are "
    "preserved.\n";

void logLine(const char* level, const char* message, std::string_view code) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::cerr << stamp << ' ' << level << ' ' << message << " code=" << code << '\n';
}

}  // namespace

Result<void> run(const std::vector<std::string>& args) {
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
        std::cout << kHelpText;
        return {};
    }
    return fail("native_command_unknown", 400);
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = run(args);
    if (result) return 0;
    const fault::Error& err = result.error();
    if (err.is("native_service_paused")) {
        logLine("INFO", "nimbra service stopped", "native_service_paused");
        return 75;
    }
    logLine("ERROR", "nimbra command failed", err.code());
    return 1;
}

}  // namespace nimbra::cli
