// Native record paths and writes, and the owner lookup of a data directory.
#include "native/store/native_record.h"

#include "identityformat/sign.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

constexpr int64_t kMaxSafeInteger = 9007199254740991;

bool holdsPrivateKeyPEM(std::string_view encoded) {
    return encoded.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos ||
           encoded.find("-----BEGIN RSA PRIVATE KEY-----") != std::string_view::npos;
}

// The active device binding as the owner lookup reads it.
struct ActiveBinding {
    std::string subjectId;
    static constexpr auto jsonFields = std::tuple{protocol::field("subjectId", &ActiveBinding::subjectId)};
};

fault::Error selectionInvalid() { return fault::Error("native_selection_invalid", 409); }

// The owner named by the endpoint's selection record or, without one, by its
// earlier active record; empty when neither names anyone. The selection
// record as read is kept in reading.
Result<std::string> connectionOwnerWithin(const Store& store, const std::string& directory, SelectionReading& reading) {
    reading.value =
        TRY(detail::readJSONValueKept(connectionRecordPath(directory, "native-selection:" + store.endpoint())));
    reading.read = true;
    if (reading.value) {
        protocol::Object selection;
        TRY(protocol::FromValue(*reading.value, selection, protocol::DecodeContext{.strict = false}));
        auto member = [&](std::string_view name) -> const protocol::Value* {
            auto it = selection.find(name);
            return it == selection.end() ? nullptr : &it->second;
        };
        const protocol::Value* version = member("version");
        const protocol::Value* revision = member("revision");
        const protocol::Value* active = member("active");
        if (version == nullptr || integer(*version) != 1 || revision == nullptr || integer(*revision) < 1 ||
            integer(*revision) > kMaxSafeInteger || active == nullptr || member("permission") == nullptr)
            return std::unexpected(selectionInvalid());
        if (active->isNull()) return std::string();
        ActiveBinding binding;
        if (!protocol::FromValue(*active, binding, protocol::DecodeContext{.strict = false}))
            return std::unexpected(selectionInvalid());
        return binding.subjectId;
    }
    ActiveBinding earlier;
    TRY(readJSON(connectionRecordPath(directory, "native-active:" + store.endpoint()), earlier));
    return earlier.subjectId;
}

}  // namespace

std::string connectionRecordPath(std::string_view directory, std::string_view key) {
    return joinPath(directory, "native-v2/records/" + identityformat::Digest(key) + ".json");
}

namespace detail {

Result<void> writeNativeRecordWithin(const std::string& directory, std::string_view key, std::string_view encoded) {
    if (encoded.size() > kMaxRecordBytes || holdsPrivateKeyPEM(encoded)) return fail("native_record_invalid", 409);
    const std::string path = connectionRecordPath(directory, key);
    TRY(makeDirectories(joinPath(directory, "native-v2/records")));
    std::string bytes(encoded);
    bytes += '\n';
    return writeFileAtomic(path, bytes);
}

}  // namespace detail

Result<std::string> ownerWithin(const Store& store, const std::string& directory, std::string_view requestedOwner) {
    SelectionReading unused;
    return ownerWithin(store, directory, requestedOwner, unused);
}

Result<std::string> ownerWithin(const Store& store, const std::string& directory, std::string_view requestedOwner,
                                SelectionReading& selection) {
    if (TRY(exists(joinPath(directory, kInitializationJournal))) || TRY(exists(joinPath(directory, kResetJournal))))
        return fail("local_work_identity_recovery_required", 409);
    std::optional<protocol::Object> identity;
    TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, identity));
    std::string owner;
    if (identity) {
        auto id = identity->find("id");
        if (id != identity->end() && id->second.isString()) owner = id->second.string();
    }
    const std::string identityId = owner;
    if (!store.endpoint().empty()) owner = TRY(connectionOwnerWithin(store, directory, selection));
    if (owner.empty()) owner = identityId;
    if (!requestedOwner.empty() && requestedOwner != owner) return fail("local_work_identity_changed", 409);
    return owner;
}

Result<std::optional<protocol::Object>> Identity(const Context& ctx, const Store& store) {
    std::optional<protocol::Object> identity;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        identity.reset();  // a read may run twice
        return readFallback(directory, kIdentityFile, kIdentityFileEarlier, identity);
    }));
    return identity;
}

Result<std::string> Owner(const Context& ctx, const Store& store) {
    std::string owner;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        owner = TRY(ownerWithin(store, directory, ""));
        return {};
    }));
    return owner;
}

}  // namespace nimbra::native
