// The initialization journal: the four files of an identity are published
// through .nimbra-initialization.json so that a crash leaves either nothing
// or a journal whose replay completes the same identity byte for byte; and the
// move of older releases' file names. Everything here runs inside a write
// operation of Store::With on the data directory.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"
#include "native/initialization/initialization_identity.h"

namespace nimbra::native {

// Largest journal that a replay reads.
inline constexpr std::size_t kMaxInitializationJournalBytes = 32768;
// Temporary siblings of the files being published; any left in the directory
// belong to a publication that crashed and may hold a private key.
inline constexpr std::string_view kInitializationTempPrefix = ".nimbra-init-";

// Removes the regular files of directory named as such temporaries.
Result<void> removeInitializationTemporaries(const std::string& directory);

// The exact bytes of the journal and of the four files, in publication order.
struct InitializationTexts {
    std::string journal;
    std::string privateKey;
    std::string publicKey;
    std::string state;
    std::string identity;
};

// The texts of a record: the journal and the two documents are the record's
// JSON values with members in ascending key order, indented by two spaces,
// ending with one newline, so they depend only on the values and not on the
// layout the record was read from.
Result<InitializationTexts> initializationTexts(const InitializationRecord& record);

// Fails with local_initialization_journal_invalid (409) unless the record is
// version 1, its identity number is certified by its genesis proof, the
// proof's key, the record's public key and the public half of its private key
// are the same text, and the state holds exactly the one
// "nimbra_id.initialized" event of that number.
Result<void> initializationValidate(const InitializationRecord& record);

// Publishes the record: the journal, then the private key, the public key,
// the local state and the identity document, then removes the journal. Files
// already present with the same bytes count as published; other bytes fail
// with local_initialization_file_conflict, a journal of another record with
// local_initialization_journal_conflict (both 409, nothing written). After a
// write failure the journal stays for the next replay.
Result<void> initializationPublish(const std::string& directory, const InitializationRecord& record);

// Removes temporaries of crashed publications, then replays a left-over
// journal (success at once without one). A journal that is not a private
// (no group or other bits) regular file of at most 32768 bytes, or that does
// not decode strictly as one record, fails with
// local_initialization_journal_invalid (409) and stays in place.
Result<void> initializationResume(const std::string& directory);

// Renames node.json, node-private-key.pem, node-public-key.pem and
// local-state.json to their current names, each only when the current name
// does not exist yet.
Result<void> initializationMigrate(const std::string& directory);

// Replaces the file at path by bytes through an exclusively created
// temporary ".nimbra-init-<random>.tmp" of mode 0600 (never wider, since it
// may hold a private key), flushed and renamed; the temporary is removed on
// every path.
Result<void> initializationWrite(const std::string& path, std::string_view bytes);

namespace testhooks {
// Called at each step of a publication with "write:<file>" before a file is
// written and "remove-journal" before the journal is removed; returning true
// fails that step as if the file system had. Lets tests fail or kill a
// publication anywhere.
inline bool (*initializationFault)(std::string_view step) = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
