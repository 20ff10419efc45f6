// The service's proof to a client that cannot ask the kernel who serves the
// socket: a key only the user can read, which the service gives only to the
// connections of its own user (it refuses others on accept).
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"

namespace nimbra::nativebridge {

// The key's file in the service directory and its size in bytes.
inline constexpr std::string_view kProofKeyName = "proof-key";
inline constexpr std::size_t kProofKeySize = 32;

// The key kept in directory's proof-key: the file as it is when it is a
// regular file of this user, readable by nobody else and of the key's size;
// else a new random key written whole in its place (a temporary file,
// fsync, rename, fsync of the directory).
Result<std::string> ensureProofKey(const std::string& directory);

// The proof the service gives: the key as 64 lower-case hex digits.
std::string proofOf(std::string_view key);

}  // namespace nimbra::nativebridge
