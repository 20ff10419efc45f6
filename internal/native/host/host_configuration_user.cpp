// The per-user places of each host's configuration file and skill directory.
#include "native/host/host_configuration_user.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "filepath/filepath.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

std::string variable(const HostEnvironment& environment, const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

bool absolute(std::string_view path) { return hostPathText(path); }

std::string join(std::string_view base, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    std::string out(base);
    for (std::string_view part : {a, b, c})
        if (!part.empty()) out = joinPath(out, part);
    return filepath::Clean(out);
}

fault::Error pathInvalid() { return hostConfigurationFailure("setup_path_invalid"); }

// A Hermes profile name: 1 to 64 bytes of a-z and 0-9, and "_" or "-" after the first.
bool hermesProfileName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
        if (!ok) return false;
    }
    return true;
}

// Whether path, with its symbolic links resolved as far as it exists, is root or lies below it.
bool resolvedWithin(const std::string& path, const std::string& root) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    const std::filesystem::path base = std::filesystem::weakly_canonical(root, error);
    if (error) return false;
    auto [end, _] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return end == base.end();
}

// Hermes's own rule for the home it reads: HERMES_HOME naming a profile (its
// parent directory is "profiles") is that home; otherwise HERMES_HOME (or
// ~/.hermes) is the Hermes root, and the profile named in the root's
// active_profile (read in ~/.hermes when HERMES_HOME lies inside it) is the
// root's profiles/<name>.
Result<std::string> hermesHome(const std::string& home, const HostEnvironment& environment) {
    const std::string base = join(home, ".hermes");
    std::string root = base, marker = base;
    if (std::string explicitHome = variable(environment, "HERMES_HOME"); !explicitHome.empty()) {
        if (!absolute(explicitHome)) return std::unexpected(pathInvalid());
        root = filepath::Clean(explicitHome);
        if (filepath::Base(filepath::Dir(root)) == "profiles") return root;
        marker = resolvedWithin(root, base) ? base : root;
    }
    auto text = hostReadFile(joinPath(marker, "active_profile"));
    if (!text) {
        if (hostErrno(text.error(), ENOENT)) return root;
        return std::unexpected(std::move(text).error());
    }
    std::string_view name = *text;
    if (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
    name = protocol::TrimSpace(name);
    if (name.empty() || name == "default") return root;
    if (!hermesProfileName(name)) return std::unexpected(hostConfigurationFailure("setup_hermes_profile_invalid"));
    return join(root, "profiles", name);
}

Result<NativeUserHostPathsResult> deepSeekHarness(const std::string& home, const HostEnvironment& environment) {
    std::string root = variable(environment, "DSH_HOME");
    root = root.empty() ? join(home, ".dsh") : root;
    if (!absolute(root)) return std::unexpected(pathInvalid());
    root = filepath::Clean(root);
    std::string profile = variable(environment, "DSH_PROFILE_DIR");
    if (profile.empty()) {
        std::string name = variable(environment, "DSH_PROFILE");
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return std::unexpected(hostConfigurationFailure("setup_dsh_profile_required"));
        profile = join(root, "profiles", name);
    }
    if (!absolute(profile)) return std::unexpected(pathInvalid());
    profile = filepath::Clean(profile);
    TRY(hostDirectory(profile));
    TRY(hostFile(joinPath(profile, "package.json")));
    return NativeUserHostPathsResult{.configPath = joinPath(profile, "cordis.patch.yml"),
                                     .skillDirectory = join(root, "skills", "nimbra")};
}

// A directory from a variable, or the default; it must be absolute.
Result<std::string> hostDirectoryFrom(const HostEnvironment& environment, const std::string& name,
                                      const std::string& fallback) {
    std::string directory = variable(environment, name);
    if (directory.empty()) directory = fallback;
    if (!absolute(directory)) return std::unexpected(pathInvalid());
    return filepath::Clean(directory);
}

}  // namespace

Result<std::string> OpenCodeConfigurationDirectory(const HostEnvironment& environment, const std::string& home) {
    std::string directory = variable(environment, "OPENCODE_CONFIG_DIR");
    if (directory.empty()) {
        std::string base = variable(environment, "XDG_CONFIG_HOME");
        if (base.empty()) base = joinPath(home, ".config");
        directory = joinPath(base, "opencode");
    }
    if (!absolute(directory)) {
        char buffer[PATH_MAX];
        if (::getcwd(buffer, sizeof buffer) == nullptr) return std::unexpected(hostOSError("getcwd", ".", errno));
        directory = joinPath(buffer, directory);
    }
    return filepath::Clean(directory);
}

Result<NativeUserHostPathsResult> NativeUserHostPaths(const std::string& host, const std::string& home,
                                                      const HostEnvironment& environment) {
    if (!absolute(home)) return std::unexpected(pathInvalid());
    if (host == "codex") {
        std::string directory = TRY(hostDirectoryFrom(environment, "CODEX_HOME", join(home, ".codex")));
        return NativeUserHostPathsResult{join(directory, "config.toml"), join(home, ".agents/skills/nimbra")};
    }
    if (host == "claude-code")
        return NativeUserHostPathsResult{join(home, ".claude.json"), join(home, ".claude/skills/nimbra")};
    if (host == "cursor")
        return NativeUserHostPathsResult{join(home, ".cursor/mcp.json"), join(home, ".cursor/skills/nimbra")};
    if (host == "github-copilot") {
        std::string fallback = variable(environment, "XDG_CONFIG_HOME");
        fallback = fallback.empty() ? join(home, ".config/Code/User") : joinPath(fallback, "Code/User");
        std::string directory = TRY(hostDirectoryFrom(environment, "NIMBRA_VSCODE_PROFILE_DIR", fallback));
        return NativeUserHostPathsResult{join(directory, "mcp.json"), join(home, ".copilot/skills/nimbra")};
    }
    if (host == "github-copilot-cli") {
        std::string directory = TRY(hostDirectoryFrom(environment, "COPILOT_HOME", join(home, ".copilot")));
        // The CLI reads its skills from COPILOT_HOME as it reads its servers.
        return NativeUserHostPathsResult{join(directory, "mcp-config.json"), join(directory, "skills/nimbra")};
    }
    if (host == "hermes") {
        std::string directory = TRY(hermesHome(home, environment));
        return NativeUserHostPathsResult{join(directory, "config.yaml"), join(directory, "skills/nimbra")};
    }
    if (host == "deepseek-harness") return deepSeekHarness(home, environment);
    if (host == "opencode") return NativeUserHostPathsResult{TRY(OpenCodeConfigurationDirectory(environment, home)), ""};
    return std::unexpected(hostConfigurationFailure("setup_host_user_scope_unsupported"));
}

}  // namespace nimbra::native
