// The verified MCP App page of the panels: loaded once per configured profile
// from the "dist" directory beside the executable and handed to its full tool
// server.
#pragma once

#include <string>

#include "fault/fault.h"

namespace nimbra::native {

struct InteractionArtifact {
    std::string URI;  // "ui://nimbra/compact/" + the first 24 digits of SHA256 + ".html"
    std::string HTML;
    std::string SHA256;  // lower-case hex SHA-256 of HTML

    // Whether SHA256 is the digest of HTML and URI is the one it names.
    bool valid() const;
};

// Reads manifest.json ({"schemaVersion":1,"uri","sha256"}) and panel.html of
// directory. An empty or relative directory fails with
// panel_artifact_required (400); read and decode failures are returned as they
// are; a manifest whose version, digest or URI does not match the page fails
// with panel_artifact_changed (409).
Result<InteractionArtifact> LoadInteractionArtifact(const std::string& directory);

}  // namespace nimbra::native
