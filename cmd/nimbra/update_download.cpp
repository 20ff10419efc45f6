// The release site: documents, key check, signed manifest, downloads and the
// unpacking of a release archive.
#include "cmd/nimbra/update_download.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "cmd/nimbra/update_version.h"
#include "filepath/filepath.h"
#include "native/host/host_configuration.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

namespace {

std::unexpected<fault::Error> signatureInvalid() {
    return fail("native_update_signature_invalid", 502);
}
std::unexpected<fault::Error> releaseInvalid() {
    return fail("native_update_signed_release_invalid", 502);
}
std::unexpected<fault::Error> keyUnavailable() {
    return fail("native_update_signing_key_unavailable", 502);
}
std::unexpected<fault::Error> entryInvalid() {
    return fail("native_update_archive_entry_invalid", 502);
}

std::string transportCause(native::HTTPFailure failure, native::HTTPTransportCause cause) {
    switch (failure) {
        case native::HTTPFailure::timeout:
            return "request timed out";
        case native::HTTPFailure::cancelled:
            return "context canceled";
        case native::HTTPFailure::unreadable:
            return "body could not be read";
        default:
            break;
    }
    switch (cause) {
        case native::HTTPTransportCause::tls:
            return "certificate verification failed";
        case native::HTTPTransportCause::unknownHost:
            return "unknown host";
        case native::HTTPTransportCause::network:
            return "connection failed";
        default:
            return "request failed";
    }
}

// The release index.
struct ReleaseIndexClient {
    std::string version;
    static constexpr auto jsonFields = std::tuple{protocol::field("version", &ReleaseIndexClient::version)};
};
struct ReleaseIndex {
    std::optional<ReleaseIndexClient> currentNativeClient;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("currentNativeClient", &ReleaseIndex::currentNativeClient),
    };
};

// One entry of the key document's JSON Web Key list.
struct UpdateJWK {
    std::string kid, kty, crv, alg, x;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("kid", &UpdateJWK::kid), protocol::field("kty", &UpdateJWK::kty),
        protocol::field("crv", &UpdateJWK::crv), protocol::field("alg", &UpdateJWK::alg),
        protocol::field("x", &UpdateJWK::x),
    };
};

struct UpdateKeyDocument {
    std::string publisher;
    std::vector<UpdateJWK> keys;
    std::vector<UpdateKeyPeriod> validity;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("publisher", &UpdateKeyDocument::publisher),
        protocol::field("keys", &UpdateKeyDocument::keys),
        protocol::field("validity", &UpdateKeyDocument::validity),
    };
};

// Decodes a JSON object text leniently (unknown members ignored, names
// matched without regard to case); anything but one object fails.
template <class T>
bool decodeObject(std::string_view text, T& out) {
    auto parsed = protocol::Parse(text);
    return parsed && parsed->isAnyObject() && protocol::FromValue(*parsed, out, protocol::DecodeContext{false});
}

std::string backendWord() {
    return std::string(native::kHostBackendWord);
}

Result<identityformat::PublicKey> pinnedKey(std::string_view text) {
    auto bytes = identityformat::DecodeBase64URL(text);
    if (!bytes || bytes->size() != 32) return keyUnavailable();
    identityformat::PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// A name the archive may hold: relative, slash-separated, without empty, "."
// or ".." elements, backslashes or colons.
bool localName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The number of members of a JSON object text as written, a repeated name
// counted each time (the parser keeps one of them).
std::size_t writtenMembers(std::string_view object) {
    std::size_t count = 0;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < object.size(); ++i) {
        const char c = object[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':' && depth == 1) {
            ++count;
        }
    }
    return count;
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

fault::Error archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return fault::Error::plain(std::string("archive: ") + (text != nullptr ? text : "read failed"));
}

// Creates every missing directory of the file's parent below root (mode 0700).
Result<void> makeParents(const std::string& root, std::string_view name) {
    std::size_t slash = name.find('/');
    while (slash != std::string_view::npos) {
        const std::string path = filepath::Join(root, name.substr(0, slash));
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(nativebridge::sysError("mkdir " + path, errno));
        slash = name.find('/', slash + 1);
    }
    return {};
}

Result<void> writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(nativebridge::sysError("write " + path, errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies the current entry's content into a new file.
Result<void> extractEntry(archive* a, const std::string& path, bool executable) {
    const mode_t mode = executable ? 0700 : 0600;
    FileCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (file.fd < 0) return std::unexpected(nativebridge::sysError("open " + path, errno));
    Result<void> copied;
    if (::fchmod(file.fd, mode) != 0) copied = std::unexpected(nativebridge::sysError("chmod " + path, errno));
    while (copied) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            copied = std::unexpected(archiveError(a));
            break;
        }
        // A sparse entry's holes arrive as offsets; the file must hold them.
        if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            copied = std::unexpected(nativebridge::sysError("seek " + path, errno));
            break;
        }
        copied = writeAll(file.fd, static_cast<const char*>(block), size, path);
    }
    const int fd = file.fd;
    file.fd = -1;
    const int closed = ::close(fd);
    const int closeErrno = errno;
    if (!copied && closed != 0)
        return std::unexpected(
            fault::Error::wrap(copied.error().text(), nativebridge::sysError("close " + path, closeErrno)));
    if (!copied) return copied;
    if (closed != 0) return std::unexpected(nativebridge::sysError("close " + path, closeErrno));
    return {};
}

}  // namespace

