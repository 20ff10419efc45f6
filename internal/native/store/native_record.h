// Native records (one small JSON file per record key under native-v2/records)
// and the local owner of a data directory. Everything here that takes a
// directory runs inside an operation of Store::With on it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// Largest encoded record value that uploadNativeRecordWithin writes.
inline constexpr std::size_t kMaxRecordBytes = 2 * 1024 * 1024;

// The identity document of the data directory, and its earlier name.
inline constexpr std::string_view kIdentityFile = "nimbra-id.json";
inline constexpr std::string_view kIdentityFileEarlier = "node.json";
// The identity's key files, each with the name older releases used.
inline constexpr std::string_view kPrivateKeyFile = "nimbra-id-private-key.pem";
inline constexpr std::string_view kPrivateKeyFileEarlier = "node-private-key.pem";
inline constexpr std::string_view kPublicKeyFile = "nimbra-id-public-key.pem";
inline constexpr std::string_view kPublicKeyFileEarlier = "node-public-key.pem";
// The local state of one identity, with the name older releases used.
inline constexpr std::string_view kLocalStateFile = "nimbra-local-state.json";
inline constexpr std::string_view kLocalStateFileEarlier = "local-state.json";
// The files whose owner and mode Store::With checks before every operation.
inline constexpr std::string_view kIdentityFiles[] = {kIdentityFile,  kIdentityFileEarlier,   kPrivateKeyFile,
                                                      kPrivateKeyFileEarlier, kPublicKeyFile, kPublicKeyFileEarlier};
// Journals of unfinished identity work; while either exists the owner is unknown.
inline constexpr std::string_view kInitializationJournal = ".nimbra-initialization.json";
inline constexpr std::string_view kResetJournal = ".nimbra-reset.json";

// <directory>/native-v2/records/<lower-case hex SHA-256 of key>.json.
std::string connectionRecordPath(std::string_view directory, std::string_view key);

namespace detail {
Result<void> writeNativeRecordWithin(const std::string& directory, std::string_view key, std::string_view encoded);
}  // namespace detail

// Writes the record of key atomically (file 0600, directories 0700); the
// caller holds a write operation. An encoding over 2 MiB, or one holding a
// "PRIVATE KEY" or "RSA PRIVATE KEY" PEM begin line, fails with
// native_record_invalid (409) and writes nothing.
template <class T>
Result<void> uploadNativeRecordWithin(const std::string& directory, std::string_view key, const T& value) {
    auto encoded = TRY(protocol::Encode(value));
    return detail::writeNativeRecordWithin(directory, key, encoded);
}

// readJSON of <directory>/<name>, or of <directory>/<earlier> when the first
// is absent; when neither exists target is left as it was.
template <class T>
Result<void> readFallback(const std::string& directory, std::string_view name, std::string_view earlier, T& target) {
    if (TRY(readJSON(joinPath(directory, name), target))) return {};
    TRY(readJSON(joinPath(directory, earlier), target));
    return {};
}

// The identity number that owns the directory, empty when it has none. In
// order of authority: an initialization or reset journal fails with
// local_work_identity_recovery_required (409); then the active subject of the
// selection record of the store's endpoint (a malformed record fails with
// native_selection_invalid, 409); without that record the earlier active
// record's subjectId; then the identity document's id. A non-empty
// requestedOwner that is not the owner fails with local_work_identity_changed (409).
Result<std::string> ownerWithin(const Store& store, const std::string& directory, std::string_view requestedOwner);

// The endpoint's selection record as an owner lookup read it: read is set
// once the lookup read the file, value is empty when the file is absent. A
// caller that needs the record in the same section takes it from here
// instead of reading the file a second time.
struct SelectionReading {
    bool read = false;
    std::optional<protocol::Value> value;
};
// ownerWithin, handing on the selection record it read.
Result<std::string> ownerWithin(const Store& store, const std::string& directory, std::string_view requestedOwner,
                                SelectionReading& selection);

// The identity document as a map, or nothing when neither file exists; runs a
// read operation.
Result<std::optional<protocol::Object>> Identity(const Context& ctx, const Store& store);

// ownerWithin with no requested owner, under a read operation.
Result<std::string> Owner(const Context& ctx, const Store& store);

}  // namespace nimbra::native
