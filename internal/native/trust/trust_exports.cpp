// Package exports into the data directory and the optional online check of a
// package against the selected service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/store/store.h"
#include "native/trust/trust_host.h"
#include "protocol/number_of.h"
#include "protocol/ordered.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::size_t kPackageFileLimit = 4'500'000;
constexpr std::size_t kBundleFileLimit = 6'500'000;

const Value* memberOf(const Value& object, std::string_view name) {
    return object.isAnyObject() ? object.find(name) : nullptr;
}

Value copyOf(const Value& object, std::string_view name) {
    const Value* found = memberOf(object, name);
    return found ? *found : Value();
}

// A text in its UTF-8 form; other values unchanged.
Value plain(const Value& value) {
    return value.isUnits() ? Value(trustFileText(&value)) : value;
}

class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

Result<void> systemFailure(std::string_view what) {
    return failPlain(std::string(what) + ": " + std::strerror(errno));
}

// Creates (0700) or opens the directory name inside parent: it must be a real
// directory, not a link, and resolve to exactly its own path.
Result<int> realDirectory(int parent, const std::string& parentPath, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        TRY(systemFailure("create " + name));
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("trust_export_directory_changed", 409);
    struct stat st{};
    const std::string path = cleanPath(joinPath(parentPath, name));
    char resolved[PATH_MAX];
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || ::realpath(path.c_str(), resolved) == nullptr ||
        path != resolved) {
        ::close(fd);
        return fail("trust_export_directory_changed", 409);
    }
    return fd;
}

// An existing file must be a regular file (no link) within limit holding exactly bytes.
Result<void> sameFile(int directory, const std::string& name, const std::string& bytes, std::size_t limit) {
    descriptor fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > limit || static_cast<std::size_t>(st.st_size) != bytes.size())
        return fail("trust_export_existing_file_conflict", 409);
    std::string held(bytes.size(), '\0');
    std::size_t got = 0;
    while (got < held.size()) {
        const ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    if (got != held.size() || held != bytes || ::read(fd.get(), &extra, 1) != 0)
        return fail("trust_export_existing_file_conflict", 409);
    return {};
}

Result<void> writeAll(int fd, const std::string& bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return systemFailure("write export file");
        put += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return systemFailure("sync export file");
    return {};
}

// Creates name exclusively (0600) with exactly bytes. The bytes are written to
// an unnamed file first and linked in whole, so the name never shows a partial
// file; where unnamed files are not supported the name is created exclusively.
// False when the name already exists.
Result<bool> createFile(int directory, const std::string& name, const std::string& bytes) {
    descriptor unnamed(::openat(directory, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
    if (unnamed.get() >= 0) {
        TRY(writeAll(unnamed.get(), bytes));
        const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
        if (::linkat(AT_FDCWD, proc.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno == EEXIST) return false;
        if (errno != ENOENT && errno != EPERM) {
            TRY(systemFailure("link export file"));
        }
    }
    descriptor fd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) return false;
        TRY(systemFailure("create export file"));
    }
    TRY(writeAll(fd.get(), bytes));
    return true;
}

}  // namespace

std::string trustFileText(const Value* value) {
    if (value == nullptr) return {};
    if (value->isString()) return value->string();
    if (value->isUnits()) return jstext::String(value->units()).Decoded();
    return {};
}

Value trustOrderedContainer(const Value& container) {
    const Value files = copyOf(container, "files");
    OrderedObject orderedFiles;
    for (const char* name : {"summary.md", "objects.json", "identity.json"})
        orderedFiles.set(name, plain(copyOf(files, name)));
    OrderedObject out;
    out.set("format", plain(copyOf(container, "format")));
    out.set("files", Value(std::move(orderedFiles)));
    out.set("manifestJson", plain(copyOf(container, "manifestJson")));
    out.set("signature", plain(copyOf(container, "signature")));
    return Value(std::move(out));
}

Value trustOrderedBundle(const Value& bundle) {
    OrderedObject out;
    out.set("format", plain(copyOf(bundle, "format")));
    out.set("mediaType", plain(copyOf(bundle, "mediaType")));
    out.set("credential", plain(copyOf(bundle, "credential")));
    out.set("package", trustOrderedContainer(copyOf(bundle, "package")));
    return Value(std::move(out));
}

Result<std::tuple<Value, Value, std::string>> trustCompact(std::string_view token) {
    const std::size_t first = token.find('.');
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return fail("trust_operation_unavailable", 409);
    auto header = identityformat::DecodeBase64URL(token.substr(0, first));
    auto payload = identityformat::DecodeBase64URL(token.substr(first + 1, second - first - 1));
    if (!header || !payload || !protocol::ValidUtf8(*header) || !protocol::ValidUtf8(*payload))
        return fail("trust_operation_unavailable", 409);
    Value headerObject = TRY(connectionObject(*header));
    Value payloadObject = TRY(connectionObject(*payload));
    return std::tuple{std::move(headerObject), std::move(payloadObject), std::move(*payload)};
}

