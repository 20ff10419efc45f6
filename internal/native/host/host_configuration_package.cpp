// Writing the offline host-configuration package.
#include "native/host/host_configuration_package.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <set>
#include <variant>

#include "identityformat/sign.h"
#include "native/config/config.h"
#include "native/host/host_files.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";
constexpr std::string_view kOpenCodePluginPackage =
    R"({"name":"nimbra-native-opencode","type":"module","exports":{"./tui":"./tui.js","./server":"./server.js"}})"
    "\n";
constexpr std::string_view kWorkBuddyIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">)svg"
    R"svg(<ellipse cx="32" cy="32" rx="27" ry="13" fill="none" stroke="#6650df" stroke-width="3" transform="rotate(-30 32 32)"/>)svg"
    R"svg(<ellipse cx="32" cy="32" rx="13" ry="27" fill="none" stroke="#6650df" stroke-width="3" transform="rotate(-30 32 32)"/>)svg"
    R"svg(<circle cx="32" cy="32" r="6" fill="#6650df"/><circle cx="52" cy="17" r="4" fill="#ad69e0"/></svg>)svg"
    "\n";

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

bool absoluteText(const std::string& path) { return hostPathText(path); }

protocol::Array texts(const std::vector<std::string>& items) {
    protocol::Array out;
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

// JSON text made safe inside a TOML basic string or a YAML double-quoted
// scalar: both refuse DEL and (YAML) the C1 controls raw, and both read the
// \u escape that JSON uses.
std::string fragmentText(std::string json) {
    std::string out;
    out.reserve(json.size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < json.size(); ++i) {
        auto c = static_cast<unsigned char>(json[i]);
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
            auto low = static_cast<unsigned char>(json[++i]);
            out += "\\u00";
            out += kHex[low >> 4];
            out += kHex[low & 15];
        } else {
            out += json[i];
        }
    }
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    protocol::appendQuoted(out, text);
    return fragmentText(std::move(out));
}

std::string compactTexts(const std::vector<std::string>& items) {
    std::string out;
    (void)protocol::appendValue(out, protocol::Value(texts(items)));
    return fragmentText(std::move(out));
}

// Everything the steps of one package share.
struct Package {
    const Context& ctx;
    const HostConfigurationInput& input;
    HostServerLaunch launch;
    std::string skills;  // the release package's skills/nimbra
    protocol::Object outputs;

    protocol::Object serverEntry(bool tools) const {
        protocol::Object entry;
        entry["type"] = "stdio";
        entry["command"] = launch.command;
        entry["args"] = texts(launch.args);
        entry["env"] = launch.env;
        if (tools) entry["tools"] = protocol::Array{protocol::Value("*")};
        return entry;
    }
    protocol::Value serversDocument(std::string_view member, bool tools = false) const {
        protocol::Object servers, document;
        servers["nimbra"] = serverEntry(tools);
        document[std::string(member)] = std::move(servers);
        return document;
    }

    Result<void> save(const std::string& name, const std::variant<std::string, protocol::Value>& value) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        std::string bytes;
        if (const auto* text = std::get_if<std::string>(&value)) {
            bytes = *text;
        } else {
            bytes = TRY(hostJSON(std::get<protocol::Value>(value)));
        }
        TRY(hostWriteNew(joinPath(input.destination, name), bytes));
        outputs[name] = identityformat::Digest(bytes);
        return {};
    }

    Result<void> skill(const std::string& name) {
        const std::string target = joinPath(input.destination, name);
        TRY(makeDirectories(target.substr(0, target.rfind('/'))));
        return hostCopyTree(skills, target, {});
    }
};

protocol::Value openCodeConfiguration(const Package& p, bool v1) {
    protocol::Object local;
    local["type"] = "local";
    std::vector<std::string> command = {p.launch.command};
    command.insert(command.end(), p.launch.args.begin(), p.launch.args.end());
    local["command"] = texts(command);
    local["environment"] = p.launch.env;
    const std::string skills = joinPath(p.input.destination, "opencode/.agents/skills");
    protocol::Object document, mcp;
    document["$schema"] = std::string(kOpenCodeSchema);
    if (v1) {
        local["enabled"] = true;
        mcp["nimbra"] = std::move(local);
        protocol::Object paths;
        paths["paths"] = protocol::Array{protocol::Value(skills)};
        document["skills"] = std::move(paths);
        // OpenCode 1.x loads server plugins from this list in `opencode run`,
        // `opencode serve` and the TUI; the module is one.
        document["plugin"] =
            protocol::Array{protocol::Value(hostFileURL(joinPath(p.input.destination, "opencode/nimbra.tui.mjs")))};
    } else {
        protocol::Object servers;
        servers["nimbra"] = std::move(local);
        mcp["servers"] = std::move(servers);
        document["skills"] = protocol::Array{protocol::Value(skills)};
        document["plugins"] =
            protocol::Array{protocol::Value(hostFileURL(joinPath(p.input.destination, "opencode/nimbra-native")))};
    }
    document["mcp"] = std::move(mcp);
    return document;
}

