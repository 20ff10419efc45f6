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

fault::Error installationMissingAdvice(fault::Error err, std::string_view action, std::string_view host) {
    if (!err.is("setup_installation_missing") || host.empty()) return err;
    const std::string id(host);
    if (action == "uninstall")
        return advised(std::move(err),
                       "nothing of Nimbra is installed in the host " + id + ": there is nothing to remove",
                       "宿主 " + id + " 中没有安装澄屿，没有需要移除的内容。");
    return advised(std::move(err),
                   "Nimbra was never set up in the host " + id + ": run nimbra setup --host " + id + " first",
                   "宿主 " + id + " 尚未接入澄屿，请先运行 nimbra setup --host " + id + "。");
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
    // Only a log line reports it: a word that is no command prints no
    // terminal sentences.
    const std::string nearest = word.size() <= 64 ? nearestCommandWord(word) : std::string();
    std::string log = nativebridge::logQuoted(word) + " is no command of nimbra";
    if (!nearest.empty()) log += "; the nearest is " + nearest;
    log += " (nimbra help lists the commands)";
    fault::Error inner = fault::Error::wrap(log, std::move(err)).tagged(std::string(kAdviceKind), log);
    return atFault(std::move(inner), word);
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
