// Loading and checking the verified MCP App page of the panels.
#include "native/panel/panel_artifact.h"

#include "identityformat/sign.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kArtifactPrefix = "ui://nimbra/compact/";
// The largest page (and manifest) read.
constexpr std::size_t kMaxArtifactBytes = 8 * 1024 * 1024;

bool lowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string artifactURI(std::string_view sha256) {
    return std::string(kArtifactPrefix) + std::string(sha256.substr(0, 24)) + ".html";
}

struct ArtifactManifest {
    int64_t schemaVersion = 0;
    std::string uri;
    std::string sha256;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("schemaVersion", &ArtifactManifest::schemaVersion),
        protocol::field("uri", &ArtifactManifest::uri),
        protocol::field("sha256", &ArtifactManifest::sha256),
    };
};

Result<std::string> readWhole(const std::string& path) {
    auto bytes = TRY(readFileLimited(path, kMaxArtifactBytes));
    if (!bytes) return failPlain("open " + path + ": no such file or directory");
    if (bytes->size() > kMaxArtifactBytes) return fail("panel_artifact_changed", 409);
    return std::move(*bytes);
}

}  // namespace

bool InteractionArtifact::valid() const {
    return SHA256.size() == 64 && lowerHex(SHA256) && identityformat::Digest(HTML) == SHA256 && URI == artifactURI(SHA256);
}

Result<InteractionArtifact> LoadInteractionArtifact(const std::string& directory) {
    if (directory.empty() || directory.front() != '/') return fail("panel_artifact_required", 400);
    auto manifestText = TRY(readWhole(joinPath(directory, "manifest.json")));
    // Members the manifest does not need (a build date, a tool's own notes) are
    // ignored: only the version, URI and digest decide whether the page is ours.
    ArtifactManifest manifest;
    TRY(protocol::DecodeLenient(manifestText, manifest));
    auto html = TRY(readWhole(joinPath(directory, "panel.html")));
    InteractionArtifact artifact{.URI = manifest.uri, .HTML = std::move(html), .SHA256 = manifest.sha256};
    if (manifest.schemaVersion != 1 || !artifact.valid()) return fail("panel_artifact_changed", 409);
    return artifact;
}

}  // namespace nimbra::native