Result<Value> NativeTrust::writeExport(const Context& ctx, nativeTrustLease& lease, const Value& container,
                                       const std::optional<Value>& bundle) {
    const Value report = TRY(trustpackages::Verify(container, trustpackages::VerifyOptions{.Now = now()}));
    const std::string packageId = trustFileText(memberOf(report, "packageId"));
    if (bundle) {
        auto manifest = TRY(trustParseText(memberOf(container, "manifestJson")));
        auto identityDoc = TRY(trustParseText(memberOf(copyOf(container, "files"), "identity.json")));
        if (!manifest || !identityDoc) return fail("trust_vc_signer_mismatch", 409);
        const Value state = TRY(trustpackages::VerifyPortableIdentity(*identityDoc));
        const std::string keyId = trustFileText(memberOf(*manifest, "keyId"));
        std::string publicKey;
        if (const Value* devices = memberOf(state, "devices"); devices && devices->isArray())
            for (const Value& device : devices->array())
                if (trustFileText(memberOf(device, "keyId")) == keyId &&
                    protocol::TruncatedInteger(memberOf(device, "epoch")) == protocol::TruncatedInteger(memberOf(*manifest, "epoch")))
                    publicKey = trustFileText(memberOf(device, "publicKey"));
        if (publicKey.empty()) return fail("trust_vc_signer_mismatch", 409);
        const std::string issuer = TRY(trustpackages::SubjectURI(trustFileText(memberOf(*manifest, "subjectId"))));
        trustpackages::VCVerifyOptions options{.Now = now()};
        options.TrustedIssuers[issuer][keyId] = trustpackages::VCIssuerPin{.PublicKeyPEM = publicKey};
        const Value audience = copyOf(*manifest, "audience");
        const Value subjects = copyOf(audience, "subjectIds");
        if (trustFileText(memberOf(audience, "kind")) == "subjects" && subjects.isArray() && !subjects.array().empty())
            options.Audience = trustFileText(&subjects.array().front());
        TRY(trustpackages::VerifyVC(*bundle, options));
    }
    TRY(lease.current(ctx));

    struct exportFile {
        std::string name;
        std::string bytes;
        std::size_t limit;
    };
    std::vector<exportFile> files;
    const Value packageFiles = copyOf(container, "files");
    for (const char* name : {"summary.md", "objects.json", "identity.json"})
        files.push_back({name, trustFileText(memberOf(packageFiles, name)), kPackageFileLimit});
    files.push_back({"manifest.json", trustFileText(memberOf(container, "manifestJson")), kPackageFileLimit});
    files.push_back({"manifest.jws", trustFileText(memberOf(container, "signature")), kPackageFileLimit});
    files.push_back(
        {"nimbra-trust-package.json", TRY(protocol::EncodeJS(trustOrderedContainer(container))), kPackageFileLimit});
    if (bundle) {
        const std::string credential = trustFileText(memberOf(*bundle, "credential"));
        const std::string digest = identityformat::Digest(credential);
        files.push_back({"credential-" + digest + ".vc.jwt", credential, kBundleFileLimit});
        files.push_back({"nimbra-trust-vc-jose-" + digest + ".json",
                         TRY(protocol::EncodeJS(trustOrderedBundle(*bundle))), kBundleFileLimit});
    }

    const Store& store = runtime_->store();
    Array paths;
    std::string exportDirectory;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(runtime_->checkOperation(lease.generation));
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        descriptor data(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (data.get() < 0) return systemFailure("open data directory");
        descriptor packages(TRY(realDirectory(data.get(), directory, "trust-packages")));
        const std::string packagesPath = joinPath(directory, "trust-packages");
        descriptor target(TRY(realDirectory(packages.get(), packagesPath, packageId)));
        exportDirectory = joinPath(packagesPath, packageId);
        bool wrote = false;
        for (const auto& file : files) {
            TRY(runtime_->checkOperation(lease.generation));
            if (TRY(createFile(target.get(), file.name, file.bytes)))
                wrote = true;
            else
                TRY(sameFile(target.get(), file.name, file.bytes, file.limit));
            paths.emplace_back(joinPath(exportDirectory, file.name));
            TRY(runtime_->checkOperation(lease.generation));
        }
        if (wrote && ::fsync(target.get()) != 0) return systemFailure("sync export directory");
        return verifyChoiceWithin(store, directory, lease.scope);
    }));
    TRY(lease.current(ctx));
    Object result{{"packageId", packageId},
                  {"directory", exportDirectory},
                  {"files", Value(std::move(paths))},
                  {"importedBusinessFacts", 0},
                  {"remotePublished", false},
                  {"privateKeyExported", false}};
    if (bundle) {
        result.insert_or_assign("profile", "nimbra-trust-vc-jose/v1");
        result.insert_or_assign("mediaType", "application/vc+jwt");
        result.insert_or_assign("issuerAuthority", "self-issued-package-attestation");
        result.insert_or_assign("currentStatus", "unknown");
        result.insert_or_assign("capabilityVerified", false);
    }
    return Value(std::move(result));
}

