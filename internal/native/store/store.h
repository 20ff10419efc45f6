// The handle of one data directory: its cross-process coordination lock
// (With), the atomic JSON file writer and the bounded JSON file reader.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The SQLite database that exists only to be locked; it holds no table and
// every transaction on it is rolled back.
inline constexpr std::string_view kCoordinationFile = ".nimbra-coordination.sqlite";
// Marker of an earlier locking scheme; while it exists no write runs.
inline constexpr std::string_view kLegacyWriteLock = ".nimbra-write.lock";
// Largest JSON file that readJSON accepts.
inline constexpr std::size_t kMaxJSONFileBytes = 8 * 1024 * 1024;

enum class Access { Read, Write };

// Work done on a data directory; it receives the directory's path.
using Operation = std::function<Result<void>(const std::string& directory)>;

// What a store keeps of its directory once it checked it (store.cpp).
struct OpenedDirectory;

// One data directory and the service endpoint of the profile it serves
// (empty for a local-only profile). Once its first operation checked the
// directory it keeps the directory open, shared by its copies; any number of
// stores may name the same directory.
class Store {
public:
    // Absolute and lexically cleaned.
    const std::string& directory() const { return directory_; }
    // Exactly as configured.
    const std::string& endpoint() const { return endpoint_; }

    // Runs op under the directory's coordination lock: shared for a read,
    // exclusive for a write, between processes and between threads alike.
    // The store's first operation (and one a minute after, or when the path
    // leads to another directory than the one kept) checks the directory and
    // every folder above it; the others reach the store's own files through
    // the directory kept open and check only the directory itself. When the
    // directory or one of its identity and key files (kIdentityFiles) is owned
    // by another user or writable by group or others, or lies below a folder
    // that another user owns or that others, or a group other than the user's
    // own private group (privateGroupOf), may write without the sticky bit (where it could be swapped for
    // another user's between a check and a write), fails with
    // native_data_directory_not_private (403), whose reason names the path
    // and how to mend it (checkPrivateDirectory of store_check.h).
    // A write first creates the directory (0700) and the coordination file
    // (empty, 0600), hands op the path with symbolic links resolved, and fails
    // with native_legacy_write_lock_exists (409) while the legacy marker
    // exists. A read hands op the path as configured; on a directory never
    // written through With it runs unlocked, and runs once more under the
    // lock when a writer created the coordination file meanwhile (only that
    // run's result counts). Waiting ends with local_storage_busy (409) after
    // 10 seconds, or with the context's error when ctx is cancelled. op runs
    // on the caller's thread and must not call With for the same directory.
    Result<void> With(const Context& ctx, Access access, const Operation& op) const;

private:
    friend Result<Store> NewStore(std::string_view directory, std::string_view endpoint);
    Store(std::string directory, std::string endpoint);

    std::string directory_;
    std::string endpoint_;
    std::shared_ptr<OpenedDirectory> opened_;
};

// Fails with native_data_directory_must_be_absolute (400) when directory is
// empty or relative, holds a NUL byte or is not UTF-8. Touches nothing on disk.
Result<Store> NewStore(std::string_view directory, std::string_view endpoint);

// The error a wait reports when its context was cancelled.
fault::Error contextError();

// Operations of this process that wait for a data directory's lock right now.
// A task that takes the lock again and again pauses for one poll interval
// while this is above zero, so that the waiting ones get their turn.
int64_t lockWaitersInProcess();
// How often a waiting operation tries the lock again.
std::chrono::milliseconds lockPollInterval();

// Resolves "." and ".." and repeated or trailing separators without looking
// at the file system ("" becomes ".").
std::string cleanPath(std::string_view path);
// dir + "/" + name, without doubling a separator.
std::string joinPath(std::string_view dir, std::string_view name);

// True when the path can be examined, false when nothing is there; any other
// failure (such as a permission error) is returned.
Result<bool> exists(const std::string& path);
// The stat of path (symbolic links followed), nothing when nothing is there;
// any other failure is returned.
Result<std::optional<struct stat>> statIfThere(const std::string& path);

// Creates path and its missing parents with mode 0700, leaving existing ones
// as they are; each new directory's entry is flushed to disk.
Result<void> makeDirectories(const std::string& path);

// Replaces the file at path in one step by bytes: a temporary sibling
// ".nimbra-<random>.tmp" is created exclusively with mode 0600, written,
// flushed and renamed over path, and the directory is flushed so that the
// new entry survives a crash. On failure path keeps its previous content and
// no temporary file remains; a failed rename reads "native_atomic_save: ...".
// tempPrefix replaces ".nimbra-" for writers whose temporaries must be told
// apart from others.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes,
                             std::string_view tempPrefix = ".nimbra-");

// Whether name is a temporary of writeFileAtomic: ".nimbra-" (or one of the
// writers' own prefixes ".nimbra-a2a-" and ".nimbra-init-"), sixteen
// lowercase hexadecimal digits, ".tmp".
bool storeTemporaryName(std::string_view name);
// Takes the writer's lock on a temporary just created at fd: true when held,
// false when the removal of stale temporaries holds it (the name is then
// about to go); other failures are returned.
Result<bool> holdTemporary(int fd);
// Removes, in directory and its subdirectories (symbolic links not followed,
// the walk bounded in depth and entries), every regular file with a
// temporary's name whose writer no longer holds it: the leftovers of a
// writer killed before its rename. A file in use, or anything else, stays.
// Fails only when a removal fails.
Result<void> removeStaleTemporaries(const std::string& directory);
// True the first time this process asks for directory, false afterwards.
bool firstSweepOf(const std::string& directory);

// writeFileAtomic of the compact JSON of value followed by one line feed.
template <class T>
Result<void> writeJSON(const std::string& path, const T& value) {
    auto text = TRY(protocol::Encode(value));
    text += '\n';
    return writeFileAtomic(path, text);
}

// The file's first limit + 1 bytes (so a caller sees that a file is larger
// than limit without reading it whole), or nothing when it does not exist.
Result<std::optional<std::string>> readFileLimited(const std::string& path, std::size_t limit);

namespace detail {
// The one JSON value of a file of at most 8 MiB, or nothing when the file does
// not exist. A larger file or a second value fails with native_record_invalid.
Result<std::optional<protocol::Value>> readJSONValue(const std::string& path);
// The same for a small file read again and again while it rarely changes (the
// connection's selection record, read by every lease check): the file is read
// each time, and the value parsed from the same bytes at the same path the
// last time is handed out again instead of being parsed anew.
Result<std::optional<protocol::Value>> readJSONValueKept(const std::string& path);
}  // namespace detail

// Reads one JSON file into target (a record, a map or a protocol::Value;
// members target does not declare are ignored, numbers stay decimal text).
// Returns false, leaving target alone, when the file does not exist. A file
// over 8 MiB, or holding more than one value, fails with
// native_record_invalid (409); malformed JSON or a value that does not fit
// target fails with the reader's own error.
template <class T>
Result<bool> readJSON(const std::string& path, T& target) {
    auto value = TRY(detail::readJSONValue(path));
    if (!value) return false;
    TRY(protocol::FromValue(*value, target, protocol::DecodeContext{.strict = false}));
    return true;
}

namespace testhooks {
// Called between the flush and the rename of writeFileAtomic; lets a test
// stop a process at the point where a crash would leave only the temporary.
inline void (*beforeAtomicRename)() = nullptr;
// Called once writeFileAtomic's rename and directory flush are done: the
// point where a crash leaves the write complete and nothing after it.
inline void (*afterAtomicRename)() = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