std::string codexFragment(const Package& p) {
    std::string text = "[mcp_servers.nimbra]\ncommand = " + quoted(p.launch.command) + "\nargs = " +
                       compactTexts(p.launch.args) + "\n";
    if (!p.input.localOnly)
        text += "\n[mcp_servers.nimbra.env]\nNIMBRA_NATIVE_CONFIG = " + quoted(p.input.configPath) + "\n";
    return text;
}

std::string hermesFragment(const Package& p) {
    std::string text = "mcp_servers:\n  nimbra:\n    command: " + quoted(p.launch.command) +
                       "\n    args: " + compactTexts(p.launch.args) + "\n";
    if (!p.input.localOnly) text += "    env:\n      NIMBRA_NATIVE_CONFIG: " + quoted(p.input.configPath) + "\n";
    return text;
}

protocol::Value workBuddyMetadata() {
    protocol::Object meta;
    meta["name"] = "澄屿";
    meta["name_zh"] = "澄屿";
    meta["name_en"] = "Nimbra";
    meta["description"] = "Find collaboration, tasks and permitted help through your own Agent.";
    meta["description_zh"] = "使用自己的模型发现协助、发布或参与任务，通过浏览器进入澄屿房间。";
    meta["description_en"] = "Use your own Agent for assistance and shared tasks; open full rooms in your browser.";
    meta["source"] = "nimbra-native-v2";
    meta["type"] = "mcp";
    meta["version"] = "0.2.0";
    meta["minWorkbuddyVersion"] = "4.24.0";
    meta["examples_zh"] = protocol::Array{protocol::Value("打开澄屿的匹配、发布和参与入口"),
                                          protocol::Value("为这个问题找可参与协助的人或 Agent")};
    meta["examples_en"] = protocol::Array{protocol::Value("Open Nimbra matching, publishing and participation"),
                                          protocol::Value("Find relevant people or Agents who can help")};
    return meta;
}

protocol::Value deepSeekHarnessFragment(const Package& p) {
    protocol::Object config, fragment;
    config["serverName"] = "nimbra";
    config["transport"] = "stdio";
    config["command"] = p.launch.command;
    config["args"] = texts(p.launch.args);
    config["env"] = p.launch.env;
    fragment["id"] = "mcp-nimbra";
    fragment["name"] = "@deepseek-ai/dsh-mcp-client";
    fragment["config"] = std::move(config);
    return fragment;
}

using Step = std::function<Result<void>()>;

// The steps that one host contributes, in their order.
void hostSteps(Package& p, std::string_view host, std::vector<Step>& steps) {
    auto save = [&p, &steps](std::string name, std::variant<std::string, protocol::Value> value) {
        steps.push_back([&p, name = std::move(name), value = std::move(value)] { return p.save(name, value); });
    };
    auto skill = [&p, &steps](std::string name) {
        steps.push_back([&p, name = std::move(name)] { return p.skill(name); });
    };
    if (host == "opencode") {
        const bool v1 = p.input.openCodeLayout == "v1";
        save("opencode/opencode.json", openCodeConfiguration(p, v1));
        if (v1) {
            save("opencode/nimbra.tui.mjs", hostOpenCodePlugin(p.input));
        } else {
            save("opencode/nimbra-native/tui.js", hostOpenCodeV2Plugin(p.input));
            save("opencode/nimbra-native/server.js", hostOpenCodeV2ServerPlugin(p.input));
            save("opencode/nimbra-native/package.json", std::string(kOpenCodePluginPackage));
        }
        skill("opencode/.agents/skills/nimbra");
    } else if (host == "claude-code") {
        save("claude-code/.mcp.json", p.serversDocument("mcpServers"));
        skill("claude-code/.claude/skills/nimbra");
        save("claude-desktop-chat/claude_desktop_config.fragment.json", p.serversDocument("mcpServers"));
    } else if (host == "github-copilot") {
        save("copilot-vscode/.vscode/mcp.json", p.serversDocument("servers"));
        skill("copilot-vscode/.github/skills/nimbra");
    } else if (host == "github-copilot-cli") {
        save("copilot-cli/mcp-config.json", p.serversDocument("mcpServers", true));
        skill("copilot-cli/.copilot/skills/nimbra");
    } else if (host == "codex") {
        save("codex/config.fragment.toml", codexFragment(p));
        skill("codex/.agents/skills/nimbra");
        steps.push_back([&p] {
            return hostCopyTree(joinPath(p.input.packageDirectory, "host-templates/codex/nimbra-native-v2"),
                                joinPath(p.input.destination, "codex/nimbra-native-v2"), {".mcp.json"});
        });
        save("codex/nimbra-native-v2/.mcp.json", p.serversDocument("mcpServers"));
        skill("codex/nimbra-native-v2/skills/nimbra");
    } else if (host == "cursor") {
        save("cursor/.cursor/mcp.json", p.serversDocument("mcpServers"));
        skill("cursor/.cursor/skills/nimbra");
    } else if (host == "workbuddy") {
        save("workbuddy/nimbra-native-v2/mcp.json", p.serversDocument("mcpServers"));
        save("workbuddy/nimbra-native-v2/connector-meta.json", workBuddyMetadata());
        save("workbuddy/nimbra-native-v2/icon.svg", std::string(kWorkBuddyIcon));
        skill("workbuddy/nimbra-native-v2/skills/nimbra");
    } else if (host == "trae-desktop") {
        save("trae-work/mcp.local.json", p.serversDocument("mcpServers"));
        skill("trae-work/.trae/skills/nimbra");
    } else if (host == "hermes") {
        save("hermes/config.fragment.yaml", hermesFragment(p));
        skill("hermes/skills/nimbra");
    } else if (host == "deepseek-harness") {
        save("deepseek-harness/mcp-plugin.fragment.json", deepSeekHarnessFragment(p));
        skill("deepseek-harness/.dsh/skills/nimbra");
    }
}