int64_t UpdateSource::now() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<native::HTTPSClient> updateHTTPClient(const std::optional<native::HTTPSClient>& base) {
    auto client = native::connectionClient(base, kUpdateRequestTimeout);
    if (!client) return std::nullopt;
    CURL* h = client->duplicate();
    if (h == nullptr) return std::nullopt;
    // Verification is never left to what the base client carried.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    return native::HTTPSClient::adopt(h, client->timeout());
}

std::string updateArchiveName(std::string_view version) {
    return "nimbra-native-" + backendWord() + "-" + std::string(version) + "-" + std::string(native::kReleaseTargetOS) +
           "-" + std::string(native::kReleaseTargetArch) + ".tgz";
}

Result<std::string> UpdateSource::read(const Context& ctx, std::string_view path, std::size_t limit) const {
    const std::string where(path);
    // A build made without a release site has nowhere to ask; that is no network failure.
    if (origin.empty()) return fail("native_update_source_missing", 409);
    if (!http) return std::unexpected(fault::Error::wrap("download " + where, fault::Error::plain("no HTTPS client")));
    native::HTTPTransportCause cause = native::HTTPTransportCause::other;
    native::HTTPRequest request{
        .method = "GET",
        .url = origin + where,
        .headers = {"Cache-Control: no-cache"},
        .limit = limit,
        .cause = &cause,
    };
    auto answer = native::exchange(*http, ctx, std::chrono::steady_clock::now() + kUpdateRequestTimeout, request);
    if (!answer) {
        if (answer.error() == native::HTTPFailure::tooLarge) return fail("native_update_download_too_large", 502);
        if (answer.error() == native::HTTPFailure::cancelled)
            return std::unexpected(fault::Error::wrap("download " + where, nativebridge::canceledError()));
        return std::unexpected(
            fault::Error::wrap("download " + where, fault::Error::plain(transportCause(answer.error(), cause))));
    }
    if (answer->status != 200) return failPlain("download " + where + ": HTTP " + std::to_string(answer->status));
    return std::move(answer->body);
}

LatestVersion UpdateSource::latest(const Context& ctx) const {
    auto body = read(ctx, "/release.json", kUpdateIndexLimit);
    if (!body) return {"", std::unexpected(std::move(body).error())};
    ReleaseIndex index;
    if (!decodeObject(*body, index)) return {"", fail("native_update_index_invalid", 502)};
    // An index without the member names no version, which the version rule refuses.
    std::string version = index.currentNativeClient ? index.currentNativeClient->version : std::string();
    if (auto valid = updateVersion(version); !valid) return {version, std::unexpected(valid.error())};
    return {version, {}};
}

Result<UpdateKey> UpdateSource::key(const Context& ctx, int64_t now) const {
    auto body = TRY(read(ctx, "/releases/keys.json", kUpdateKeysLimit));
    UpdateKeyDocument document;
    if (!decodeObject(body, document) || document.publisher != origin) return keyUnavailable();
    std::optional<UpdateKeyPeriod> period;
    for (const auto& entry : document.validity) {
        if (entry.kid != keyId) continue;
        if (period) return keyUnavailable();
        if (!entry.revoked || *entry.revoked || !(entry.notBefore <= now && now < entry.notAfter))
            return keyUnavailable();
        period = entry;
    }
    int matching = 0;
    for (const auto& entry : document.keys) {
        if (entry.kid != keyId) continue;
        if (entry.x != signingKey || entry.kty != "OKP" || entry.crv != "Ed25519" || entry.alg != "EdDSA")
            return keyUnavailable();
        ++matching;
    }
    if (!period || matching != 1) return keyUnavailable();
    return UpdateKey{.publicKey = TRY(pinnedKey(signingKey)), .period = std::move(*period)};
}

