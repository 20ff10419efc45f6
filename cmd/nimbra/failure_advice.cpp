// The advice a failure carries for a person: about a host id a command does
// not take, a first word that is no command (the nearest command word of the
// dispatch table) and a host with nothing installed; and the hosts the status
// lines name as set up.
#include "cmd/nimbra/failure_advice.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "cmd/nimbra/cli.h"
#include "cmd/nimbra/flags.h"
#include "native/host/host_configuration.h"
#include "native/installation/installation.h"
#include "native/installation/installation_record.h"
#include "nativebridge/bridge.h"
#include "nativebridge/ipc_unix.h"

namespace nimbra::cli {

namespace {

constexpr std::string_view kAdviceKind = "advice";
constexpr std::string_view kHumanAdviceKind = "human-advice";

// The hosts of the table that have no configuration of the user to write.
bool fragmentsOnly(std::string_view id) {
    return !native::managedHost(id);
}

std::string joined(const std::vector<std::string_view>& ids, std::string_view separator) {
    std::string out;
    for (std::string_view id : ids) {
        if (!out.empty()) out += separator;
        out += id;
    }
    return out;
}

// Optimal string alignment distance, bounded: words are short.
std::size_t editDistance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

}  // namespace

std::vector<std::string_view> acceptedHostIds(HostIds which) {
    std::vector<std::string_view> ids;
    for (const auto& entry : native::kHostTable)
        if (which == HostIds::fragments || !fragmentsOnly(entry.id)) ids.push_back(entry.id);
    if (which == HostIds::managed) ids.push_back("custom");
    return ids;
}

std::string helpHostIdsLine() {
    std::vector<std::string_view> fragments;
    for (const auto& entry : native::kHostTable)
        if (fragmentsOnly(entry.id)) fragments.push_back(entry.id);
    return "  Host ids (--host): " + joined(acceptedHostIds(HostIds::setup), ", ") + "; custom with --mcp-config; " +
           joined(fragments, " and ") + " through host-configs only\n";
}

fault::Error advised(fault::Error err, std::string log, std::string human) {
    fault::Error inner = fault::Error::wrap(log, std::move(err)).tagged(std::string(kAdviceKind), log);
    return fault::Error::wrap(human, std::move(inner)).tagged(std::string(kHumanAdviceKind), human);
}

const fault::Error* adviceFor(const fault::Error& err, bool human) {
    if (human) {
        if (const fault::Error* shown = err.find(kHumanAdviceKind)) return shown;
    }
    return err.find(kAdviceKind);
}

fault::Error hostAtFault(fault::Error err, std::string_view host, HostIds which) {
    const auto ids = acceptedHostIds(which);
    if (host.empty() || std::find(ids.begin(), ids.end(), host) != ids.end()) return err;
    // A host of the table without a configuration of the user is refused
    // for what it is (its fragments go in by hand); any other refusal of an
    // id the word does not take says nothing of the id itself.
    const bool known = std::any_of(native::kHostTable.begin(), native::kHostTable.end(),
                                   [&](const auto& entry) { return entry.id == host; });
    const bool refused = err.is("setup_host_invalid") || err.is("setup_path_invalid") ||
                         (err.is("setup_host_user_scope_unsupported") && !known);
    if (!refused) return err;
    std::vector<std::string_view> fragments;
    if (which != HostIds::fragments)
        for (const auto& entry : native::kHostTable)
            if (fragmentsOnly(entry.id)) fragments.push_back(entry.id);
    std::string log = "valid host ids: " + joined(ids, ", ");
    std::string human = "可用的宿主 ID：" + joined(ids, "、");
    if (which == HostIds::managed) {
        log += " (with --mcp-config)";
        human += "（需配 --mcp-config）";
    }
    if (!fragments.empty()) {
        log += "; " + joined(fragments, " and ") + " have no configuration of the user: add the fragments of " +
               "nimbra host-configs by hand";
        human += "；" + joined(fragments, "、") + " 没有用户级配置，请按 nimbra host-configs 生成的片段手动添加";
    }
    human += "。";
    return atFault(advised(std::move(err), std::move(log), std::move(human)), host);
}

fault::Error installationMissingAdvice(fault::Error err, std::string_view action, std::string_view host,
                                       std::string_view file) {
    if (!err.is("setup_installation_missing") || host.empty()) return err;
    const std::string id(host);
    if (host == "custom" && !file.empty()) {
        const std::string named = nativebridge::logQuoted(file);
        if (action == "uninstall")
            return advised(std::move(err),
                           "nothing of Nimbra is installed for the host file " + named + ": nothing was removed",
                           "宿主文件 " + named + " 中没有安装澄屿，没有移除任何内容。");
        return advised(std::move(err),
                       "Nimbra was never installed for the host file " + named + ": run nimbra install --mcp-config " +
                           named + " with --skill-dir and --mcp-format first",
                       "宿主文件 " + named +
                           " 尚未接入澄屿，请先运行 nimbra install --mcp-config，并给出 --skill-dir 与 --mcp-format。");
    }
    if (action == "uninstall")
        return advised(std::move(err),
                       "nothing of Nimbra is installed in the host " + id + ": there is nothing to remove",
                       "宿主 " + id + " 中没有安装澄屿，没有需要移除的内容。");
    return advised(std::move(err),
                   "Nimbra was never set up in the host " + id + ": run nimbra setup --host " + id + " first",
                   "宿主 " + id + " 尚未接入澄屿，请先运行 nimbra setup --host " + id + "。");
}

namespace {

struct FlagValue {
    std::string_view flag;
    std::string_view log;
    std::string_view human;
};

// What each flag of the command words takes, as a refusal says it.
constexpr FlagValue kFlagValues[] = {
    {"host", "", ""},  // the ids, from the host table
    {"mcp-config", "the absolute path of the host's MCP configuration file", "宿主 MCP 配置文件的绝对路径"},
    {"skill-dir", "the absolute path of the skill's own folder (a new, empty or earlier Nimbra one)",
     "技能自己的文件夹的绝对路径（尚不存在、为空，或是澄屿以前放入的）"},
    {"mcp-format", "one of json-mcpServers, json-servers, toml-mcp_servers",
     " json-mcpServers、json-servers、toml-mcp_servers 之一"},
    {"upload-privacy", "one of local-only, history-overview, work-content, conversation-archive",
     " local-only、history-overview、work-content、conversation-archive 之一"},
    {"config", "a service configuration file", "服务配置文件的路径"},
    {"data-dir", "a folder for Nimbra's data", "存放澄屿数据的文件夹"},
    {"package-dir", "the folder of a Nimbra release package", "澄屿发布包的文件夹"},
    {"install-root", "the folder Nimbra installs its releases in", "澄屿安装发布版本的文件夹"},
    {"home", "a home folder", "主目录"},
    {"destination", "a folder", "文件夹"},
    {"opencode-config-dir", "OpenCode's configuration folder", "OpenCode 的配置文件夹"},
    {"node", "the path of a Node.js program", "Node.js 程序的路径"},
    {"host-executable", "the path of the host's program", "宿主程序的路径"},
    {"opencode", "the path of the OpenCode program", "OpenCode 程序的路径"},
    {"hosts", "host ids separated by commas", "以逗号分隔的宿主 ID"},
};

std::string_view flagName(std::string_view flag) {
    while (flag.starts_with('-')) flag.remove_prefix(1);
    return flag.substr(0, flag.find('='));
}

fault::Error takes(fault::Error err, std::string_view flag, std::string_view argument) {
    const std::string_view name = flagName(flag);
    std::string log = "--" + std::string(name) + " takes a value";
    std::string human = "--" + std::string(name) + " 后面需要一个值";
    for (const FlagValue& row : kFlagValues) {
        if (row.flag != name) continue;
        const auto ids = acceptedHostIds(HostIds::managed);
        if (name == "host") {
            log = "--host takes a host id: " + joined(ids, ", ") + " (custom with --mcp-config)";
            human = "--host 后面需要一个宿主 ID：" + joined(ids, "、") + "（custom 需配 --mcp-config）";
        } else {
            log = "--" + std::string(name) + " takes " + std::string(row.log);
            human = "--" + std::string(name) + " 后面需要" + std::string(row.human);
        }
    }
    return atFault(advised(std::move(err), std::move(log), std::move(human) + "。"), argument);
}

}  // namespace

fault::Error hostRequiredAdvice(fault::Error err) {
    const auto ids = acceptedHostIds(HostIds::managed);
    return advised(std::move(err),
                   "name the host with --host <id>: " + joined(ids, ", ") +
                       " (custom with --mcp-config); none or several were detected",
                   "请用 --host <ID> 指明宿主：" + joined(ids, "、") +
                       "（custom 需配 --mcp-config）；没有检测到宿主，或检测到多个。");
}

fault::Error flagValueMissing(std::string_view flag) {
    return takes(fault::Error("native_arguments_invalid", 400), flag, flag);
}

Result<void> customHostArguments(std::string_view config, std::string_view skill, std::string_view format,
                                 bool complete) {
    const auto refused = [](std::string_view flag, std::string_view value) -> Result<void> {
        return std::unexpected(takes(fault::Error("setup_path_invalid", 400), flag, value.empty() ? flag : value));
    };
    if ((complete || !config.empty()) && !native::hostPathText(config)) return refused("--mcp-config", config);
    if ((complete || !skill.empty()) && !native::hostPathText(skill)) return refused("--skill-dir", skill);
    if ((complete || !format.empty()) && format != "json-mcpServers" && format != "json-servers" &&
        format != "toml-mcp_servers")
        return refused("--mcp-format", format);
    return {};
}

std::string nearestCommandWord(std::string_view word) {
    std::string_view best;
    std::size_t bestDistance = 3;
    for (std::string_view candidate : commandWords()) {
        const std::size_t distance = editDistance(word, candidate);
        if (distance < bestDistance && distance < candidate.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return std::string(best);
}

fault::Error noCommandAdvice(fault::Error err, std::string_view word) {
    const std::string nearest = word.size() <= 64 ? nearestCommandWord(word) : std::string();
    std::string log = nativebridge::logQuoted(word) + " is no command of nimbra";
    if (!nearest.empty()) log += "; the nearest is " + nearest;
    log += " (nimbra help lists the commands)";
    std::string human = nativebridge::logQuoted(word) + " 不是 nimbra 的命令";
    if (!nearest.empty()) human += "，最接近的是 " + nearest;
    human += "。nimbra help 列出所有命令。";
    return atFault(advised(std::move(err), std::move(log), std::move(human)), word);
}

std::vector<std::string> setUpHostLabels() {
    auto home = nativebridge::userHomeDirectory();
    if (!home) return {};
    const std::string hosts = native::defaultClientRoot(*home) + "/hosts";
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(hosts.c_str()), ::closedir);
    if (!directory) return {};
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory.get())) names.emplace_back(entry->d_name);
    // "<host>.json", or "<host>-<16 hex digits>.json" for a second
    // configuration file of the same host.
    const auto recorded = [&](std::string_view host) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
            if (!name.starts_with(host) || !name.ends_with(".json")) return false;
            std::string_view rest = name.substr(host.size(), name.size() - host.size() - 5);
            return rest.empty() || (rest.size() == 17 && rest[0] == '-' &&
                                    rest.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos);
        });
    };
    std::vector<std::string> labels;
    for (const auto& entry : native::kHostTable)
        if (recorded(entry.id)) labels.emplace_back(entry.label);
    if (recorded("custom")) labels.emplace_back("custom");
    return labels;
}

}  // namespace nimbra::cli