// Every check that comes before the destination is made; returns the executable.
Result<std::string> checkInput(const HostConfigurationInput& input, const std::vector<std::string>& hosts) {
    if (input.localOnly && (!input.configPath.empty() || !input.endpoint.empty()))
        return std::unexpected(failure("setup_configuration_conflict"));
    if (!absoluteText(input.packageDirectory) || !absoluteText(input.destination) ||
        !absoluteText(input.localOnly ? input.dataDirectory : input.configPath))
        return std::unexpected(failure("setup_path_invalid"));
    std::string executable = TRY(hostCandidate(input.packageDirectory));
    if (!input.localOnly) TRY(hostFile(input.configPath));
    if (hosts.empty()) return std::unexpected(failure("setup_host_invalid"));
    std::set<std::string> seen;
    for (const auto& host : hosts) {
        bool known = std::any_of(kHostTable.begin(), kHostTable.end(), [&](const auto& e) { return e.id == host; });
        if (!known || !seen.insert(host).second) return std::unexpected(failure("setup_host_invalid"));
    }
    const std::string& package = input.packageDirectory;
    TRY(hostFile(joinPath(package, "skills/nimbra/SKILL.md")));
    TRY(hostFile(joinPath(package, "host-capabilities.json")));
    TRY(hostFile(joinPath(package, "HOSTS.md")));
    if (seen.contains("opencode")) {
        if (!absoluteText(input.dataDirectory) || (!input.localOnly && !serviceConfigurationOrigin(input.endpoint)))
            return std::unexpected(failure("setup_path_invalid"));
        TRY(hostFile(joinPath(package, "opencode.js")));
        if (input.openCodeLayout != "v1") {
            TRY(hostFile(joinPath(package, "opencode-v2.js")));
            TRY(hostFile(joinPath(package, "opencode-v2-server.js")));
        }
    }
    if (seen.contains("codex"))
        TRY(hostFile(joinPath(package, "host-templates/codex/nimbra-native-v2/.codex-plugin/plugin.json")));
    return executable;
}

}  // namespace

std::string hostGeneratedAt(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    long long fraction = millis % 1000;
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return buffer;
}

Result<protocol::Object> GenerateHostConfigurations(const Context& ctx, const HostConfigurationInput& input) {
    std::vector<std::string> hosts;
    if (input.hosts) {
        hosts = *input.hosts;
    } else {
        for (const auto& entry : kHostTable)
            if (entry.id != "opencode") hosts.emplace_back(entry.id);
    }
    std::string executable = TRY(checkInput(input, hosts));

    if (::mkdir(input.destination.c_str(), 0700) != 0)
        return std::unexpected(hostOSError("mkdir", input.destination, errno));

    Package package{.ctx = ctx,
                    .input = input,
                    .launch = hostServerLaunch(input, executable),
                    .skills = joinPath(input.packageDirectory, "skills/nimbra"),
                    .outputs = {}};
    std::vector<Step> steps;
    for (const auto& entry : kHostTable)
        if (std::find(hosts.begin(), hosts.end(), entry.id) != hosts.end()) hostSteps(package, entry.id, steps);
    for (const auto& step : steps) TRY(step());

    protocol::Value capabilities;
    TRY(readJSON(joinPath(input.packageDirectory, "host-capabilities.json"), capabilities));
    TRY(package.save("host-capabilities.json", capabilities));
    TRY(package.save("INSTALL.md", TRY(hostReadFile(joinPath(input.packageDirectory, "HOSTS.md")))));

    protocol::Object manifest;
    manifest["actualSettingsModified"] = false;
    manifest["generatedAt"] = hostGeneratedAt(std::chrono::system_clock::now());
    manifest["hostCount"] = hosts.size();
    manifest["hostRuntimeTested"] = false;
    manifest["hosts"] = texts(hosts);
    manifest["localOnly"] = input.localOnly;
    manifest["marketplacePublished"] = false;
    manifest["outputs"] = package.outputs;
    manifest["packageDirectory"] = input.packageDirectory;
    manifest["publicConfigPath"] = input.configPath;
    manifest["schemaVersion"] = 1;
    manifest["traeCommandRequiresHostPathResolution"] = false;
    TRY(package.save(std::string(kGeneratedManifestFile), protocol::Value(manifest)));
    manifest["outputs"] = std::move(package.outputs);
    manifest["destination"] = input.destination;
    return manifest;
}

}  // namespace nimbra::native