Result<Value> NativeTrust::CheckOnline(const Context& ctx, const Value& container, std::string_view selectedEndpoint,
                                       const std::optional<ChoiceScope>& scope) {
    auto lease = TRY(capture(ctx));
    if (!scope || *scope != lease->scope) return fail("trust_identity_changed", 409);
    const Value report = TRY(trustpackages::Verify(container, trustpackages::VerifyOptions{.Now = now()}));
    if (selectedEndpoint != runtime_->store().endpoint()) return fail("trust_selected_endpoint_required", 409);
    if (!lease->binding) return fail("trust_connection_required", 409);
    const Value files = copyOf(container, "files");
    auto objects = TRY(trustParseText(memberOf(files, "objects.json")));
    const Value sources = objects ? copyOf(*objects, "sources") : Value();
    const Value reportSources = copyOf(report, "sources");
    Array items;
    if (sources.isArray())
        for (const Value& source : sources.array()) {
            const Value ref = copyOf(source, "ref");
            const Value permission = copyOf(source, "permission");
            std::string reason;
            if (trustFileText(memberOf(ref, "endpoint")) != selectedEndpoint) {
                reason = "different-selected-service";
            } else if (!permission.isObject()) {
                reason = "reference-only-no-online-source-access-granted";
            } else {
                bool valid = false;
                const std::string key = TRY(identityformat::Canonical(ref));
                if (reportSources.isArray())
                    for (const Value& checked : reportSources.array()) {
                        auto other = identityformat::Canonical(copyOf(checked, "ref"));
                        valid = valid || (other && *other == key &&
                                          trustFileText(memberOf(copyOf(checked, "reproductionPermission"),
                                                                 "status")) == "signature-and-scope-valid");
                    }
                if (!valid) reason = "included-license-invalid-or-expired";
            }
            Object item{{"ref", ref}};
            if (reason.empty()) {
                auto [header, payload, text] = TRY(trustCompact(trustFileText(memberOf(permission, "signed"))));
                auto status =
                    lease->call(ctx, "/v2/trust-package/permissions/status", Value(Object{{"id", copyOf(payload, "id")}}));
                if (status && status->isObject()) {
                    for (const auto& [name, value] : status->object()) item.insert_or_assign(name, value);
                } else {
                    TRY(lease->current(ctx));
                    item.insert_or_assign("status", "not-checked");
                    item.insert_or_assign("reason", status ? std::string("native_api_response_invalid")
                                                           : runtimeErrorCode(status.error()));
                }
            } else {
                item.insert_or_assign("status", "not-checked");
                item.insert_or_assign("reason", reason);
            }
            items.emplace_back(std::move(item));
        }
    auto identityDoc = TRY(trustParseText(memberOf(files, "identity.json")));
    Value control;
    const Value* authority = identityDoc ? memberOf(*identityDoc, "authority") : nullptr;
    if (authority != nullptr && authority->isString() && authority->string() == selectedEndpoint) {
        auto checked = [&]() -> Result<Value> {
            const Value answer = TRY(lease->call(
                ctx, "/v2/identity/" + trustFileText(memberOf(report, "subjectId")) + "/control", std::nullopt));
            const Value state = TRY(trustpackages::VerifyPortableIdentity(answer));
            return Value(Object{{"answer", answer}, {"state", state}});
        }();
        if (checked) {
            auto manifest = TRY(trustParseText(memberOf(container, "manifestJson")));
            const Value manifestValue = manifest ? *manifest : Value(Object{});
            const Value state = copyOf(*checked, "state");
            bool device = false;
            if (const Value* devices = memberOf(state, "devices"); devices && devices->isArray())
                for (const Value& entry : devices->array())
                    device = device || trustFileText(memberOf(entry, "keyId")) ==
                                           trustFileText(memberOf(manifestValue, "keyId"));
            const bool currentSigner =
                protocol::TruncatedInteger(memberOf(state, "epoch")) == protocol::TruncatedInteger(memberOf(manifestValue, "epoch")) && device;
            control = Value(Object{{"status", currentSigner ? "included-signer-current" : "control-changed"},
                                   {"checkedAt", copyOf(copyOf(*checked, "answer"), "checkedAt")}});
        } else {
            TRY(lease->current(ctx));
            control = Value(Object{{"status", "not-checked"}, {"reason", runtimeErrorCode(checked.error())}});
        }
    } else {
        control = Value(Object{{"status", "not-checked"}, {"reason", "different-selected-service"}});
    }
    TRY(lease->current(ctx));
    return Value(Object{{"offline", report},
                        {"online", Value(Object{{"selectedEndpoint", std::string(selectedEndpoint)},
                                                {"checkedAt", now()},
                                                {"control", std::move(control)},
                                                {"items", Value(std::move(items))},
                                                {"capabilityVerified", false}})},
                        {"uploadedPackage", false}});
}

}  // namespace nimbra::native