Result<UpdateManifest> decodeUpdateManifest(std::string_view signedBytes, const identityformat::PublicKey& key,
                                            std::string_view keyId) {
    const std::string_view text = protocol::TrimSpace(signedBytes);
    const std::size_t first = text.find('.');
    if (first == std::string_view::npos) return signatureInvalid();
    const std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return signatureInvalid();
    auto headerBytes = identityformat::DecodeBase64URL(text.substr(0, first));
    if (!headerBytes) return signatureInvalid();
    auto header = protocol::Parse(*headerBytes, {.ordered = true});
    if (!header || !header->isOrdered() || header->ordered().size() != 3 || writtenMembers(*headerBytes) != 3)
        return signatureInvalid();
    for (const auto& name : header->ordered().insertionOrder())
        if (!header->ordered().find(name)->isString()) return signatureInvalid();
    auto member = [&](std::string_view name) {
        const protocol::Value* v = header->ordered().find(name);
        return v != nullptr ? v->string() : std::string();
    };
    if (member("alg") != "EdDSA" || member("typ") != "nimbra-release+jws" || member("kid") != keyId)
        return signatureInvalid();
    auto signature = identityformat::DecodeBase64URL(text.substr(second + 1));
    if (!signature || !identityformat::VerifyEd25519(key, text.substr(0, second), *signature)) return signatureInvalid();
    auto payload = identityformat::DecodeBase64URL(text.substr(first + 1, second - first - 1));
    if (!payload) return signatureInvalid();
    UpdateManifest manifest;
    if (!decodeObject(*payload, manifest)) return signatureInvalid();
    return manifest;
}

Result<void> UpdateSource::stage(const Context& ctx, const std::string& version, const std::string& directory) const {
    const std::string prefix = "/downloads/native/" + version + "/";
    const std::string archiveName = updateArchiveName(version);
    const int64_t at = now();
    const UpdateKey pinned = TRY(key(ctx, at));
    const std::string signedManifest = TRY(read(ctx, prefix + archiveName + ".jws", kUpdateManifestLimit));
    const UpdateManifest m = TRY(decodeUpdateManifest(signedManifest, pinned.publicKey, keyId));

    const std::string word = backendWord();
    const UpdatePackage& p = m.package;
    const bool valid = m.version == 1 && m.kind == "nimbra-native-" + word + "-release" && m.publisher == origin &&
                       m.purpose == "release" && pinned.period.notBefore <= m.issuedAt && m.issuedAt <= at &&
                       at < m.expiresAt && m.expiresAt <= pinned.period.notAfter &&
                       m.expiresAt - m.issuedAt <= kUpdateManifestLifetime &&
                       p.name == "@nimbra/native-" + word + "-candidate" && p.version == version &&
                       p.filename == archiveName && p.target && p.target->os == native::kReleaseTargetOS &&
                       p.target->arch == native::kReleaseTargetArch && p.bytes >= 1 && p.bytes <= kUpdateArchiveLimit;
    if (!valid) return releaseInvalid();

    const std::string report = TRY(read(ctx, prefix + archiveName + ".report.json", kUpdateReportLimit));
    const std::string archive = TRY(read(ctx, prefix + archiveName, static_cast<std::size_t>(p.bytes)));
    if (static_cast<int64_t>(archive.size()) != p.bytes || identityformat::Digest(archive) != p.sha256 ||
        identityformat::Digest(report) != m.protocolAcceptance.reportSha256)
        return fail("native_update_package_digest_invalid", 502);
    return extractUpdate(archive, directory);
}

Result<void> extractUpdate(std::string_view bytes, const std::string& directory) {
    // Only gzip: a plain tar or another compression is not a release archive.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
        static_cast<unsigned char>(bytes[1]) != 0x8b)
        return failPlain("archive: not gzip data");
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return failPlain("archive: out of memory");
    archive* a = reader.get();
    if (archive_read_support_filter_gzip(a) != ARCHIVE_OK || archive_read_support_format_tar(a) != ARCHIVE_OK)
        return std::unexpected(archiveError(a));
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(archiveError(a));

    std::size_t files = 0;
    uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return std::unexpected(archiveError(a));
        const char* raw = archive_entry_pathname(entry);
        std::string_view name = raw != nullptr ? raw : "";
        if (name.starts_with("./")) name.remove_prefix(2);
        if (files >= kUpdateArchiveFiles) return entryInvalid();
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
            archive_entry_symlink(entry) != nullptr)
            return entryInvalid();
        if (!localName(name)) return entryInvalid();
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || total + static_cast<uint64_t>(size) > kUpdateArchiveBytes) return entryInvalid();
        total += static_cast<uint64_t>(size);
        TRY(makeParents(directory, name));
        TRY(extractEntry(a, filepath::Join(directory, name), (archive_entry_perm(entry) & 0111) != 0));
        ++files;
    }
}

}  // namespace nimbra::cli

#ifndef NIMBRA_UPDATE_ORIGIN
#error "NIMBRA_UPDATE_ORIGIN names the origin of the release site"
#endif

namespace nimbra::cli {

UpdateSource officialUpdateSource() {
    return UpdateSource{
        .origin = NIMBRA_UPDATE_ORIGIN,
        .http = updateHTTPClient(std::nullopt),
        .signingKey = NIMBRA_UPDATE_SIGNING_KEY,
        .keyId = NIMBRA_UPDATE_SIGNING_KEY_ID,
    };
}

}  // namespace nimbra::cli
