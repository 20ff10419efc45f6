// Where updates come from: the release site's documents, the check of the
// pinned signing key, the signed release manifest, the downloads with their
// digests and the extraction of a release archive into a staging directory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "identityformat/sign.h"
#include "native/connection/connection_http.h"
#include "native/installation/installation_release.h"
#include "protocol/json.h"

namespace nimbra::cli {

// The largest bodies of the release documents.
inline constexpr std::size_t kUpdateIndexLimit = std::size_t{2} << 20;
inline constexpr std::size_t kUpdateKeysLimit = std::size_t{16} << 10;
inline constexpr std::size_t kUpdateManifestLimit = std::size_t{64} << 10;
inline constexpr std::size_t kUpdateReportLimit = std::size_t{256} << 10;
inline constexpr int64_t kUpdateArchiveLimit = int64_t{64} << 20;
// The longest validity of one signed release manifest, in seconds.
inline constexpr int64_t kUpdateManifestLifetime = 30 * 24 * 3600;
// What one archive may unpack to.
inline constexpr std::size_t kUpdateArchiveFiles = 10000;
inline constexpr uint64_t kUpdateArchiveBytes = uint64_t{512} << 20;
// Each request of the release site ends after this long, body included.
inline constexpr std::chrono::seconds kUpdateRequestTimeout{180};

// One validity period of a signing key in the key document.
struct UpdateKeyPeriod {
    std::string kid;
    int64_t notBefore = 0;
    int64_t notAfter = 0;
    std::optional<bool> revoked;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("kid", &UpdateKeyPeriod::kid),
        protocol::field("notBefore", &UpdateKeyPeriod::notBefore),
        protocol::field("notAfter", &UpdateKeyPeriod::notAfter),
        protocol::field("revoked", &UpdateKeyPeriod::revoked),
    };
};

// The pinned key, confirmed in force by the key document.
struct UpdateKey {
    identityformat::PublicKey publicKey{};
    UpdateKeyPeriod period;
};

// The package a signed release manifest describes.
struct UpdatePackage {
    std::string name;
    std::string version;
    std::string filename;
    std::string sha256;
    int64_t bytes = 0;
    std::optional<native::ReleaseTarget> target;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("name", &UpdatePackage::name),         protocol::field("version", &UpdatePackage::version),
        protocol::field("filename", &UpdatePackage::filename), protocol::field("sha256", &UpdatePackage::sha256),
        protocol::field("bytes", &UpdatePackage::bytes),       protocol::field("target", &UpdatePackage::target),
    };
};

struct UpdateAcceptance {
    std::string reportSha256;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("reportSha256", &UpdateAcceptance::reportSha256),
    };
};

// The payload of a signed release manifest.
struct UpdateManifest {
    int64_t version = 0;
    std::string kind;
    std::string publisher;
    std::string purpose;
    int64_t issuedAt = 0;
    int64_t expiresAt = 0;
    UpdatePackage package;
    UpdateAcceptance protocolAcceptance;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &UpdateManifest::version),
        protocol::field("kind", &UpdateManifest::kind),
        protocol::field("publisher", &UpdateManifest::publisher),
        protocol::field("purpose", &UpdateManifest::purpose),
        protocol::field("issuedAt", &UpdateManifest::issuedAt),
        protocol::field("expiresAt", &UpdateManifest::expiresAt),
        protocol::field("package", &UpdateManifest::package),
        protocol::field("protocolAcceptance", &UpdateManifest::protocolAcceptance),
    };
};

// The release index's version, returned as read even when it breaks the
// version rule.
struct LatestVersion {
    std::string version;
    Result<void> status;
};

// The place releases come from. The origin, key and key id are built into
// the program; only they verify what the site serves.
struct UpdateSource {
    std::string origin;                       // https origin, no path, no trailing "/"; empty: none
    std::optional<native::HTTPSClient> http;  // the site's client; none: libcurl could not be loaded
    std::string signingKey;                   // Ed25519 public key, 43 characters of unpadded base64url
    std::string keyId;
    std::function<int64_t()> clock;  // Unix seconds; empty: the system clock

    int64_t now() const;

    // GET origin + path with "Cache-Control: no-cache". A transport failure
    // is "download PATH: CAUSE", any status but 200 "download PATH: HTTP N";
    // a body above limit is native_update_download_too_large (502); with no
    // origin (a build without a release site) native_update_source_missing
    // (409) and nothing is sent.
    Result<std::string> read(const Context& ctx, std::string_view path, std::size_t limit) const;
    // The release index's version: native_update_index_invalid (502) for an
    // index that does not decode, native_update_version_invalid (409) with the
    // text for a version that breaks the rule.
    LatestVersion latest(const Context& ctx) const;
    // The pinned key and its period once the key document confirms it:
    // native_update_signing_key_unavailable (502) otherwise.
    Result<UpdateKey> key(const Context& ctx, int64_t now) const;
    // Downloads, verifies and unpacks release version into the existing empty
    // directory. Files already unpacked stay on failure; the caller removes
    // the directory.
    Result<void> stage(const Context& ctx, const std::string& version, const std::string& directory) const;
};

// The release site of this program, from its build settings.
UpdateSource officialUpdateSource();
// A client for a release site made from base (or the standard one): HTTPS
// only, certificate and host verified, no redirect followed, 180 seconds per
// request. None when libcurl cannot be loaded.
std::optional<native::HTTPSClient> updateHTTPClient(const std::optional<native::HTTPSClient>& base);

// The archive name of a version on this platform.
std::string updateArchiveName(std::string_view version);

// Checks a compact JWS against the pinned key and key id and decodes its
// payload; every refusal is native_update_signature_invalid (502).
Result<UpdateManifest> decodeUpdateManifest(std::string_view signedBytes, const identityformat::PublicKey& key,
                                            std::string_view keyId);

// Unpacks a gzip-compressed tar held in memory into directory: regular files
// only, relative slash-separated names, at most 10,000 files and 512 MiB;
// native_update_archive_entry_invalid (502) for an entry that may not be
// unpacked; gzip and tar read errors as they are.
Result<void> extractUpdate(std::string_view archive, const std::string& directory);

}  // namespace nimbra::cli
