// The release package test and the generated host texts.
#include "native/host/host_configuration.h"

#include "native/host/host_files.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

struct ReleaseManifestMcp {
    std::string command;
    std::vector<std::string> args;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("command", &ReleaseManifestMcp::command),
        protocol::field("args", &ReleaseManifestMcp::args),
    };
};

// The members of the release manifest that the package test reads.
struct ReleaseManifest {
    std::string kind;
    std::string backend;
    ReleaseManifestMcp mcp;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("kind", &ReleaseManifest::kind),
        protocol::field("backend", &ReleaseManifest::backend),
        protocol::field("mcp", &ReleaseManifest::mcp),
    };
};

enum class PluginKind { V1, V2, V2Server };

std::string pluginModule(const HostConfigurationInput& input, PluginKind kind) {
    std::string_view file, factory;
    switch (kind) {
        case PluginKind::V1:
            file = "opencode.js";
            factory = "createNativeNimbraPlugin";
            break;
        case PluginKind::V2:
            file = "opencode-v2.js";
            factory = "createNativeNimbraPluginV2";
            break;
        case PluginKind::V2Server:
            file = "opencode-v2-server.js";
            factory = "createNativeNimbraServerPluginV2";
            break;
    }
    auto executable = hostCandidate(input.packageDirectory);
    protocol::Object options;
    if (kind != PluginKind::V2Server) {
        options["backend"] = std::string(kHostBackendWord);
        options["endpoint"] = input.endpoint;
    }
    options["configPath"] = input.configPath;
    options["dataDirectory"] = input.dataDirectory;
    options["executable"] = executable ? *executable : std::string();
    std::string text = "import {";
    text += factory;
    text += "} from ";
    protocol::appendQuoted(text, hostFileURL(joinPath(input.packageDirectory, file)));
    text += ";\nexport default ";
    text += factory;
    text += '(';
    // Texts only: the encoding cannot fail.
    (void)protocol::appendValue(text, protocol::Value(std::move(options)));
    text += ");\n";
    return text;
}

}  // namespace

std::string hostCandidateKind() { return "nimbra-native-" + std::string(kHostBackendWord) + "-local-candidate"; }

Result<std::string> hostCandidate(const std::string& packageDirectory) {
    ReleaseManifest manifest;
    TRY(readJSON(joinPath(packageDirectory, kReleaseManifestFile), manifest));
    if (manifest.kind != hostCandidateKind() || manifest.backend != kHostBackendWord ||
        (manifest.mcp.command != "nimbra" && manifest.mcp.command != "nimbra.exe") ||
        manifest.mcp.args != std::vector<std::string>{"native"})
        return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    std::string executable = joinPath(packageDirectory, manifest.mcp.command);
    TRY(hostFile(executable));
    return executable;
}

HostServerLaunch hostServerLaunch(const HostConfigurationInput& input, const std::string& executable) {
    HostServerLaunch launch;
    launch.command = executable;
    if (input.localOnly) {
        launch.args = {"integration-mcp", "--data-dir", input.dataDirectory};
    } else {
        launch.args = {"native"};
        launch.env["NIMBRA_NATIVE_CONFIG"] = input.configPath;
    }
    return launch;
}

Result<std::string> hostJSON(const protocol::Value& value) {
    std::string compact = TRY(protocol::Encode(value));
    std::string text = TRY(protocol::Indent(compact, "  "));
    text += '\n';
    return text;
}

std::string hostFileURL(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    if (path.empty() || path.front() != '/') out += '/';
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep && c < 0x80) keep = std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string hostOpenCodePlugin(const HostConfigurationInput& input) { return pluginModule(input, PluginKind::V1); }
std::string hostOpenCodeV2Plugin(const HostConfigurationInput& input) { return pluginModule(input, PluginKind::V2); }
std::string hostOpenCodeV2ServerPlugin(const HostConfigurationInput& input) {
    return pluginModule(input, PluginKind::V2Server);
}

bool hostPathText(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos && protocol::ValidUtf8(path);
}

}  // namespace nimbra::native
