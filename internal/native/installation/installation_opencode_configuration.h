// The OpenCode configuration of a managed installation: a preview that reads
// every file of the OpenCode configuration directory and plans the MCP entry,
// the skill path, the plugin module and lists and the installation metadata
// for one layout, and the install of that plan after the person's
// confirmation, only while every file still holds what the preview read.
#pragma once

#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "protocol/json.h"

namespace nimbra::native {

struct OpenCodeConfigurationPlan {
    std::string directory;                        // cleaned
    std::string plugin;                           // the layout's plugin module file
    std::string skillsPath;                       // the release package's skills
    std::vector<std::string> configurationFiles;  // the configuration files edited, in plan order

    HostConfigurationInput input;          // the layout defaulted to v1
    std::string reference;                 // the plugin reference lists and the metadata name
    std::vector<HostSelectedFile> files;   // every planned file but the module and metadata, in writing order
    std::string metadata;                  // nimbra-installation.json as read
    bool metadataExists = false;
    std::string pluginPrevious;            // the plugin module as read
    bool pluginExists = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("directory", &OpenCodeConfigurationPlan::directory),
        protocol::field("plugin", &OpenCodeConfigurationPlan::plugin),
        protocol::field("skillPath", &OpenCodeConfigurationPlan::skillsPath),
        protocol::field("configurationFiles", &OpenCodeConfigurationPlan::configurationFiles),
    };
};

// Reads and plans; writes nothing. input carries the layout ("v1" when
// empty), the prior installation's entry and layout, the connection and the
// release package. The first layout, OpenCode 1.x's, names the module (a
// server plugin) in the plugin list of the opencode files, which run, serve
// and the TUI all load; a tui file is never created and an existing one only
// loses the references earlier installations wrote into it. Failures (409): setup_path_invalid (a path empty or
// relative, a local-only input with a configuration path or endpoint, a
// configured input whose endpoint is not a service origin),
// setup_package_invalid (the release package, a required plugin
// implementation or a configuration file that is not a regular file),
// setup_opencode_config_conflict (the directory not a directory, a package
// file the system did not write, wrongly typed skills or plugin lists),
// setup_host_config_conflict (a plugin or server module the system did not
// write), setup_opencode_config_invalid (a configuration file, before or after
// the edit, that is not one object); read failures pass through.
Result<OpenCodeConfigurationPlan> PreviewOpenCodeConfiguration(const Context& ctx, const std::string& directory,
                                                              const HostConfigurationInput& input);

// Writes plan: setup_installation_choice_required without the confirmation;
// setup_opencode_config_changed, before anything is written, when a planned
// file, the metadata or the module no longer holds what the preview read;
// then the module, the planned files and the metadata, each replaced only
// while it still holds the text read. The result: directory, plugin and
// actualSettingsModified true.
Result<protocol::Value> InstallOpenCodeConfigurationReviewed(const Context& ctx, const OpenCodeConfigurationPlan* plan,
                                                             bool confirmed);

// The entry E of input's layout for the release executable: type, command,
// environment, and for v1 enabled true.
protocol::Object openCodeEntry(const HostConfigurationInput& input, const std::string& executable);

}  // namespace nimbra::native
