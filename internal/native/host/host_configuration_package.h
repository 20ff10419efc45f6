// The offline host-configuration package: ready-made configuration fragments,
// skill copies and plugin files for chosen hosts in a new directory, with a
// manifest of every generated file and its digest. No host file is touched.
#pragma once

#include <chrono>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_configuration.h"
#include "protocol/json.h"

namespace nimbra::native {

// The manifest written at the top of the package.
inline constexpr std::string_view kGeneratedManifestFile = "generated-configs.json";

// The package's time stamp: UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string hostGeneratedAt(std::chrono::system_clock::time_point at);

// Checks input and writes the package into the new directory
// input.destination (mode 0700; its parent must exist). Hosts are written in
// host-table order whatever their order in input.hosts; an absent list means
// every host but opencode. Returns the manifest with outputs holding the
// manifest's own digest too, and destination. Failures (409):
// setup_configuration_conflict (local-only with a configuration path or an
// endpoint), setup_path_invalid (a required path empty, relative or not UTF-8;
// with opencode a bad data directory or endpoint), setup_host_invalid (an
// empty list, an unknown or repeated id), setup_package_invalid (a failed
// package test, a package file or configuration file that is no regular
// file, a link in a copied tree); operating-system failures pass through.
// Nothing is written before every check passed; after a later failure the
// destination keeps what was written and has no manifest.
Result<protocol::Object> GenerateHostConfigurations(const Context& ctx, const HostConfigurationInput& input);

}  // namespace nimbra::native
